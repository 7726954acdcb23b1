#pragma once
// The agent's platform package as the console makes it (tools/pkginstall/AgentPackage.h), from the build's
// platform layout, signed with the build's identity: made once per build of the layout and set of values,
// and kept in the build folder (agent-platform-packages), since a sanitizer build's agent is over 1 GB.

#include <filesystem>
#include <string>

namespace bxtest {

struct PlatformPackageValues {
    std::string version;
    std::string manufacturerId = "com.brellix";
    std::string platformKey = "AGENTMAC64";
    std::string cloudUri = {};
    bool failingPostinstall = false;
};

std::filesystem::path platformPackage(const PlatformPackageValues& values);

}  // namespace bxtest
