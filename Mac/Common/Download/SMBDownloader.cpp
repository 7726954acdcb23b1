#include "Mac/Common/Download/SMBDownloader.h"

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Foundation/FileManager.h"
#include "Frameworks/NetFS/NetFS.h"

namespace {

#define DL_LOG(level, ...) writeToLog(BXLogCategoryDownload, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

constexpr char kTemporaryExtension[] = ".temp";

// Removes whatever is at the path (a file or a link, never what a link points to); true when nothing is left.
bool removeIfThere(const std::string& path, ns::ErrorPtr* error) {
    return !ns::FileManager::itemExistsAtPath(path) || ns::FileManager::removeItemAtPath(path, error);
}

}  // namespace

SMBDownloader::SMBDownloader(std::shared_ptr<DownloadFileRequest> request, SMBMountWait wait)
    : m_request(std::move(request)), m_wait(wait) {}

DownloadFileResult SMBDownloader::download() {
    const std::string urlText = m_request->url ? m_request->url->absoluteString() : std::string();
    const DownloadFileResult fallback{urlText, 1, "Download failed. Unable to create the SMBDownload object", 0};
    const std::string name = m_request->localFileName;
    m_request->localFileName = name + kTemporaryExtension;
    std::unique_ptr<SMBDownload> smb = SMBDownload::create(m_request, m_wait);
    if (!smb) return fallback;
    const int32_t status = smb->connect();
    DL_LOG(BXLogLevelInfo, "Connect status smb request '%d'.", status);
    if (status == kNetFSAuthenticationError)
        return {urlText, kNetFSAuthenticationError, "Download failed (Access denied).", 0};
    if (status != 0) return fallback;

    const std::string temporary = m_request->destination + "/" + m_request->localFileName;
    const std::string final = m_request->destination + "/" + name;
    // A copy left by an earlier failed download would block this one for good; a link there is removed, never
    // followed.
    removeIfThere(temporary, nullptr);
    DownloadFileResult result = smb->download();
    smb->disconnect();
    if (result.errorCode != 0) {
        removeIfThere(temporary, nullptr);
        return result;
    }
    m_request->localFileName = name;
    ns::ErrorPtr error;
    if (!removeIfThere(final, &error) || !ns::FileManager::moveItemAtPath(temporary, final, &error)) {
        result.errorCode = error ? static_cast<int32_t>(error->code()) : -1;
        result.errorMsg = error ? error->description() : std::string("unknown error");
        removeIfThere(temporary, nullptr);
    }
    return result;
}
