/*
 * Runs the download backend's peer configuration inside the exception bridge and logs the error it
 * hands back.
 */
#include "qvagentd/Download/ConfigurePeerDownloadService.h"

#include "Common/AgentKit/download/ZQDownload/ZQDownloadBackend.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"

void configurePeerDownloadService() {
    // The first pair of parentheses passes the source location, the second runs the lambda; a null
    // result means there is nothing to log.
    const ns::ErrorPtr error = __GetReturnExceptionAsNSErrorImp(__func__, __FILE__, __LINE__)(
        BXLogCategoryDownload, "PeerDownloadService",
        [] { ak::download::zqdownload::CZQDownloadBackend::ConfigurePeerDownloadService(); });
    if (error)
        writeToLog(BXLogCategoryDownload, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Error configuring peer server: %@", error->localizedDescription());
}
