// The peer download backend: hands a whole batch to the outside download service and derives that
// service's settings from the current policy. It keeps no state; the policy and the user-default switches
// are read on every call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/download/DownloadBackend.h"
#include "Common/AgentKit/download/ZQDownload/DownloadSettings.h"
#include "Common/AgentKit/download/ZQDownload/PeerServiceSettings.h"

namespace ak::download::zqdownload {

// The keywords by which the service recognises a VPN interface, separated by ":".
inline constexpr const char* kDetectVpnKeywords = "vpn:Vpn:VPN:Cisco AnyConnect";

class CZQDownloadBackend final : public CDownloadBackend {
public:
    bool IsDownloadSourceSupported(const CDownloadSource& source) const override;
    bool CancelDownload(const std::string& requestId) override;
    std::string GetName() const override;
    // Returns after the service answered and the completion ran. Without a policy throws
    // pk::CInvalidOperationException "no policy" and calls nothing.
    void StartDownloadOperation(const std::string& requestId, const std::vector<pk::CDownloadRequest>& requests,
                                const CDownloadSource& source, bool useDownloadCache,
                                DownloadCompletionCallback completion) override;

    // None without a policy.
    static std::optional<CZQDownloadSettings> CreateDownloadSettingsFromPolicy();
    static std::optional<CZQPeerServiceSettings> CreatePeerServerSettingsFromPolicy();
    // What the service asks for its peer side: none (after one info line) without a policy, with peer
    // downloading switched off locally or by the policy.
    static std::optional<CZQPeerServiceSettings> GetPeerDownloadServiceSettings();
    // Whether ordinary downloads go through the service: with a policy, unless it throttles nothing and
    // peer downloading is Disabled; "UseZQDownload" overrides that, but only when there is a policy.
    static bool IsEnabled();
    // "UseZQDownload" when set, else true.
    static bool IsPeerDownloadEnabled();
    // Notifies the service on every call; removes the peer cache folder (never following a link) when the
    // backend is not enabled.
    static void ConfigurePeerDownloadService();
    // Asks the service to drop expired cache files; nothing without a policy.
    static void CleanExpiredCacheFiles();
};

}  // namespace ak::download::zqdownload
