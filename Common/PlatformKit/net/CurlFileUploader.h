#pragma once
// Uploads one local file with an HTTP PUT through libcurl, with the caller's request headers.

#include <string>
#include <utility>
#include <vector>

namespace pk::curl {

using Headers = std::vector<std::pair<std::string, std::string>>;

class CCurlFileUploader {
public:
    // libcurl's result of one transfer (0: completed with a 2xx status). Throws CArgumentException "Invalid
    // request header field '%s'" for a name that is not a token or a field with a control character; CInvalidOperationException
    // when the file or the handle cannot be had, CRestHttpException "UploadFile failed with status %ld" for
    // an HTTP(S) status outside 200..299.
    static int UploadFileOnce(const std::string& url, const Headers& headers, const std::string& path);
    // One attempt per configured proxy plus one; throws CRestHttpException "UploadFile error %d: %s" when
    // no attempt completed.
    static void UploadFile(const std::string& url, const Headers& headers, const std::string& path);
};

}  // namespace pk::curl
