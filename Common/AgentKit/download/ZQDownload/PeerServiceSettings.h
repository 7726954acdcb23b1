// The peer side of the outside download service as the policy sets it; the control protocol hands it to
// that service as its PeerDownloadServiceSettings.
#pragma once

#include <cstdint>
#include <string>

namespace ak::download::zqdownload {

struct CZQPeerServiceSettings {
    std::string multicastAddressIPv4;
    std::string multicastAddressIPv6;
    std::string cacheDirectory;
    std::string detectVpnKeywords;
    uint16_t multicastPort = 0;
    bool shareWithPeers = false;
    bool downloadFromPeers = false;
    bool verboseLogging = false;
};

}  // namespace ak::download::zqdownload
