/*
 * Chooses one backend for a whole list of sources and passes the peer and cache calls to the peer
 * backend's static functions.
 */
#include "Common/AgentKit/download/DownloadBackendFactory.h"

#include <algorithm>

#include "Common/AgentKit/download/ZQDownload/ZQDownloadBackend.h"

namespace ak::download {

using zqdownload::CZQDownloadBackend;

std::unique_ptr<CDownloadBackend> CDownloadBackendFactory::Create(const std::vector<DownloadSourceType>& sourceTypes) {
    const bool hierarchical = std::find(sourceTypes.begin(), sourceTypes.end(),
                                        DownloadSourceType::HierarchicalDistributionServer) != sourceTypes.end();
    // The switch is not read once a hierarchical server is found; for an empty list it decides
    // alone.
    if (hierarchical || CZQDownloadBackend::IsEnabled()) return std::make_unique<CZQDownloadBackend>();
    return std::make_unique<CFileDownloadBackend>();
}

bool CDownloadBackendFactory::HasPeerDownloadSupport() { return CZQDownloadBackend::IsPeerDownloadEnabled(); }

// Runs whichever backend Create would pick.
void CDownloadBackendFactory::CleanExpiredCacheFiles() { CZQDownloadBackend::CleanExpiredCacheFiles(); }

}  // namespace ak::download
