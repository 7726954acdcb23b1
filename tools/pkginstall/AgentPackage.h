#pragma once
// The agent's platform package: the component "com.brellix.brellixagent.pkg" (the agent's programs from
// the build's platform layout: bin/ and Engines/<platform key>/; postinstall `qvagentd agent --init`) and
// "<manufacturer id>.branding" (Config.plist with the installation's keys and PlatformVersion), both at
// /usr/local/<manufacturer id>/BrellixAgent, the branding first so the agent's first start reads it.

#include <filesystem>
#include <string>

#include "tools/bxpackage/SigningIdentity.h"

namespace pkginstall {

inline constexpr char kAgentComponent[] = "com.brellix.brellixagent.pkg";

struct AgentPackageSpec {
    std::filesystem::path layout;  // the build's platform layout: Config.plist, bin/, platform/
    std::string version;
    std::string manufacturerId;
    std::string platformKey;
    std::string cloudUri;             // DefaultCloudURI; left out when empty
    bool failingPostinstall = false;  // for the restore cases of the update's tests
};

// Writes the signed package; throws std::runtime_error (also for a version, manufacturer id or key that
// is not a plain name).
void writeAgentPackage(const AgentPackageSpec& spec, const bxpackage::SigningIdentity& identity,
                       const std::filesystem::path& output);

}  // namespace pkginstall
