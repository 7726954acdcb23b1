// What the daemon asks of the agent download: its sources, batches of files, the manifest and its items, the
// peer cache, and the peer backend's settings. ak::download::CAgentDownload implements it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/download/ZQDownload/PeerServiceSettings.h"
#include "Common/AgentKit/manifest/Manifest.h"
#include "Common/PlatformKit/net/DownloadRequest.h"

namespace ak::download {

// What callers read of one download source.
struct DownloadSource {
    std::string name;  // "peer", a distribution server's name, or "vendor"
    int32_t kind = 0;  // 2 peer, 1 or 3 a distribution server, 0 vendor
};

class IAgentDownload {
public:
    virtual ~IAgentDownload() = default;
    virtual std::vector<DownloadSource> GetDownloadSources() = 0;
    virtual std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>& requests) = 0;
    virtual std::optional<manifest::CManifest> UpdateAndGetManifest() = 0;
    // A new download of the manifest whatever the kept one's age; services that keep none answer as above.
    virtual std::optional<manifest::CManifest> DownloadManifest() { return UpdateAndGetManifest(); }
    // Throws pk::CArgumentException for a key the manifest lacks.
    virtual pk::CDownloadResult DownloadAgentManagedFile(const std::string& manifestKey,
                                                         const manifest::CManifest& manifest, int32_t strategy,
                                                         const std::string& targetFolder,
                                                         const std::string& targetFileName) = 0;
    // May throw a pk::CException.
    virtual void CleanExpiredCacheFiles() = 0;
    // None while peer download is off.
    virtual std::optional<zqdownload::CZQPeerServiceSettings> GetPeerDownloadServiceSettings() = 0;
};

}  // namespace ak::download
