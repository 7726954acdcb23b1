#include "tests/support/PlatformPackage.h"

#include <functional>
#include <mutex>

#include "tools/codesign/CodeSigner.h"
#include "tools/pkginstall/AgentPackage.h"

namespace bxtest {

std::filesystem::path platformPackage(const PlatformPackageValues& values) {
    namespace fs = std::filesystem;
    static std::mutex mutex;
    const std::string name = "BrellixAgent-" + values.version + "-" + values.manufacturerId + "-" + values.platformKey +
                             "-" + std::to_string(std::hash<std::string>{}(values.cloudUri)) +
                             (values.failingPostinstall ? "-failing" : "") + ".pkg";
    const fs::path output = fs::path(BX_PLATFORM_PACKAGES) / name;
    std::lock_guard lock(mutex);
    // Made once per build of the layout: kept beside the build while it is newer than the layout.
    std::error_code ec;
    const auto made = fs::last_write_time(output, ec);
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

}  // namespace bxtest
