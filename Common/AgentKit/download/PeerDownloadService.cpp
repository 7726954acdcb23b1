/*
 * Gives an agent without a peer service something to call: configuring it only writes a debug
 * line.
 */
#include "Common/AgentKit/download/PeerDownloadService.h"

#include "Common/PlatformKit/core/LogSink.h"

namespace ak::download {

void NoPeerDownloadService::configurePeerDownloadService() {
    writeToLog(BXLogCategoryDownload, BXLogLevelDebug, __FILE__, __LINE__, __func__,
               "No peer download service in this agent: nothing to configure.");
}

}  // namespace ak::download
