// The platform's downloader of http and https files (through the REST download service), for the routing
// of in-process downloads. Defined by the platform binding (mac_platform), never registered.
#pragma once

#include "Common/PlatformKit/net/DownloadRequest.h"

namespace pk {

// One request, one result; never throws.
CDownloadResult DownloadPlatformUrlFile(const CDownloadRequest& request);

}  // namespace pk
