/*
 * Builds a signed agent package for a set of values, and a signed disk image around that package,
 * keeping both on disk for reuse. Each is returned as it stands while newer than what it is made
 * from: the layout for the package, the package for the image. A newer layout therefore renews the
 * package and, through it, the image. Each function has its own mutex, which serialises the
 * threads of one process only.
 */
#include "tests/support/PlatformPackage.h"

#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/System/DiskImages.h"
#include "tools/codesign/CodeSigner.h"
#include "tools/pkginstall/AgentPackage.h"

namespace bxtest {

std::filesystem::path platformPackage(const PlatformPackageValues& values) {
    namespace fs = std::filesystem;
    static std::mutex mutex;
    // The values are part of the name, so packages with different values do not replace each
    // other. The URI goes in as a hash, since its slashes cannot stand in a file name.
    const std::string name = "BrellixAgent-" + values.version + "-" + values.manufacturerId + "-" + values.platformKey +
                             "-" + std::to_string(std::hash<std::string>{}(values.cloudUri)) +
                             (values.failingPostinstall ? "-failing" : "") + ".pkg";
    const fs::path output = fs::path(BX_PLATFORM_PACKAGES) / name;
    std::lock_guard lock(mutex);
    // Made once per build of the layout: kept beside the build while it is newer than the layout.
    std::error_code ec;
    const auto made = fs::last_write_time(output, ec);
    // A missing package sets ec, so its time is not used. Equal times count as outdated and lead
    // to a rebuild.
    if (!ec && made > fs::last_write_time(BX_AGENT_PLATFORM_LAYOUT)) return output;
    fs::create_directories(BX_PLATFORM_PACKAGES);
    const auto paths = codesign::identityPaths(BX_BUILD_IDENTITY);
    const bxpackage::SigningIdentity identity(paths.key, paths.chain);
    // Written beside its name and renamed: parallel test programs never read half a package.
    pkginstall::writeAgentPackage({BX_AGENT_PLATFORM_LAYOUT, values.version, values.manufacturerId, values.platformKey,
                                   values.cloudUri, values.failingPostinstall},
                                  identity, output);
    return output;
}

std::filesystem::path platformImage(const PlatformPackageValues& values) {
    namespace fs = std::filesystem;
    const fs::path package = platformPackage(values);
    const fs::path image = package.string() + ".dmg";
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::error_code ec;
    const auto made = fs::last_write_time(image, ec);
    if (!ec && made > fs::last_write_time(package)) return image;
    const fs::path folder = package.string() + ".image";
    // Leftovers of an interrupted run must go first: create_hard_link fails when its target
    // exists.
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::create_hard_link(package, folder / "BrellixAgent.pkg");
    std::string reason;
    const fs::path partial = image.string() + ".partial";
    // The console's image of a package: its folder as the volume, the details in the resource fork, signed.
    const nlohmann::json details = {{"ManifestKey", values.platformKey},
                                    {"Version", values.version},
                                    {"PackageName", "BrellixAgent"},
                                    {"VolumeName", "BrellixAgent"}};
    const std::string text = details.dump();
    const ns::Dictionary fork{{"CTRO", ns::Array{ns::Dictionary{{"Data", ns::Data(text.begin(), text.end())}}}}};
    const bool ok = sys::diskimages::createImage(folder, "BrellixAgent", partial, true, reason) &&
                    sys::diskimages::mergeResourceFork(partial, fork, reason);
    // The folder is removed before the result is checked, so it goes on failure too.
    fs::remove_all(folder);
    if (!ok) throw std::runtime_error("cannot make the image of " + package.string() + ": " + reason);
    const auto paths = codesign::identityPaths(BX_BUILD_IDENTITY);
    // Signing follows the fork merge so that it covers the finished file, and the rename comes
    // last, so the final name appears only once signing is done.
    codesign::signFile(partial.string(), "com.brellix.package", paths.key, paths.chain);
    fs::rename(partial, image);
    return image;
}

}  // namespace bxtest
