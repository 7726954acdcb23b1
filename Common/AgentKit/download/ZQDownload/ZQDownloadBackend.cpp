/*
 * Translates the current policy into settings for the download service and passes the calls on to
 * ZQDownloadBackendImpl. Nothing from the policy is kept here: each operation reads it again, so a
 * change takes effect with the next call, and a policy may also disappear between two reads.
 * Downloads and the peer service get their own settings, built from the same cache folder, port
 * and peer control. A local override can overrule the policy on whether the backend is enabled.
 */
#include "Common/AgentKit/download/ZQDownload/ZQDownloadBackend.h"

#include <exception>
#include <memory>

#include "Common/AgentKit/download/ZQDownload/ZQDownloadBackendImpl.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/io/Directory.h"
#include "Common/PlatformKit/io/Path.h"

namespace ak::download::zqdownload {

namespace {

// A macro and not a function, so that file, line and function in the log are those of the caller.
#define ZQ_LOG(level, ...) writeToLog(BXLogCategoryDownload, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

using ak::policy::PeerDownloadControl;

// Computed afresh: the agent environment may change between calls.
std::string DownloadCacheDirectory() {
    // Downloads, the peer service and the removal in ConfigurePeerDownloadService all take the
    // path from here; they must agree, or the removal would miss the files in use.
    return pk::io::CPath::Combine(ak::CAgentEnvironment::GetDefault()->dataDirectory, "zqdownload", "cache");
}

// The agent communications of the current policy, none without one; nothing is kept between calls.
std::optional<ak::policy::CAgentCommunications> CurrentCommunications() {
    if (!ak::policy::CPolicyStore::HasPolicy()) return std::nullopt;
    return ak::policy::CPolicyStore::GetPolicy()->agentSettings.agentCommunications;
}

// Together with DownloadsFromPeers this splits one policy value into two switches: ServerOnly
// gives share true and download false, ClientAndServer sets both, and Disabled sets neither.
bool SharesWithPeers(PeerDownloadControl control) {
    return control == PeerDownloadControl::ServerOnly || control == PeerDownloadControl::ClientAndServer;
}

bool DownloadsFromPeers(PeerDownloadControl control) {
    return control == PeerDownloadControl::ClientOnly || control == PeerDownloadControl::ClientAndServer;
}

// "<marker> <function> <text>"; the text is only made while trace logging is on.
template <class F>
void Trace(BXTraceFunctionMarker marker, const char* function, F&& text) {
    pk::ILogSink& sink = pk::PlatformLogSink();
    // Left before the text is built, so callers may put costly string work into the callable; it
    // must have no side effects that the caller relies on.
    if (!sink.TraceLoggingEnabled()) return;
    sink.LogTraceString(std::string(marker) + " " + function + " " + std::string(text()), BXLogCategoryDownload, marker,
                        __FILE__, __LINE__, function);
}

}  // namespace

// Accepts every source, peers included; the source is handed on unchanged when the download
// starts.
bool CZQDownloadBackend::IsDownloadSourceSupported(const CDownloadSource&) const { return true; }

bool CZQDownloadBackend::CancelDownload(const std::string& requestId) {
    Trace(BXTraceFunctionMarkerEnter, __func__, [&] { return "requestId " + requestId; });
    const bool cancelled = ZQDownloadBackendImpl::CancelDownload(requestId);
    Trace(BXTraceFunctionMarkerLeave, __func__,
          [&] { return "requestId " + requestId + " - " + (cancelled ? "success" : "failure"); });
    return cancelled;
}

std::string CZQDownloadBackend::GetName() const { return "ZQDownloadBackend"; }

// Throws when the callback is missing or there is no policy. Both are checked before the start, so
// in these cases no download begins and the callback is not called from here.
void CZQDownloadBackend::StartDownloadOperation(const std::string& requestId,
                                                const std::vector<pk::CDownloadRequest>& requests,
                                                const CDownloadSource& source, bool useDownloadCache,
                                                DownloadCompletionCallback completion) {
    Trace(BXTraceFunctionMarkerEnter, __func__,
          [&] { return "requestId " + requestId + " - " + std::to_string(requests.size()) + " requests"; });
    if (!completion) throw pk::CArgumentException("\"no completion callback\"", "", __func__, __FILE__, __LINE__);
    const std::optional<CZQDownloadSettings> settings = CreateDownloadSettingsFromPolicy();
    if (!settings) throw pk::CInvalidOperationException("no policy", __func__, __FILE__, __LINE__);
    ZQDownloadBackendImpl::StartDownload(requests, source, requestId, *settings, useDownloadCache, completion);
    Trace(BXTraceFunctionMarkerLeave, __func__, [&] { return requestId; });
}

// None without a policy, which callers must tell apart from settings with everything off. The
// proxy is not filled in and keeps its empty default.
std::optional<CZQDownloadSettings> CZQDownloadBackend::CreateDownloadSettingsFromPolicy() {
    const auto communications = CurrentCommunications();
    if (!communications) return std::nullopt;
    CZQDownloadSettings settings;
    settings.shareWithPeers = SharesWithPeers(communications->peerDownload);
    settings.downloadFromPeers = DownloadsFromPeers(communications->peerDownload);
    settings.percentLanUtilization = communications->allowedLanUtilizationPercent;
    settings.percentWanUtilization = communications->allowedWanUtilizationPercent;
    settings.multicastPort = communications->multicastPort;
    settings.verboseLogging = ZQDownloadBackendImpl::ZQDownloadDebugEnabled();
    settings.cacheDirectory = DownloadCacheDirectory();
    settings.logStatsDirectory = ak::CAgentEnvironment::GetDefault()->logServerDirectory;
    return settings;
}

std::optional<CZQPeerServiceSettings> CZQDownloadBackend::CreatePeerServerSettingsFromPolicy() {
    const auto communications = CurrentCommunications();
    if (!communications) return std::nullopt;
    CZQPeerServiceSettings settings;
    // A policy need not name a multicast address; a missing one stays an empty text, separately
    // for IPv4 and IPv6.
    if (communications->ipv4MulticastAddress)
        settings.multicastAddressIPv4 = communications->ipv4MulticastAddress->ToString();
    if (communications->ipv6MulticastAddress)
        settings.multicastAddressIPv6 = communications->ipv6MulticastAddress->ToString();
    settings.cacheDirectory = DownloadCacheDirectory();
    settings.detectVpnKeywords = kDetectVpnKeywords;
    settings.multicastPort = communications->multicastPort;
    settings.shareWithPeers = SharesWithPeers(communications->peerDownload);
    settings.downloadFromPeers = DownloadsFromPeers(communications->peerDownload);
    settings.verboseLogging = ZQDownloadBackendImpl::ZQDownloadDebugEnabled();
    return settings;
}

// None means that peer downloading is off: no policy, switched off locally, or disabled by the
// policy, in that order, with the first that applies being logged.
std::optional<CZQPeerServiceSettings> CZQDownloadBackend::GetPeerDownloadServiceSettings() {
    const auto communications = CurrentCommunications();
    if (!communications) {
        ZQ_LOG(BXLogLevelInfo, "Peer downloading disabled because there isn't a policy.");
        return std::nullopt;
    }
    if (!IsPeerDownloadEnabled()) {
        ZQ_LOG(BXLogLevelInfo, "Peer downloading force-disabled by local settings.");
        return std::nullopt;
    }
    if (communications->peerDownload == PeerDownloadControl::Disabled) {
        ZQ_LOG(BXLogLevelInfo, "The policy disabled peer downloading.");
        return std::nullopt;
    }
    ZQ_LOG(BXLogLevelInfo, "The policy enabled peer downloading.");
    auto settings = CreatePeerServerSettingsFromPolicy();
    // The settings come from a second read of the policy, which may have gone since the first.
    // That is thrown and not returned as none, because none would read as "disabled".
    if (!settings) {
        ZQ_LOG(BXLogLevelError, "Policy enabled peer downloading but no settings available");
        throw pk::CInvalidOperationException("No peer download service settings available", __func__, __FILE__,
                                             __LINE__);
    }
    return settings;
}

// With peer downloading Disabled, limits of 100 and 100 give false, while 100 and 50 give true.
bool CZQDownloadBackend::IsEnabled() {
    const auto communications = CurrentCommunications();
    if (!communications) return false;
    // Throttling alone is work for the service, even with peer downloading Disabled.
    bool enabled = true;
    if (communications->allowedLanUtilizationPercent == 100 && communications->allowedWanUtilizationPercent == 100)
        enabled = communications->peerDownload != PeerDownloadControl::Disabled;
    // The override wins in both directions over what the policy yields, but only when there is a
    // policy: without one the answer is already false.
    if (const auto forced = ZQDownloadBackendImpl::OverrideZQDownloadEnabled()) return *forced;
    return enabled;
}

// True unless the local override says false. It does not look at the policy, so true here does not
// mean that the policy allows peers.
bool CZQDownloadBackend::IsPeerDownloadEnabled() {
    return ZQDownloadBackendImpl::OverrideZQDownloadEnabled().value_or(true);
}

void CZQDownloadBackend::ConfigurePeerDownloadService() {
    ZQDownloadBackendImpl::ConfigurePeerDownloadService();
    // Asked after the service has been configured, so the cache is removed only once the service
    // has been told of the new state. A backend enabled for throttling alone keeps its cache.
    if (IsEnabled()) return;
    try {
        // Delete removes links as links: a link planted in the cache never takes its target along.
        pk::io::CDirectory::Delete(DownloadCacheDirectory(), false);
    } catch (const std::exception& e) {
        // A cache that cannot be removed is only logged; the service has been configured by then
        // and the caller need not handle it.
        ZQ_LOG(BXLogLevelError, "Error removing download cache: %s", e.what());
    }
}

// Does nothing without a policy, since the cleaning call needs settings built from one.
void CZQDownloadBackend::CleanExpiredCacheFiles() {
    const auto settings = CreateDownloadSettingsFromPolicy();
    if (!settings) return;
    ZQDownloadBackendImpl::RemoveExpiredCacheFiles(*settings);
}

}  // namespace ak::download::zqdownload
