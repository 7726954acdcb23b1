/*
 * Turns a request into a signed disk image, publishes it through the DownloadPublisher and
 * publishes a manifest that lists it. Data runs from check through makeImage and ReadFile to
 * publishBytes, and the package is then recorded in m_items, from which the manifest is rebuilt in
 * full. One mutex covers all of this, because the work image has a fixed name and m_items is
 * shared. The "damage" values make packages that disagree with their manifest item or their
 * signature. A request with "agent" goes to publishAgent before these checks.
 */
#include "tools/console/core/PackagePublisher.h"

#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/System/DiskImages.h"
#include "tools/codesign/CodeSigner.h"
#include "tools/console/core/TokenRequest.h"

namespace console {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultManifestPath = "manifests/protect.manifest.zip";

// In one read into a string of the file's size: an agent's image is over 100 MB, and a character at a time
// (with the string doubling as it grows) it cost the sanitized console seconds of CPU a publication.
std::string ReadFile(const fs::path& path) {
    // Opening at the end makes tellg the file's size; a file that does not open gives -1 and is
    // refused below.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    const std::streamoff end = in ? std::streamoff(in.tellg()) : -1;
    if (end < 0) throw std::runtime_error("cannot read " + path.string());
    std::string bytes(static_cast<std::size_t>(end), '\0');
    in.seekg(0);
    // Fails as well when fewer bytes can be read than the size found above, so a shortened file is
    // not returned padded with zeros.
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
        throw std::runtime_error("cannot read " + path.string());
    return bytes;
}

}  // namespace

PackagePublisher::PackagePublisher(DownloadPublisher& downloads, fs::path identityFolder, fs::path workFolder)
    : m_downloads(downloads), m_identity(std::move(identityFolder)), m_work(std::move(workFolder)) {}

// Types are checked before values, so the typed reads further down cannot throw on these members.
// It is static and touches no state, which lets publish call it before taking the lock.
std::string PackagePublisher::check(const nlohmann::json& spec) {
    if (!spec.is_object()) return "the body is not a JSON object";
    for (const char* name : {"manifestKey", "version", "folder"})
        if (!spec.contains(name) || !spec.at(name).is_string()) return std::string(name) + " must be a text";
    for (const char* name : {"name", "volumeName", "signer", "damage", "baseUri", "path", "manifestPath"})
        if (spec.contains(name) && !spec.at(name).is_string()) return std::string(name) + " must be a text";
    if (spec.contains("details") && !spec.at("details").is_object()) return "details must be an object";
    if (spec.contains("items") && !spec.at("items").is_array()) return "items must be an array";
    const std::string signer = spec.value("signer", std::string("build"));
    if (signer != "build" && signer != "other") return "signer must be \"build\" or \"other\"";
    const std::string damage = spec.value("damage", std::string());
    if (!damage.empty() && damage != "key" && damage != "version" && damage != "data")
        return "damage must be \"\", \"key\", \"version\" or \"data\"";
    const std::string key = spec.at("manifestKey").get<std::string>();
    // The default path is checked too, since key and version come from the request: key "edr" and
    // version "1.2" give "packages/edr-1.2.dmg". publish builds the same default, and the two have
    // to stay alike.
    if (!IsPublishablePath(
            spec.value("path", "packages/" + key + "-" + spec.at("version").get<std::string>() + ".dmg")))
        return "path must be plain parts separated by \"/\"";
    if (!IsPublishablePath(spec.value("manifestPath", std::string(kDefaultManifestPath))))
        return "manifestPath must be plain parts separated by \"/\"";
    return {};
}

// The steps have a fixed order: the image is made, its details are merged in, it is signed, and
// only then is a byte damaged. Returns an empty text on success; failures of the signing calls may
// also arrive as exceptions, which publish turns into text.
std::string PackagePublisher::makeImage(const nlohmann::json& spec, const fs::path& image) {
    const std::string key = spec.at("manifestKey").get<std::string>();
    const std::string version = spec.at("version").get<std::string>();
    const std::string damage = spec.value("damage", std::string());
    nlohmann::json details = spec.value("details", nlohmann::json::object());
    // These two replace whatever "details" holds under the same names. With damage "version",
    // "1.0" becomes "1.0.1" in the image while publish still writes "1.0" in the manifest item;
    // "key" does the same with "-OTHER".
    details["ManifestKey"] = damage == "key" ? key + "-OTHER" : key;
    details["Version"] = damage == "version" ? version + ".1" : version;
    std::string reason;
    // The volume name falls back to "name" and then to the manifest key.
    if (!sys::diskimages::createImage(spec.at("folder").get<std::string>(),
                                      spec.value("volumeName", spec.value("name", key)), image, true, reason))
        return reason;
    const std::string text = details.dump();
    const ns::Dictionary fork{{"CTRO", ns::Array{ns::Dictionary{{"Data", ns::Data(text.begin(), text.end())}}}}};
    // Merging rewrites the image file, so it has to come before signing.
    if (!sys::diskimages::mergeResourceFork(image, fork, reason)) return reason;

    const std::string signer = spec.value("signer", std::string("build"));
    fs::path identity = m_identity;
    if (signer == "other") {
        // A stranger's: an identity of its own that no agent trusts.
        identity = m_work / "stranger-identity";
        codesign::makeDevelopmentIdentity(identity.string(), "STRANGER");
    }
    const auto paths = codesign::identityPaths(identity.string());
    codesign::signFile(image.string(), "com.brellix.package", paths.key, paths.chain);
    // XOR with a nonzero value always changes the byte (0x00 becomes 0x5a) and keeps the size.
    // publish hashes the file after this, so the manifest's SHA-512 matches the damaged bytes and
    // the mismatch lies with the signature.
    if (damage == "data") {
        // One byte of the file system changed after signing.
        std::fstream file(image, std::ios::binary | std::ios::in | std::ios::out);
        file.seekg(1024);
        const char byte = static_cast<char>(file.get() ^ 0x5a);
        // Reading moved the position on by one, so it is set back to the same byte before writing.
        file.seekp(1024);
        file.put(byte);
    }
    return {};
}

std::string PackagePublisher::publish(const std::string& json, nlohmann::json& result) {
    const nlohmann::json spec = nlohmann::json::parse(json, nullptr, false);
    if (!spec.is_object()) return "the body is not a JSON object";
    if (spec.contains("agent")) return publishAgent(spec, result);
    // Refused before any image is made.
    if (std::string error = check(spec); !error.empty()) return error;
    // Held to the end: package.dmg in the work folder is one name for all requests, and the
    // manifest must be published from the m_items state this request left.
    std::lock_guard lock(m_mutex);
    try {
        const std::string key = spec.at("manifestKey").get<std::string>();
        const std::string version = spec.at("version").get<std::string>();
        const std::string path = spec.value("path", "packages/" + key + "-" + version + ".dmg");
        const std::string manifestPath = spec.value("manifestPath", std::string(kDefaultManifestPath));
        std::error_code ec;
        // The error is not looked at here; a work folder that could not be made shows up when the
        // image is created.
        fs::create_directories(m_work, ec);
        std::string content;
        if (const std::string made = spec.value("image", std::string()); !made.empty()) {
            // An image made before, as this call makes it (the agent's: made once per build).
            content = ReadFile(made);
        } else {
            const fs::path image = m_work / "package.dmg";
            if (std::string error = makeImage(spec, image); !error.empty()) return error;
            content = ReadFile(image);
            fs::remove(image, ec);
        }

        // Taken before content is moved away by the next call.
        const std::size_t size = content.size();
        nlohmann::json published;
        // The package goes first, because publishManifest refuses an item whose "file" is not
        // published yet.
        if (std::string error = m_downloads.publishBytes(path, std::move(content), published); !error.empty())
            return error;
        // Joined without a separator, so baseUri has to end with its own slash.
        const std::string uri = spec.value("baseUri", std::string()) + path;
        // Keyed by manifest and package key, so a new version replaces the older item while other
        // packages of that manifest stay listed.
        m_items[manifestPath][key] = {{"key", key},         {"name", spec.value("name", key)},
                                      {"version", version}, {"type", "Dmg"},
                                      {"size", size},       {"uri", uri},
                                      {"file", path}};
        // Items from the request come first and are not remembered: the next publication lists
        // them only if it sends them again. The remembered ones follow in key order.
        nlohmann::json items = spec.value("items", nlohmann::json::array());
        for (const auto& [itemKey, item] : m_items[manifestPath]) items.push_back(item);
        nlohmann::json manifest;
        if (std::string error =
                m_downloads.publishManifest(nlohmann::json{{"path", manifestPath}, {"items", items}}.dump(), manifest);
            !error.empty())
            return error;
        result = {{"uri", uri}, {"path", path}, {"size", size}, {"sha512", published["sha512"]}};
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

}  // namespace console
