// The platform's downloaders for the routing of in-process downloads. Defined by the platform binding
// (mac_platform), never registered.
#pragma once

#include "Common/PlatformKit/net/DownloadRequest.h"

namespace pk {

// One http or https request through the REST download service; never throws.
CDownloadResult DownloadPlatformUrlFile(const CDownloadRequest& request);

// One smb request through a read-only mount under the agent folder; never throws.
CDownloadResult DownloadPlatformSmbFile(const CDownloadRequest& request);

}  // namespace pk
