#pragma once
// Uploads one local file with an HTTP PUT through libcurl, with the caller's request headers.

#include <string>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"

namespace pk::curl {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An upload that did not complete, with the HTTP status it got (0: none, the transfer itself failed), so
// that a caller can tell a refusal from a failure that a later attempt may mend.
class CUploadFailedException : public CRestHttpException {
public:
    CUploadFailedException(details::CExceptionText message, long httpStatus, const char* function, const char* file,
                           int32_t line)
        : CRestHttpException(std::move(message), function, file, line), m_httpStatus(httpStatus) {}
    long GetHttpStatus() const { return m_httpStatus; }

private:
    long m_httpStatus;
};

class CCurlFileUploader {
public:
    // libcurl's result of one transfer (0: completed with a 2xx status). Throws CArgumentException "Invalid
    // request header field '%s'" for a name that is not a token or a field with a control character; CInvalidOperationException
    // when the file or the handle cannot be had, CUploadFailedException "UploadFile failed with status %ld" for
    // an HTTP(S) status outside 200..299.
    static int UploadFileOnce(const std::string& url, const Headers& headers, const std::string& path);
    // One attempt per configured proxy plus one; throws CUploadFailedException "UploadFile error %d: %s"
    // (status 0) when no attempt completed.
    static void UploadFile(const std::string& url, const Headers& headers, const std::string& path);
};

}  // namespace pk::curl
