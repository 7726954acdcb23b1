#include "tests/support/PlatformPackage.h"

#include <map>
#include <mutex>

#include "tests/support/TempDir.h"
#include "tools/codesign/CodeSigner.h"
#include "tools/pkginstall/AgentPackage.h"

namespace bxtest {

std::filesystem::path platformPackage(const PlatformPackageValues& values) {
    static std::mutex mutex;
    static TempDir folder{"platform-package", 0755};
    static std::map<std::string, std::filesystem::path> made;
    const std::string key = values.version + "|" + values.manufacturerId + "|" + values.platformKey + "|" +
                            values.cloudUri + (values.failingPostinstall ? "|fail" : "");
    std::lock_guard lock(mutex);
    if (auto it = made.find(key); it != made.end()) return it->second;
    const auto paths = codesign::identityPaths(BX_BUILD_IDENTITY);
    const bxpackage::SigningIdentity identity(paths.key, paths.chain);
    const std::filesystem::path output = folder.path() / ("BrellixAgent-" + std::to_string(made.size()) + ".pkg");
    pkginstall::writeAgentPackage({BX_AGENT_PLATFORM_LAYOUT, values.version, values.manufacturerId, values.platformKey,
                                   values.cloudUri, values.failingPostinstall},
                                  identity, output);
    return made[key] = output;
}

}  // namespace bxtest
