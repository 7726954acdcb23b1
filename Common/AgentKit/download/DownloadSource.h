// Download sources: where a batch of requests is fetched from. A source downloads nothing; it rewrites the
// requests to its own location and credentials, and a backend performs them. Sources are immutable, so any
// thread may use one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/AgentCommunications.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/net/DownloadRequest.h"

namespace ak::download {

// Decides the backend of a batch and is what engines are told of each source ("sourceType").
enum class DownloadSourceType : uint32_t {
    Vendor = 0,
    FlatDistributionServer = 1,
    Peer = 2,
    HierarchicalDistributionServer = 3,
};

class CDownloadSource {
public:
    virtual ~CDownloadSource() = default;

    // One request per input request, in input order. The base uses the requests as given.
    virtual std::vector<pk::CDownloadRequest> TransformRequests(
        const std::vector<pk::CDownloadRequest>& requests) const;
    // The name for messages and diagnostics.
    virtual std::string GetExtendedName() const;

    const std::string& GetName() const { return m_name; }
    DownloadSourceType GetType() const { return m_type; }

protected:
    CDownloadSource(std::string name, DownloadSourceType type) : m_name(std::move(name)), m_type(type) {}

private:
    std::string m_name;
    DownloadSourceType m_type;
};

class CPeerDownloadSource final : public CDownloadSource {
public:
    CPeerDownloadSource() : CDownloadSource("peer", DownloadSourceType::Peer) {}
};

// The URLs exactly as given.
class CVendorDownloadSource final : public CDownloadSource {
public:
    CVendorDownloadSource() : CDownloadSource("vendor", DownloadSourceType::Vendor) {}
};

// A distribution server of the policy: every request is sent to the server's URI (its scheme, host, port and
// query kept), at the file name under the server's path (flat) or at the request's own folder path under it
// (hierarchical), with the server's credential or none.
class CDistributionServerDownloadSource final : public CDownloadSource {
public:
    // The credential is read from the given store (the platform's high-integrity store unless one is given).
    explicit CDistributionServerDownloadSource(ak::policy::CDistributionServer server,
                                               pk::CConfigurationStore* credentials = nullptr);

    // Throws CMissingCredentialException, before rewriting anything, when the server authenticates and the
    // credential store has no readable credential of its read credential id.
    std::vector<pk::CDownloadRequest> TransformRequests(
        const std::vector<pk::CDownloadRequest>& requests) const override;
    // The server's URI as text.
    std::string GetExtendedName() const override;

private:
    ak::policy::CDistributionServer m_server;
    pk::CConfigurationStore& m_credentials;
};

}  // namespace ak::download
