// The settings of one call to the outside download service (a batch of downloads or a cache cleaning), as
// the peer download backend fills them from the policy; they cross as the service's DownloadSettings.
#pragma once

#include <cstdint>
#include <string>

namespace ak::download::zqdownload {

struct CZQDownloadSettings {
    bool shareWithPeers = false;
    bool downloadFromPeers = false;
    uint64_t percentLanUtilization = 0;
    uint64_t percentWanUtilization = 0;
    uint16_t multicastPort = 0;
    std::string cacheDirectory;
    std::string logStatsDirectory;
    bool verboseLogging = false;
    std::string httpProxy;
};

}  // namespace ak::download::zqdownload
