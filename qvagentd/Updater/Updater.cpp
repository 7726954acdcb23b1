/*
 * Reads the package details embedded in a disk image and compares them with what the manifest
 * announced. The trailer at the image's end leads to a property list, whose resource fork holds a
 * JSON object that becomes a dictionary. Anything missing or malformed on that path gives no
 * dictionary, which the validation treats as a failure, so a caller can hand the result straight
 * on. Two helpers stand apart from this: one turns signer rules into a dictionary, the other
 * derives an engine's name from its execution prefix.
 */
#include "qvagentd/Updater/Updater.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Security/DiskImageFormat.h"
#include "Frameworks/System/DiskImages.h"
#include "Mac/Common/SignatureValidation/SignatureValidation.h"

namespace {

namespace di = sec::diskimage;

// Deeper JSON is refused before it is turned into values (which recurses per level).
constexpr int kMaxJsonDepth = 64;

// Calls itself once per nesting level, so it relies on jsonObject having refused deep input first.
// The parser stores non-negative integers as unsigned and negative ones as signed, so 5 becomes a
// uint64_t and -5 an int64_t.
ns::Value valueOf(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::null:
            return ns::Value(ns::Null{});
        case nlohmann::json::value_t::boolean:
            return ns::Value(json.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return ns::Value(json.get<int64_t>());
        case nlohmann::json::value_t::number_unsigned:
            return ns::Value(json.get<uint64_t>());
        case nlohmann::json::value_t::number_float:
            return ns::Value(json.get<double>());
        case nlohmann::json::value_t::string:
            return ns::Value(json.get<std::string>());
        case nlohmann::json::value_t::array: {
            ns::Array array;
            for (const auto& element : json) array.push_back(valueOf(element));
            return ns::Value(std::move(array));
        }
        case nlohmann::json::value_t::object: {
            ns::Dictionary dictionary;
            for (const auto& [key, element] : json.items()) dictionary[key] = valueOf(element);
            return ns::Value(std::move(dictionary));
        }
        default:
            return {};
    }
}

// A JSON object of at most kMaxJsonDepth levels as a dictionary; none for anything else.
std::optional<ns::Dictionary> jsonObject(const ns::Data& bytes) {
    // Returning false from the callback only discards the element and parsing goes on, so an
    // object with its deep part missing could still look valid. The flag records that something
    // was dropped, and the whole document is then refused.
    bool tooDeep = false;
    const auto json = nlohmann::json::parse(
        bytes.begin(), bytes.end(),
        [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            if (depth > kMaxJsonDepth) tooDeep = true;
            return !tooDeep;
        },
        false);
    // With exceptions turned off in the parse call, a syntax error shows up as a discarded value.
    // Valid JSON of another kind, such as [1, 2], is refused here too, which is why the dictionary
    // below can be dereferenced unchecked.
    if (tooDeep || json.is_discarded() || !json.is_object()) return std::nullopt;
    ns::Value value = valueOf(json);
    return std::move(*value.dictionary());
}

std::optional<ns::Dictionary> readDetails(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO, O_NOCTTY keeps a terminal from
    // becoming the controlling one, and O_CLOEXEC keeps the descriptor out of programs executed
    // later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    uint64_t fileLength = 0;
    const auto trailer = di::readTrailer(fd, fileLength);
    std::optional<ns::Dictionary> propertyList;
    // The offset and length are taken from the trailer only once its magic matches; otherwise
    // those bytes would be read as a range that means nothing.
    if (trailer && di::hasMagic(trailer->data())) {
        di::Trailer ranges;
        ranges.propertyListOffset = di::readBigEndian64(trailer->data() + di::kPropertyListOffsetAt);
        ranges.propertyListLength = di::readBigEndian64(trailer->data() + di::kPropertyListLengthAt);
        propertyList = sys::diskimages::readPropertyList(fd, fileLength, ranges);
    }
    ::close(fd);
    if (!propertyList) return std::nullopt;
    // From here the path is resource-fork, CTRO, first array entry, Data. Entries after the first
    // are ignored, and a missing key or a value of the wrong type at any step ends the search with
    // no details.
    const auto forkIt = propertyList->find("resource-fork");
    const ns::Dictionary* fork = forkIt != propertyList->end() ? forkIt->second.dictionary() : nullptr;
    if (!fork) return std::nullopt;
    const auto ctro = fork->find("CTRO");
    const ns::Array* list = ctro != fork->end() ? ctro->second.array() : nullptr;
    if (!list || list->empty() || !list->front().dictionary()) return std::nullopt;
    const ns::Value* data = list->front().find("Data");
    // The size is checked before the JSON is parsed; data of exactly kMaxDetailsLength bytes is
    // still accepted.
    if (!data || !data->data() || data->data()->size() > Updater::kMaxDetailsLength) return std::nullopt;
    return jsonObject(*data->data());
}

std::string describe(const std::optional<ns::Dictionary>& details) {
    return details ? ns::Value(*details).description() : std::string("(null)");
}

}  // namespace

std::optional<ns::Dictionary> Updater::extractDiskImageDetails(const ns::URL& fileURL) {
    const std::string path = fileURL.path();
    traceEnter([&] { return path; }, BXLogCategoryUpdate);
    auto details = readDetails(path);
    traceExit([&] { return describe(details); }, BXLogCategoryUpdate);
    return details;
}

// trustAnySigner takes precedence: when it is set, the subjects are left out of the result. The
// flag is stored as the string YES or NO, not as a boolean. With no subjects, the result is NO
// with an empty array.
ns::Dictionary Updater::extractSignerInfo(const ak::policy::CSignerInfo& signerInfo) {
    if (signerInfo.trustAnySigner) return {{std::string(kSignerInfoTrustAnySigner), ns::Value("YES")}};
    ns::Array signers;
    for (const auto& name : signerInfo.subjects) signers.push_back(ns::Value(name));
    return {{std::string(kSignerInfoTrustAnySigner), ns::Value("NO")},
            {std::string(kSignerInfoTrustedSigners), ns::Value(std::move(signers))}};
}

// Removes one trailing .exe in any letter case and keeps the case of the rest: Scan.EXE gives
// Scan, and a.exe.exe gives a.exe. The comparison uses a lowered copy so that the returned name
// isn't lowered.
std::string Updater::helperFormEngineName(const ak::policy::CEngine& engine) {
    std::string name = engine.executionPrefix;
    std::string lower = name;
    // The unsigned char parameter matters because tolower is undefined for negative values other
    // than EOF, which a plain char can hold for non-ASCII bytes.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    constexpr std::string_view extension = ".exe";
    // The length test must come first, since the unsigned subtraction would wrap round for a name
    // shorter than the extension.
    if (lower.size() >= extension.size() &&
        lower.compare(lower.size() - extension.size(), extension.size(), extension) == 0)
        name.resize(name.size() - extension.size());
    return name;
}

// A missing, empty or non-string value on either side fails, so two empty values never count as a
// match. The manifest side is tested first; when both are missing, only that one is logged.
bool Updater::validatePackageCompareHelper(const ns::Value& manifestValue, const ns::Value& diskImageValue,
                                           std::string_view paramName) {
    const std::string parameter(paramName);
    const std::string* manifest = manifestValue.string();
    if (!manifest || manifest->empty()) {
        writeToLog(BXLogCategoryUpdate, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "%@ is missing from the Manifest information", parameter);
        return false;
    }
    const std::string* image = diskImageValue.string();
    if (!image || image->empty()) {
        writeToLog(BXLogCategoryUpdate, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "%@ is missing from the disk image information", parameter);
        return false;
    }
    // The strings must be identical, with no version ordering applied: 1.2 and 1.2.0 do not match.
    if (*manifest == *image) return true;
    writeToLog(BXLogCategoryUpdate, BXLogLevelError, __FILE__, __LINE__, __func__, "%@ values do not match (%@ != %@)",
               parameter, *manifest, *image);
    return false;
}

bool Updater::validatePackage(const std::optional<ns::Dictionary>& diskImageDetails,
                              const EngineUpdatePackageDetails& details) {
    if (!diskImageDetails) {
        writeToLog(BXLogCategoryUpdate, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Failed to validate the package for %@ - diskImageDetails not found.", details.manifestKey);
        return false;
    }
    // An absent key gives an empty value instead of an early return, so the compare helper logs it
    // as missing from the disk image under the parameter's name.
    const auto member = [&](const char* key) {
        const auto it = diskImageDetails->find(key);
        return it != diskImageDetails->end() ? it->second : ns::Value();
    };
    // Both comparisons run, so both mismatches are logged.
    const bool keyMatches = validatePackageCompareHelper(details.manifestKey, member("ManifestKey"), "ManifestKey");
    const bool versionMatches = validatePackageCompareHelper(details.version, member("Version"), "Version");
    if (keyMatches && versionMatches) return true;
    writeToLog(BXLogCategoryUpdate, BXLogLevelError, __FILE__, __LINE__, __func__,
               "Failed to validate the package for %@.", details.manifestKey);
    return false;
}
