/*
 * Routes each request of a batch to one of three callables by its URL's scheme and collects what
 * they return in request order. The callables come from the caller, so the routing runs the same
 * with substitutes.
 */
#include "Common/PlatformKit/net/FileDownload.h"

#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/net/CurlFileDownloader.h"

namespace pk {

FileDownloaderKind ChooseFileDownloader(const CUrl& url) {
    const std::string scheme = CString::ToLowerInvariant(url.GetScheme());
    if (scheme == "http" || scheme == "https") return FileDownloaderKind::Url;
    // The root daemon never copies a local file for a caller: a "file" URL names a share, as smb does, and
    // one without a host fails in the SMB downloader.
    if (scheme == "smb" || scheme == "file") return FileDownloaderKind::Smb;
    return FileDownloaderKind::Curl;
}

CDownloadResult CFileDownloaders::Curl(const CDownloadRequest& request) {
    return CCurlFileDownloader(request).Download();
}

std::vector<CDownloadResult> CFileDownload::GetFiles(const std::vector<CDownloadRequest>& requests,
                                                     const CFileDownloaders& downloaders) {
    std::vector<CDownloadResult> results;
    results.reserve(requests.size());
    for (const CDownloadRequest& request : requests) {
        // Each kind has its case, and each case adds exactly one result; a new kind without one
        // would add none and shift the later results against their requests.
        switch (ChooseFileDownloader(request.downloadUrl)) {
            case FileDownloaderKind::Url:
                results.push_back(downloaders.url(request));
                break;
            case FileDownloaderKind::Smb:
                if (CString::ToLowerInvariant(request.downloadUrl.GetScheme()) == "smb") {
                    results.push_back(downloaders.smb(request));
                } else {
                    CDownloadRequest share = request;
                    share.downloadUrl.SetScheme("smb");
                    results.push_back(downloaders.smb(share));
                }
                break;
            case FileDownloaderKind::Curl:
                results.push_back(downloaders.curl(request));
                break;
        }
    }
    return results;
}

}  // namespace pk
