/*
 * Takes the fields of a request or a result by value and moves them into place, and tests file
 * names for the downloaders.
 */
#include "Common/PlatformKit/net/DownloadRequest.h"

namespace pk {

CDownloadRequest::CDownloadRequest(std::string filename, CUrl downloadUrl, std::string downloadLocation,
                                   qvstd::optional<pk::crypto::CDigest> digest, qvstd::zeromemory_string username,
                                   qvstd::zeromemory_string password)
    : filename(std::move(filename)),
      downloadUrl(std::move(downloadUrl)),
      downloadLocation(std::move(downloadLocation)),
      digest(std::move(digest)),
      username(std::move(username)),
      password(std::move(password)) {}

CDownloadResult::CDownloadResult(std::string requestedFilename, CUrl requestedDownloadUrl, std::string downloadedFile,
                                 uint32_t errorCode, uint64_t downloadSourceIndex)
    : requestedFilename(std::move(requestedFilename)),
      requestedDownloadUrl(std::move(requestedDownloadUrl)),
      downloadedFile(std::move(downloadedFile)),
      errorCode(errorCode),
      downloadSourceIndex(downloadSourceIndex) {}

bool IsPlainFileName(const std::string& name) {
    // The set is given its length, 3, since a literal read as a C string would end at the NUL.
    // "a\0b" is thus refused like "a/b", while "..a" passes because the dots count only as a whole
    // name.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

}  // namespace pk
