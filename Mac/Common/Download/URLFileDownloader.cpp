/*
 * Fetches a file over the web into a temporary file, moves it to its destination and then checks
 * its digest. Each step can end the download with its own code, and exceptions are turned into
 * codes as well, so the caller gets a result either way. Two variables tie the steps together: the
 * temporary path, and whether the file has left it, which decides the clean-up at the end.
 */
#include "Mac/Common/Download/URLFileDownloader.h"

#include <exception>

#include "Common/AgentKit/download/DownloadException.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/web/WebRequest.h"
#include "Frameworks/Foundation/FileManager.h"
#include "Frameworks/Foundation/URLLoading.h"
#include "Mac/Common/Web/WebRequestWithCredentials.h"

namespace {

#define DL_LOG(level, ...) writeToLog(BXLogCategoryDownload, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// The code of a failed move into place; only the platform's Cocoa numbers are told apart.
uint32_t codeOfMoveError(const ns::ErrorPtr& error) {
    // Error numbers mean something only within their domain; the same number from another domain
    // must not be read as a Cocoa one.
    if (!error || error->domain() != ns::NSCocoaErrorDomain) return downloadcode::Failed;
    switch (error->code()) {
        case ns::NSFileNoSuchFileError:
            return downloadcode::NotFound;
        case ns::NSFileReadNoPermissionError:
        case ns::NSFileWriteNoPermissionError:
            return downloadcode::AccessDenied;
        case ns::NSFileWriteInvalidFileNameError:
            return downloadcode::InvalidFileName;
        default:
            return downloadcode::Failed;
    }
}

std::string describe(const ns::ErrorPtr& error) { return error ? error->description() : std::string("unknown error"); }

}  // namespace

pk::CDownloadResult URLFileDownloader::download() {
    const std::string urlText = downloadUrlText();
    const std::string name = localFileName().value_or("");
    const std::optional<std::string> destination = destinationPath();
    if (!destination) {
        DL_LOG(BXLogLevelError, "Invalid download location");
        return pk::CDownloadResult(name, pk::CUrl(urlText), "", downloadcode::Failed, 0);
    }

    // Starts as a failure; Success is set in one place only, after the digest has matched.
    uint32_t code = downloadcode::Failed;
    // The service's file until it is in place: removed on every way that leaves it elsewhere.
    std::string temporary;
    bool placed = false;
    try {
        pk::web::CWebRequest request(pk::web::HTTPVerb::GET, pk::CUrl(urlText));
        std::optional<ns::NSURLCredential> credential;
        // Both parts are needed: with a user name alone or a password alone the request goes out
        // without a credential.
        if (!username().empty() && !password().empty()) {
            // Kept in memory for this one call only.
            credential.emplace(std::string(username().begin(), username().end()),
                               std::string(password().begin(), password().end()));
        }
        temporary = WebRequestWithCredentials::downloadFile(request, credential, 0);
        // The order of the tests matters. An existing file is removed only once new data has
        // arrived, so a failed fetch leaves the earlier file alone, and it has to be gone before
        // the move, which does not overwrite.
        ns::ErrorPtr error;
        if (temporary.empty()) {
            code = downloadcode::NoData;
            DL_LOG(BXLogLevelError, "No data returned");
        } else if (ns::FileManager::itemExistsAtPath(*destination) &&
                   !ns::FileManager::removeItemAtPath(*destination, &error)) {
            code = downloadcode::Failed;
            DL_LOG(BXLogLevelError, "Error replacing existing file at '%@': %@", *destination, describe(error));
        } else if (!ns::FileManager::moveItemAtPath(temporary, *destination, &error)) {
            code = codeOfMoveError(error);
            DL_LOG(BXLogLevelError, "Error saving downloaded file as '%@': %@", *destination, describe(error));
        } else {
            // Set before the digest check, because the file has already left the temporary path
            // whatever the check brings, even an exception.
            placed = true;
            try {
                if (VerifyFileDigest()) {
                    code = downloadcode::Success;
                } else {
                    code = downloadcode::DigestMismatch;
                    DL_LOG(BXLogLevelError, "Digest validation failed");
                }
            } catch (...) {
                // An unchecked file never stays where a caller looks for a checked one.
                ns::FileManager::removeItemAtPath(*destination, nullptr);
                // Passed on to the handlers below, which choose the code and write the log line as
                // for a failed fetch.
                throw;
            }
        }
    } catch (const pk::CRestHttpUnauthorizedException&) {
        // The first matching handler wins, so the specific exceptions have to stay ahead of
        // pk::CException and std::exception; a general one placed earlier would flatten their
        // codes to Failed.
        code = downloadcode::AccessDenied;
        DL_LOG(BXLogLevelError, "Authorization exception");
    } catch (const pk::CRestHttpTooManyRequestsException& e) {
        code = downloadcode::TooManyRequests;
        DL_LOG(BXLogLevelError, "Too many requests (retry later): %s", e.GetErrorMessage());
    } catch (const pk::CTimeoutException& e) {
        code = downloadcode::TimedOut;
        DL_LOG(BXLogLevelError, "Download timeout: %s", e.GetErrorMessage());
    } catch (const ak::download::CDownloadException& e) {
        // The exception brings its own code, which goes into the result unchanged.
        code = static_cast<uint32_t>(e.GetErrorCode());
        DL_LOG(BXLogLevelError, "Download exception: %s", e.GetErrorMessage());
    } catch (const pk::CException& e) {
        code = downloadcode::Failed;
        DL_LOG(BXLogLevelError, "Download exception: %s", e.GetErrorMessage());
    } catch (const std::exception& e) {
        code = downloadcode::Failed;
        DL_LOG(BXLogLevelError, "Download exception: %s", std::string(e.what()));
    } catch (...) {
        code = downloadcode::Failed;
        DL_LOG(BXLogLevelError, "Download exception");
    }
    // Reached after the handlers too, so a file that was fetched but could not be put in place is
    // removed here. A failure to remove it does not alter the result.
    if (!placed && !temporary.empty()) ns::FileManager::removeItemAtPath(temporary, nullptr);

    // Comes in addition to the specific line above and ties the code to the file name and the
    // redacted URL.
    if (code != downloadcode::Success) {
        DL_LOG(BXLogLevelError, "Unable to download file '%@' from '%@', due to an error (0x%08x)", name,
               ns::redactedURLText(urlText), code);
    }
    return pk::CDownloadResult(name, pk::CUrl(urlText), *destination, code, 0);
}
