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

// The package in a signed disk image as the console's "agent" call publishes it (volume and package
// "BrellixAgent", details ManifestKey, Version, PackageName, VolumeName), kept beside the package while it
// is newer than the package: the console publishes it without making it per test case.
std::filesystem::path platformImage(const PlatformPackageValues& values);

}  // namespace bxtest
