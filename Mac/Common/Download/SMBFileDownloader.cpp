/*
 * Carries out a download request for an SMB file: the base class supplies URL, names and
 * credentials, SMBDownloader does the transfer, and the digest is checked on the finished file.
 * The transfer's result and the check are then folded into one download code. The digest is looked
 * at only after a transfer without error.
 */
#include "Mac/Common/Download/SMBFileDownloader.h"

#include <exception>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Foundation/FileManager.h"
#include "Frameworks/Foundation/URLLoading.h"
#include "Frameworks/NetFS/NetFS.h"
#include "Mac/Common/Download/SMBDownloader.h"

namespace {

#define DL_LOG(level, ...) writeToLog(BXLogCategoryDownload, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// A URL for a log line: query values and a password in the user part never show.
std::string loggable(const std::string& urlText) {
    std::string text = ns::redactedURLText(urlText);
    const size_t authority = text.find("://");
    if (authority == std::string::npos) return text;
    const size_t end = text.find_first_of("/?#", authority + 3);
    // The search starts at the end of the authority, so an "@" in the path is not taken for the
    // end of the user part.
    const size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < authority) return text;
    const size_t colon = text.find(':', authority + 3);
    if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "<redacted>");
    return text;
}

}  // namespace

SMBFileDownloader::SMBFileDownloader(const pk::CDownloadRequest& request, std::string agentFolder, SMBMountWait wait)
    : FileDownloader(request), m_agentFolder(std::move(agentFolder)), m_wait(wait) {}

pk::CDownloadResult SMBFileDownloader::download() {
    const std::string urlText = downloadUrlText();
    const std::string name = localFileName().value_or("");
    // The result carries only the path of the URL, so neither host nor user part travels with it.
    const pk::CUrl requested(downloadUrl() ? downloadUrl()->path() : std::string());
    const std::optional<std::string> destination = destinationPath();
    if (!destination) {
        DL_LOG(BXLogLevelError, "Invalid download location");
        return pk::CDownloadResult(name, requested, "", downloadcode::Failed, 0);
    }

    auto request = std::make_shared<DownloadFileRequest>();
    request->url = downloadUrl();
    std::string mountPoint = m_agentFolder;
    if (mountPoint.empty() || mountPoint.back() != '/') mountPoint += '/';
    // A random name gives concurrent downloads separate mount points. It also matters for the
    // clean-up, which deletes this folder with its contents and must not hit one in use elsewhere.
    request->mountPoint = mountPoint + ns::UUID::random().UUIDString();
    request->destination = *downloadLocation();
    request->localFileName = name;
    request->username = username();
    request->password = password();
    const DownloadFileResult result = SMBDownloader(request, m_wait).download();

    uint32_t code = downloadcode::Success;
    if (result.errorCode != 0) {
        DL_LOG(BXLogLevelError, "Download of file %@ failed: %@", loggable(urlText), result.errorMsg);
        // Only refused credentials keep a code of their own; other transfer errors, such as the 1
        // for a share that could not be mounted, become Failed.
        code = result.errorCode == kNetFSAuthenticationError ? downloadcode::AccessDenied : downloadcode::Failed;
    } else {
        try {
            if (!VerifyFileDigest()) {
                DL_LOG(BXLogLevelError, "Download of file %@ failed: %@", loggable(urlText),
                       "Digest validation failed");
                code = downloadcode::DigestMismatch;
            }
        } catch (...) {
            // An unchecked file never stays where a caller looks for a checked one.
            ns::FileManager::removeItemAtPath(*destination, nullptr);
            std::string reason = "Download exception";
            // Rethrowing inside the handler lets the removal above happen once for all exception
            // types, while the inner handlers only pick the text. An exception of an unknown type
            // keeps the default reason.
            try {
                throw;
            } catch (const pk::CException& e) {
                reason = e.GetErrorMessage();
            } catch (const std::exception& e) {
                reason = e.what();
            } catch (...) {
            }
            DL_LOG(BXLogLevelError, "Download of file %@ failed: %@", loggable(urlText), reason);
            code = downloadcode::Failed;
        }
    }
    return pk::CDownloadResult(name, requested, *destination, code, 0);
}
