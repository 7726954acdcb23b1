#pragma once
// What the agent reports about the machine: names, agent id, platform, addresses, uptime and users.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/IPAddress.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/PlatformDescription.h"

namespace pk {

class IPlatformFacts;

// "Aix", "Hpux", "Linux", "Mac", "Solaris", "Windows"; "Unknown" for any other value.
const char* OSFamilyText(OSType type);

class CPlatformInformation {
public:
    std::string osName;
    std::string culture;
    std::map<std::string, std::string> platformProperties;
    OSType osFamily = OSType::Unknown;
    std::string spName;
    std::string version;
    uint16_t architecture = 0;

    detail::CJsonCoreObject ToJson() const;
};

class CNetworkInterfaceDetails {
public:
    qvstd::optional<pk::net::CIPAddress> ipAddress;
    qvstd::optional<std::string> macAddress;
};

class CEnvironment {
public:
    // With the machine's facts.
    CEnvironment();
    // With the given facts (tests).
    explicit CEnvironment(std::shared_ptr<const IPlatformFacts> facts);
    ~CEnvironment();
    CEnvironment(const CEnvironment&) = delete;
    CEnvironment& operator=(const CEnvironment&) = delete;

    std::string ComputeAgentId(bool ignored = false) const;
    std::string GetHostName() const;
    std::string GetDnsDomain() const;
    std::string GetFqdn() const;
    std::string GetNetbiosDomain() const;
    CPlatformDescription GetPlatformDescription() const;
    CPlatformInformation GetPlatformInfo() const;
    std::vector<std::string> GetIpAddresses() const;
    CNetworkInterfaceDetails GetDefaultNetworkInterfaceDetails() const;
    int64_t GetSecondsSinceLastReboot() const;
    std::string GetProcessOwnerName() const;
    uint32_t GetProcessOwnerId() const;
    std::string GetPrimaryUser() const;
    bool IsServerEndpoint() const;

    struct impl;

private:
    std::unique_ptr<impl> m_impl;
};

}  // namespace pk

// Whether the process runs translated on an arm64 machine: 1 translated, 0 native or when the platform has no
// such query, -1 when the query failed otherwise.
int processIsTranslated();
int processIsTranslated(const pk::IPlatformFacts& facts);
// Whether the machine is arm64, the process translated or not.
bool isAppleSilicon();
bool isAppleSilicon(const pk::IPlatformFacts& facts);
