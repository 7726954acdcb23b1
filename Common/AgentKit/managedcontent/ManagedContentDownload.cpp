/*
 * Gives the base class's answer on the cache folder: no custom one.
 */
#include "Common/AgentKit/managedcontent/ManagedContentDownload.h"

namespace ak::ManagedContent {

qvstd::optional<std::string> CManagedContentDownloadImpl::GetCustomCacheFolderPath() const { return {}; }

}  // namespace ak::ManagedContent
