// In-process downloads: each request of a batch goes, one after the other on the caller's thread, to the
// downloader its URL's scheme chooses; one result per request, in request order.
#pragma once

#include <functional>
#include <vector>

#include "Common/PlatformKit/net/DownloadRequest.h"

namespace pk {

enum class FileDownloaderKind { Url, Smb, Curl };

// Scheme compared without case: "http" and "https" Url; "smb" and "file" Smb; anything else (an empty
// scheme included) Curl, which refuses what it does not speak without a connection.
FileDownloaderKind ChooseFileDownloader(const CUrl& url);

// What performs one request of each kind.
struct CFileDownloaders {
    using Downloader = std::function<CDownloadResult(const CDownloadRequest&)>;
    Downloader url;
    Downloader smb;
    Downloader curl;

    // The REST service, the SMB mount (the program links mac_platform_smb) and libcurl.
    static CFileDownloaders Platform();
    // A CCurlFileDownloader for the one request; its set-up failures throw.
    static CDownloadResult Curl(const CDownloadRequest& request);
};

class CFileDownload {
public:
    // A downloader's exception ends the batch (the curl downloader's set-up failures); the results so far
    // are dropped. A "file" request reaches the SMB downloader with the scheme "smb".
    static std::vector<CDownloadResult> GetFiles(const std::vector<CDownloadRequest>& requests);
    static std::vector<CDownloadResult> GetFiles(const std::vector<CDownloadRequest>& requests,
                                                 const CFileDownloaders& downloaders);
};

}  // namespace pk
