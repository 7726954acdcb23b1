#include "Common/AgentKit/managedcontent/AgentManagedContent.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"

namespace ak::ManagedContent {

void NoManagedContent::UpdateAvailableContentFromPolicy() {
    writeToLog(BXLogCategoryManagedContent, BXLogLevelDebug, __FILE__, __LINE__, __func__,
               "No managed content in this agent: nothing to update from policy.");
}

CManagedContentResult NoManagedContent::DownloadContentFile(const pk::CGuid&) {
    throw pk::CNotImplementedException("CAgentManagedContent", "DownloadContentFile", __FILE__, __LINE__);
}

}  // namespace ak::ManagedContent
