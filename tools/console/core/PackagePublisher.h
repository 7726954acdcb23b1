// Engine packages the console serves: a folder made into a disk image with its details, signed, published
// with the downloads and added as an item of a manifest.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/console/core/DownloadPublisher.h"

namespace console {

class PackagePublisher {
public:
    // `identityFolder`: the code-signing identity packages are signed with (codesign::identityPaths);
    // `workFolder`: where images are made and a stranger's identity is kept.
    PackagePublisher(DownloadPublisher& downloads, std::filesystem::path identityFolder,
                     std::filesystem::path workFolder);

    // {"manifestKey", "version", "name", "folder", "volumeName", "details" (extra keys of the image's
    // details), "signer": "build" | "other", "damage": "" | "key" | "version" | "data", "baseUri" (where
    // the downloads are served), "path" (default "packages/<key>-<version>.dmg"), "manifestPath" (default
    // "manifests/protect.manifest.zip"), "items" (further items of that manifest)}. Answers {"uri", "path",
    // "size", "sha512"} or an error text.
    // With "agent" {"version", "manufacturerId", "platformKey", "cloudUri", "postinstall": "fail"} (and
    // "layout", the build's platform layout by default; "agent"'s "package": a package file made before, put
    // in the image as it is, or "image": the whole image made before, published as it is): the agent's
    // platform package in an image whose
    // details carry "PackageName" and "VolumeName", published under the platform key (publishAgent).
    std::string publish(const std::string& json, nlohmann::json& result);
    // "" when the request's members have their types and values, else why not; nothing is made or read.
    static std::string check(const nlohmann::json& spec);

private:
    std::string publishAgent(const nlohmann::json& spec, nlohmann::json& result);

    std::string makeImage(const nlohmann::json& spec, const std::filesystem::path& image);

    DownloadPublisher& m_downloads;
    std::filesystem::path m_identity;
    std::filesystem::path m_work;
    std::mutex m_mutex;
    // Manifest path → the package items published into it, by key.
    std::map<std::string, std::map<std::string, nlohmann::json>> m_items;
};

}  // namespace console
