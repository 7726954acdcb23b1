// Apart from the routing, so that what routes through its own downloaders never links the platform's.
#include "Common/PlatformKit/net/FileDownload.h"
#include "Common/PlatformKit/net/PlatformDownload.h"

namespace pk {

CFileDownloaders CFileDownloaders::Platform() {
    return CFileDownloaders{DownloadPlatformUrlFile, DownloadPlatformSmbFile, CFileDownloaders::Curl};
}

std::vector<CDownloadResult> CFileDownload::GetFiles(const std::vector<CDownloadRequest>& requests) {
    return GetFiles(requests, CFileDownloaders::Platform());
}

}  // namespace pk
