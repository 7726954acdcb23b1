#pragma once
// ak::policy::CAgentCommunications: where the agent may download packages and manifests from, the
// element "agentCommunications" of the policy part "agentSettings.xml".

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/IPAddress.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/XmlReader.h"

namespace ak {

struct IPAddressExtensions {
    // An address of 224.0.0.0-224.0.0.255 as ff12::8000:<fourth octet>; none (with a warning trace) for
    // any other address.
    static qvstd::optional<pk::net::CIPAddress> LinkLocalIPv4MulticastToIPv6(const pk::net::CIPAddress& address);
};

}  // namespace ak

namespace ak::policy {

enum class PeerDownloadControl : int32_t {
    Disabled = 0,
    ClientOnly = 1,
    ServerOnly = 2,
    ClientAndServer = 3,
};

struct PeerDownloadControlExt {
    // Exact texts; others throw CArgumentOutOfRangeException (parameter "value").
    static PeerDownloadControl Parse(const char* text);
    static const char* ToString(PeerDownloadControl value);
};

class CDistributionServer {
public:
    int32_t id = 0;
    bool authenticate = false;
    pk::CUrl uri;
    std::string name;
    bool flat = true;  // flat rather than hierarchical layout
    std::string readCredentialId;

    void Read(pk::CXmlReader& reader);
};

class CIPRange {
public:
    std::string lower;
    std::string upper;
    std::vector<int32_t> serverIds;  // in the order they are tried

    void Read(pk::CXmlReader& reader);
};

class CManifestTrust {
public:
    std::string subject;
    std::string issuerRootCert;  // the certificate text as the document gives it

    void Read(pk::CXmlReader& reader);
};

class CManifestSettings {
public:
    pk::CUrl uri;
    std::vector<CManifestTrust> trustRules;

    void Read(pk::CXmlReader& reader);
};

class CAgentCommunications final {
public:
    bool vendorOnly = true;
    std::string proxyCredentialId;
    bool useIPRange = false;
    bool vendorAsBackup = false;
    std::vector<CDistributionServer> distributionServers;
    std::vector<CIPRange> ipRanges;
    PeerDownloadControl peerDownload = PeerDownloadControl::Disabled;
    uint32_t allowedLanUtilizationPercent = 100;
    uint32_t allowedWanUtilizationPercent = 100;
    qvstd::optional<pk::net::CIPAddress> ipv4MulticastAddress;
    qvstd::optional<pk::net::CIPAddress> ipv6MulticastAddress;
    uint16_t multicastPort = 0;
    std::vector<int32_t> orderedDistributionServers;
    pk::CUrl manifestUri;
    CManifestSettings manifestSettings;

    // With the reader on the "agentCommunications" element; lists are appended to, values overwritten.
    virtual void Read(pk::CXmlReader& reader);
    // The first server with the id, copied into `server`; false (with a warning trace) when there is none.
    bool GetDistributionServer(CDistributionServer& server, int id) const;
};

}  // namespace ak::policy
