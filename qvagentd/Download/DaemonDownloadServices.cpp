/*
 * Forwards the peer download interface to the free function.
 */
#include "qvagentd/Download/DaemonDownloadServices.h"

#include "qvagentd/Download/ConfigurePeerDownloadService.h"

namespace qvagentd {

// The leading :: selects the free function; without it the method would call itself.
void PeerDownloadService::configurePeerDownloadService() { ::configurePeerDownloadService(); }

}  // namespace qvagentd
