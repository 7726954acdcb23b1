/*
 * Carries one set of reboot options between the command line, JSON text and a keyed coded object.
 * Parsed arguments become an OCRebootOptions, which jsonData and fromJSON, or encode and decode,
 * take apart and rebuild. The JSON helpers report trouble by throwing RebootOptionsError, and the
 * overloads with an error pointer turn that into nullopt and an error. The two forms differ in
 * strictness: JSON demands its mandatory members, while decode keeps the default for an absent
 * field. Custom files travel as bookmarks in JSON, so reading them back consults the disk, and as
 * plain URLs in the coded object.
 */
#include "Tidewake/Shared/OCRebootOptions.h"

#include <date/date.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "Common/AgentKit/reboot/RebootOptions.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Tidewake/Shared/Bookmark.h"

namespace tidewake {
namespace {

using nlohmann::json;

// The decoder's errors, numbered as the platform numbers them: a value that is missing, and data that is
// damaged (not JSON, a member of the wrong type).
constexpr std::string_view kCocoaDomain = "NSCocoaErrorDomain";
constexpr int64_t kValueNotFound = 4865;
constexpr int64_t kDataCorrupted = 4864;

// Being noreturn, it lets callers such as required() use a value right after its check, without an
// else branch.
[[noreturn]] void fail(int64_t code, const std::string& why) {
    throw RebootOptionsError(ns::Error::make(kCocoaDomain, code, why));
}

// An empty text becomes nil, so the encoders leave its key out and the log shows (null) instead of
// a pair of quotes.
std::optional<std::string> nonEmpty(const std::string& text) {
    return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

std::optional<ns::URL> fileURL(const std::string& path) {
    return path.empty() ? std::nullopt : std::optional<ns::URL>(ns::URL::fileURLWithPath(path));
}

std::string quoted(const std::optional<std::string>& text) { return text ? "\"" + *text + "\"" : "(null)"; }
std::string described(const std::optional<ns::URL>& url) { return url ? url->absoluteString() : "(null)"; }
const char* flag(bool value) { return value ? "true" : "false"; }

// ISO 8601 in UTC with whole seconds: "2026-12-16T08:00:00Z". The fraction is dropped (toward the past).
std::string isoDate(const ns::Date& date) {
    // Floor, unlike a cast, also moves times before 1970 toward the past: -0.5 becomes -1, printed
    // as 1969-12-31T23:59:59Z. The range test is written as a negation so that NaN, which fails
    // both comparisons, is refused before the cast to an integer.
    const double seconds = std::floor(date.timeIntervalSince1970());
    // Years 1-9999 only: a date beyond them has no such text.
    if (!(seconds >= -62135596800.0 && seconds <= 253402300799.0)) fail(kDataCorrupted, "The date is out of range.");
    // Formatted by hand: the library's stream formatting cost more than the rest of the encoding.
    const auto whole = static_cast<int64_t>(seconds);
    // The day is floored as well, so the time of day never turns negative: for whole = -1 the day
    // is -1 and ofDay is -1 + 86400 = 86399, which is 23:59:59.
    const auto days = date::floor<date::days>(date::sys_seconds{std::chrono::seconds(whole)});
    const date::year_month_day ymd{days};
    const int64_t ofDay = whole - int64_t(days.time_since_epoch().count()) * 86400;
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(ofDay / 3600), int(ofDay % 3600 / 60), int(ofDay % 60));
    return text;
}

// Accepts exactly count decimal digits, with no sign or space. "2026" builds up as 2, 20, 202,
// 2026. After a failure the output may hold a partial value, so it is meaningful only when the
// result is true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// The internet date and time: "YYYY-MM-DDTHH:MM:SS" and "Z" or "+HH:MM"/"-HH:MM".
std::optional<ns::Date> parseIsoDate(std::string_view text) {
    int year, month, day, hour, minute, second;
    // The length test comes first because the separators are indexed directly: 19 characters of
    // date and time and at least one of zone. The chain stops at its first failure, so the six
    // integers are used only once all of them have been set.
    if (text.size() < 20 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return std::nullopt;
    int offset = 0;
    // The zone must follow the seconds at once, so a fraction such as ".5Z" is refused here.
    const std::string_view zone = text.substr(19);
    if (zone != "Z") {
        int zoneHours, zoneMinutes;
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, zoneHours) ||
            zone[3] != ':' || !digits(zone, 4, 2, zoneMinutes) || zoneHours > 23 || zoneMinutes > 59)
            return std::nullopt;
        // The offset is local time minus UTC, which is why it is subtracted below: 09:30:00+01:30
        // gives 34200 - 5400 = 28800, or 08:00:00Z.
        offset = (zone[0] == '-' ? -1 : 1) * (zoneHours * 3600 + zoneMinutes * 60);
    }
    const date::year_month_day ymd{date::year(year), date::month(unsigned(month)), date::day(unsigned(day))};
    // ok() refuses dates such as 30 February, which sys_days would otherwise carry over into
    // March. A leap second written as 60 is refused too.
    if (year < 1 || !ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const auto days = date::sys_days(ymd).time_since_epoch().count();
    const double seconds = double(days) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return ns::Date::dateWithTimeIntervalSince1970(seconds);
}

// A JSON null counts as absent. The returned reference points into object, so it must not outlive
// it.
const json& required(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        fail(kValueNotFound, std::string("No value for key \"") + key + "\".");
    return *found;
}

[[noreturn]] void mismatch(const char* key, const char* expected) {
    fail(kDataCorrupted, std::string("Expected ") + expected + " for key \"" + key + "\".");
}

// Integers are taken as well as fractions, so 900 and 900.0 read the same.
double number(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_number()) mismatch(key, "a number");
    return value.get<double>();
}

bool boolean(const json& object, const char* key) {
    const json& value = required(object, key);
    if (!value.is_boolean()) mismatch(key, "a boolean");
    return value.get<bool>();
}

// Absent and null both give nil, but a value of another type throws, so damage is not mistaken for
// an unset option. An empty string stays an empty string here.
std::optional<std::string> optionalString(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) mismatch(key, "a string");
    return found->get<std::string>();
}

// A bookmark member: the file while it still resolves, else nil and the log line.
std::optional<ns::URL> bookmarkedFile(const json& object, const char* key, const char* what) {
    // A member that is not a string still throws. A bookmark that cannot be decoded or resolved is
    // only logged and dropped, so a vanished icon does not cost the caller the remaining options.
    const auto text = optionalString(object, key);
    if (!text) return std::nullopt;
    ns::ErrorPtr error;
    const auto bytes = pk::CConvert::FromBase64StringStrict(*text);
    // The error is filled on both failing paths, by hand here and by resolveBookmark otherwise, so
    // the log line can dereference it.
    if (!bytes) {
        error = ns::Error::make(kCocoaDomain, kDataCorrupted, "The bookmark is not Base64.");
    } else if (const auto path = resolveBookmark(*bytes, &error)) {
        return ns::URL::fileURLWithPath(path->string());
    }
    writeToLog(BXLogCategoryReboot, BXLogLevelError, __FILE__, __LINE__, __func__,
               "Failed to decode custom %s bookmark: %s", what, error->description());
    return std::nullopt;
}

// Writing is stricter than reading: a custom file that is missing at this point throws, and no
// JSON is produced at all.
std::string bookmarkText(const ns::URL& file) {
    ns::ErrorPtr error;
    if (!file.isFileURL())
        throw RebootOptionsError(ns::Error::make(kCocoaDomain, 262, "Not a file URL: " + file.absoluteString()));
    const auto bookmark = makeBookmark(file.path(), &error);
    if (!bookmark) throw RebootOptionsError(error);
    return pk::CConvert::ToBase64String(*bookmark);
}

}  // namespace

// The base class is initialised before error_, so the text is read before std::move empties the
// pointer.
RebootOptionsError::RebootOptionsError(ns::ErrorPtr error)
    : std::runtime_error(error ? error->localizedDescription() : "unknown error"), error_(std::move(error)) {}

// This start value also shows through decode: a coded object without latestRebootTime keeps the
// moment of decoding.
OCRebootOptions::OCRebootOptions() : latestRebootTime(ns::Date::now()) {}

OCRebootOptions OCRebootOptions::fromRebootOptions(const ak::reboot::RebootOptions& from) {
    OCRebootOptions options;
    // Both times are scaled by 60 into seconds, so 15 becomes 900. The shutdown warning duration
    // below is copied without scaling.
    options.initialTime = double(from.initialTime) * 60;
    options.incrementTime = double(from.incrementTime) * 60;
    options.latestRebootTime = pk::CUtcDateTimeExtensions::ToNSDate(from.latestRebootTime);
    options.programName = nonEmpty(from.programName);
    // Only the low four bits pass, so 0x1F becomes 0xF. fromJSON and decode take the mask as it
    // comes.
    options.options = uint64_t(from.options) & 0xF;
    options.shutdownWarningDuration = from.shutdownWarningDuration;
    options.userName = nonEmpty(from.userName);
    options.reason = nonEmpty(from.reason);
    options.maxExtensions = from.maxExtensions;
    options.startInUserSession = from.startInUserSession;
    options.reboot = from.reboot;
    options.demoMode = from.demoMode;
    options.promptOnlyMode = from.promptOnlyMode;
    options.showHelp = from.showHelp;
    options.customStringsFile = fileURL(from.customStringsFile);
    options.customIconFile = fileURL(from.customIconFile);
    return options;
}

std::optional<OCRebootOptions> OCRebootOptions::fromCommandLineArguments(const std::vector<std::string>& arguments,
                                                                         ns::ErrorPtr* error) {
    std::optional<OCRebootOptions> result;
    // The lambda assigns result as its last step, so an exception while loading or converting
    // leaves it empty.
    const ns::ErrorPtr failure =
        __GetReturnExceptionAsNSErrorImp(__func__, __FILE__, __LINE__)(BXLogCategoryReboot, "OCRebootOptions", [&] {
            ak::reboot::RebootOptions parsed;
            if (!arguments.empty()) {
                // argv borrows the characters of each string, so arguments must stay unchanged
                // until LoadOptions returns. With no arguments the parsing is skipped and a
                // default RebootOptions is converted.
                std::vector<const char*> argv;
                for (const auto& argument : arguments) argv.push_back(argument.c_str());
                parsed.LoadOptions(static_cast<int>(argv.size()), argv.data(), true);
            }
            result = fromRebootOptions(parsed);
        });
    if (failure) {
        ns::setError(error, failure);
        return std::nullopt;
    }
    return result;
}

std::string OCRebootOptions::usageHelp(const std::string& executablePath) {
    return ak::reboot::RebootOptions::GetUsage(executablePath);
}

std::string OCRebootOptions::description() const {
    char mask[32];
    // Pads to eight hex digits but never cuts: 5 prints as 0x00000005, and a full 64-bit mask
    // takes 18 characters, well within the buffer.
    std::snprintf(mask, sizeof mask, "0x%08" PRIX64, options);
    return "OCRebootOptions{ initialTime: " + formatLogTimeInterval(initialTime) +
           ", incrementTime: " + formatLogTimeInterval(incrementTime) +
           ", latestRebootTime: " + latestRebootTime.description() + ", programName: " + quoted(programName) +
           ", options: " + mask + ", shutdownWarningDuration: " + formatLogTimeInterval(shutdownWarningDuration) +
           ", userName: " + quoted(userName) + ", startInUserSession: " + flag(startInUserSession) +
           ", reboot: " + flag(reboot) + ", demoMode: " + flag(demoMode) + ", promptOnlyMode: " + flag(promptOnlyMode) +
           ", showHelp: " + flag(showHelp) + ", reason: " + quoted(reason) +
           ", customStrings: " + described(customStringsFile) + ", customIcon: " + described(customIconFile) + " }";
}

// The members fromJSON requires are written unconditionally, while a nil option leaves its key
// out. Throws when the date lies outside the writable years or a custom file cannot be bookmarked.
// The -1 passed to dump gives one compact line.
std::string OCRebootOptions::jsonData() const {
    json object = json::object();
    object["initialTime"] = initialTime;
    object["incrementTime"] = incrementTime;
    object["latestRebootTime"] = isoDate(latestRebootTime);
    if (programName) object["programName"] = *programName;
    object["options"] = options;
    object["shutdownWarningDuration"] = shutdownWarningDuration;
    object["maxExtensions"] = maxExtensions;
    if (userName) object["userName"] = *userName;
    if (reason) object["reason"] = *reason;
    object["startInUserSession"] = startInUserSession;
    object["reboot"] = reboot;
    object["demoMode"] = demoMode;
    object["promptOnlyMode"] = promptOnlyMode;
    object["showHelp"] = showHelp;
    if (customStringsFile) object["customStringsBookmark"] = bookmarkText(*customStringsFile);
    if (customIconFile) object["customIconBookmark"] = bookmarkText(*customIconFile);
    // Texts that are not UTF-8 are written with replacement characters rather than failing.
    return object.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Only RebootOptionsError becomes nullopt. Other exceptions, such as a failed allocation, pass on
// to the caller.
std::optional<std::string> OCRebootOptions::jsonData(ns::ErrorPtr* error) const {
    try {
        return jsonData();
    } catch (const RebootOptionsError& e) {
        ns::setError(error, e.error());
        return std::nullopt;
    }
}

OCRebootOptions OCRebootOptions::fromJSON(std::string_view text) {
    // The limit is checked before parsing, so oversized input never gets built into a tree.
    if (text.size() > kMaxOptionsJsonSize)
        fail(kDataCorrupted, "The options are larger than " + std::to_string(kMaxOptionsJsonSize) + " bytes.");
    // The false turns parse exceptions off: malformed text yields a discarded value, which is then
    // reported as RebootOptionsError, the one type the overload with an error pointer catches.
    const json object = json::parse(text.begin(), text.end(), nullptr, false);
    if (object.is_discarded()) fail(kDataCorrupted, "The data isn\u2019t valid JSON.");
    if (!object.is_object()) fail(kDataCorrupted, "Expected a JSON object.");

    OCRebootOptions options;
    options.initialTime = number(object, "initialTime");
    options.incrementTime = number(object, "incrementTime");
    const json& date = required(object, "latestRebootTime");
    if (!date.is_string()) mismatch("latestRebootTime", "a date string");
    const auto parsed = parseIsoDate(date.get_ref<const std::string&>());
    if (!parsed) fail(kDataCorrupted, "Expected date string to be ISO8601-formatted.");
    options.latestRebootTime = *parsed;
    options.programName = optionalString(object, "programName");
    const json& mask = required(object, "options");
    // The parser stores non-negative integers as unsigned, so 5 passes while -1 and 5.0 are
    // refused.
    if (!mask.is_number_unsigned()) mismatch("options", "an unsigned integer");
    options.options = mask.get<uint64_t>();
    options.shutdownWarningDuration = number(object, "shutdownWarningDuration");
    const json& extensions = required(object, "maxExtensions");
    // is_number_integer holds for signed and unsigned values alike. The second test stops
    // 9223372036854775808 and above, which would turn negative in an int64_t.
    if (!extensions.is_number_integer() ||
        (extensions.is_number_unsigned() && extensions.get<uint64_t>() > uint64_t(INT64_MAX)))
        mismatch("maxExtensions", "a 64-bit integer");
    options.maxExtensions = extensions.get<int64_t>();
    options.userName = optionalString(object, "userName");
    options.reason = optionalString(object, "reason");
    options.startInUserSession = boolean(object, "startInUserSession");
    options.reboot = boolean(object, "reboot");
    options.demoMode = boolean(object, "demoMode");
    options.promptOnlyMode = boolean(object, "promptOnlyMode");
    options.showHelp = boolean(object, "showHelp");
    // Bookmarks are resolved last, so options with a bad mandatory member are refused before any
    // disk access or bookmark log line.
    options.customStringsFile = bookmarkedFile(object, "customStringsBookmark", "strings");
    options.customIconFile = bookmarkedFile(object, "customIconBookmark", "icon");
    return options;
}

std::optional<OCRebootOptions> OCRebootOptions::fromJSON(std::string_view json, ns::ErrorPtr* error) {
    try {
        return fromJSON(json);
    } catch (const RebootOptionsError& e) {
        ns::setError(error, e.error());
        return std::nullopt;
    }
}

ns::CodedObject OCRebootOptions::encode() const {
    ns::CodedObject coded{"OCRebootOptions", {}};
    auto& fields = coded.fields;
    fields["initialTime"] = initialTime;
    fields["incrementTime"] = incrementTime;
    fields["latestRebootTime"] = latestRebootTime;
    if (programName) fields["programName"] = *programName;
    // The cast keeps the bit pattern and decode casts back, so a mask with its top bit set travels
    // as a negative number and returns unchanged.
    fields["options"] = static_cast<int64_t>(options);
    fields["shutdownWarningDuration"] = shutdownWarningDuration;
    if (userName) fields["userName"] = *userName;
    if (reason) fields["reason"] = *reason;
    fields["maxExtensions"] = maxExtensions;
    fields["startInUserSession"] = startInUserSession;
    fields["reboot"] = reboot;
    fields["demoMode"] = demoMode;
    fields["promptOnlyMode"] = promptOnlyMode;
    fields["showHelp"] = showHelp;
    // The URL itself is stored, so encoding needs no disk access and works even if the file is
    // gone.
    if (customStringsFile) fields["customStringsFile"] = *customStringsFile;
    if (customIconFile) fields["customIconFile"] = *customIconFile;
    return coded;
}

// Returns nullopt for another class or for a known field of the wrong type. Absent fields keep
// their defaults, and keys not asked for are ignored.
std::optional<OCRebootOptions> OCRebootOptions::decode(const ns::Value& value) {
    const ns::CodedObject* coded = value.object();
    if (!coded || coded->className != "OCRebootOptions") return std::nullopt;
    OCRebootOptions options;
    bool ok = true;
    const auto field = [&](const char* key) -> const ns::Value* {
        const auto found = coded->fields.find(key);
        return found == coded->fields.end() ? nullptr : &found->second;
    };
    // Besides the conversion, the stored kind must be real or integer. An unsuitable value leaves
    // out untouched and clears ok, as in the other readers here.
    const auto number = [&](const char* key, double& out) {
        if (const ns::Value* v = field(key)) {
            if (const auto d = v->doubleValue(); d && (v->isReal() || v->isInteger()))
                out = *d;
            else
                ok = false;
        }
    };
    const auto flagOf = [&](const char* key, bool& out) {
        if (const ns::Value* v = field(key)) {
            if (v->isBool())
                out = *v->boolValue();
            else
                ok = false;
        }
    };
    const auto text = [&](const char* key, std::optional<std::string>& out) {
        if (const ns::Value* v = field(key)) {
            if (v->string())
                out = *v->string();
            else
                ok = false;
        }
    };
    const auto url = [&](const char* key, std::optional<ns::URL>& out) {
        if (const ns::Value* v = field(key)) {
            if (v->url())
                out = *v->url();
            else
                ok = false;
        }
    };
    number("initialTime", options.initialTime);
    number("incrementTime", options.incrementTime);
    number("shutdownWarningDuration", options.shutdownWarningDuration);
    if (const ns::Value* v = field("latestRebootTime")) {
        if (v->date())
            options.latestRebootTime = *v->date();
        else
            ok = false;
    }
    if (const ns::Value* v = field("options")) {
        // Unlike the durations, the mask and the extension count must be stored as integers; a
        // real is refused even when it is whole.
        if (const auto mask = v->int64Value(); mask && v->isInteger())
            options.options = static_cast<uint64_t>(*mask);
        else
            ok = false;
    }
    if (const ns::Value* v = field("maxExtensions")) {
        if (const auto count = v->int64Value(); count && v->isInteger())
            options.maxExtensions = *count;
        else
            ok = false;
    }
    text("programName", options.programName);
    text("userName", options.userName);
    text("reason", options.reason);
    flagOf("startInUserSession", options.startInUserSession);
    flagOf("reboot", options.reboot);
    flagOf("demoMode", options.demoMode);
    flagOf("promptOnlyMode", options.promptOnlyMode);
    flagOf("showHelp", options.showHelp);
    url("customStringsFile", options.customStringsFile);
    url("customIconFile", options.customIconFile);
    // Reading goes on after a bad field, and the refusal falls once, here, so partly filled
    // options never reach the caller.
    if (!ok) return std::nullopt;
    return options;
}

std::string formatLogTimeInterval(double seconds) {
    // Infinity and NaN leave early, since converting them to the integers below would be
    // undefined. They print as inf or nan.
    if (!std::isfinite(seconds)) {
        char text[32];
        std::snprintf(text, sizeof text, "%g", seconds);
        return text;
    }
    const double magnitude = std::fabs(seconds);
    const double remaining = std::fmod(magnitude, 60.0);
    // The cap keeps the quotient within unsigned long long, as an out-of-range conversion is
    // undefined. Hours are not wrapped into days, so 100 hours print as 100.
    const auto hours = static_cast<unsigned long long>(std::min(magnitude / 3600, 1e18));
    const auto minutes = static_cast<unsigned>(std::fmod(magnitude, 3600.0) / 60);
    char text[96];
    // The seconds have three significant digits, so 45.678 prints as 45.7. The format sets no
    // width, hence the leading zero added by hand below 10.
    std::snprintf(text, sizeof text, "%s%02llu:%02u:%s%0.3g", seconds < 0 ? "-" : "", hours, minutes,
                  remaining < 10 ? "0" : "", remaining);
    return text;
}

}  // namespace tidewake
