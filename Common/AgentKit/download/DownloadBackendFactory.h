// Picks the one backend that serves a batch of sources, and answers for the peer download service.
#pragma once

#include <memory>
#include <vector>

#include "Common/AgentKit/download/DownloadBackend.h"

namespace ak::download {

class CDownloadBackendFactory {
public:
    CDownloadBackendFactory() = delete;

    // The peer backend when any source is a hierarchical distribution server (whatever the switches say) or
    // when the peer backend is enabled; the file backend otherwise.
    static std::unique_ptr<CDownloadBackend> Create(const std::vector<DownloadSourceType>& sourceTypes);
    static bool HasPeerDownloadSupport();
    static void CleanExpiredCacheFiles();
};

}  // namespace ak::download
