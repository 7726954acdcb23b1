// The daemon's real download services, made by `main` and handed to the daemon object: the agent download
// over the policy's sources and the notice of a policy change to the outside download service.
#pragma once

#include <memory>

#include "Common/AgentKit/download/AgentDownloads.h"
#include "Common/AgentKit/download/PeerDownloadService.h"

namespace qvagentd {

class PeerDownloadService final : public ak::download::IPeerDownloadService {
public:
    void configurePeerDownloadService() override;
};

}  // namespace qvagentd
