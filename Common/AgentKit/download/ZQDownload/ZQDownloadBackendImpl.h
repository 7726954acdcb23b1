// The daemon's client of the outside download service: each call opens its own connection, sends one
// message and closes it. Declared here for the peer download backend; the platform layer defines it (it
// speaks XPC) and the platform binding links it in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/download/DownloadBackend.h"
#include "Common/AgentKit/download/ZQDownload/DownloadSettings.h"

namespace ak::download::zqdownload {

class ZQDownloadBackendImpl {
public:
    ZQDownloadBackendImpl() = delete;

    // Calls the completion once before it returns: with the service's results as they came (in number and
    // order), or with one failed result per request carrying the error's code when the service or the
    // connection failed. Throws pk::CArgumentException for an empty completion and
    // pk::CNotSupportedException when the settings cannot be sent; the completion is not called then.
    static void StartDownload(const std::vector<pk::CDownloadRequest>& requests, const CDownloadSource& source,
                              const std::string& requestId, const CZQDownloadSettings& settings, bool useDownloadCache,
                              const DownloadCompletionCallback& completion);
    // True only when the service answered without an error.
    static bool CancelDownload(const std::string& requestId);
    // Tells the service to fetch its peer settings again; failures are logged.
    static void ConfigurePeerDownloadService();
    // Throws pk::CNotSupportedException when the settings cannot be sent; other failures are logged.
    static void RemoveExpiredCacheFiles(const CZQDownloadSettings& settings);

    // "UseZQDownload" and "ZQDownloadDebug" of the manufacturer's user defaults, read on every call.
    static std::optional<bool> OverrideZQDownloadEnabled();
    static bool ZQDownloadDebugEnabled();
};

}  // namespace ak::download::zqdownload
