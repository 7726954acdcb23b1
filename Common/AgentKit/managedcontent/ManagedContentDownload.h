// How managed content reaches the cache: the transport that fetches one content file from an HTTP(S) server
// or from blob storage (after asking its source for a signed blob URL), and three settings of the cache.
// Failures come back as error results, never as exceptions. The platform's transport is made by
// CreateDefault, which the platform binding defines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/web/WebRequest.h"
#include "Common/PlatformKit/web/WebResponse.h"

namespace ak::ManagedContent {

namespace downloaderror {
inline constexpr uint32_t Failed = 0x80004005;
inline constexpr uint32_t Unexpected = 0x8000FFFF;
inline constexpr uint32_t AccessDenied = 0xC0000022;
}  // namespace downloaderror

class CManagedContentDownloadError {
public:
    CManagedContentDownloadError(uint32_t code, std::string message) : code(code), message(std::move(message)) {}
    uint32_t code;
    std::string message;
};

// Exactly one of error and result is present.
template <typename T>
class CManagedContentDownloadResultT {
public:
    static CManagedContentDownloadResultT FromError(uint32_t code, std::string message) {
        CManagedContentDownloadResultT out;
        out.error = CManagedContentDownloadError(code, std::move(message));
        return out;
    }
    static CManagedContentDownloadResultT FromResult(T value) {
        CManagedContentDownloadResultT out;
        out.result = std::move(value);
        return out;
    }

    qvstd::optional<CManagedContentDownloadError> error;
    qvstd::optional<T> result;

private:
    CManagedContentDownloadResultT() = default;
};

class CAzureBlobResponse {
public:
    uint16_t statusCode = 0;            // 200 or 304
    qvstd::optional<std::string> eTag;  // with 200 only, when the answer had one
};

using HttpContentDownloadResult = CManagedContentDownloadResultT<pk::web::CWebResponse>;
using AzureBlobContentDownloadResult = CManagedContentDownloadResultT<CAzureBlobResponse>;

class CManagedContentException : public pk::CException {
public:
    using pk::CException::CException;
};

class CContentDownloadFailedException : public CManagedContentException {
public:
    using CManagedContentException::CManagedContentException;
};

// A URL scheme other than https, or a source type without a transport: always 0xA00025C3.
class CUnsupportedContentProtocolException : public CManagedContentException {
public:
    static constexpr uint32_t kErrorCode = 0xA00025C3;
    CUnsupportedContentProtocolException(pk::details::CExceptionText message, const char* function, const char* file,
                                         int32_t line)
        : CManagedContentException(static_cast<int32_t>(kErrorCode), std::move(message), function, file, line) {}
};

// Content the manager does not know; the request answers "not found".
class CUnknownManagedContentException : public CManagedContentException {
public:
    using CManagedContentException::CManagedContentException;
};

class CManagedContentDownloadImpl {
public:
    virtual ~CManagedContentDownloadImpl() = default;

    // The file at the URL, every given header sent, moved over `targetPath` for any answer but 401 (the
    // caller judges the status). Blocks until the answer.
    virtual HttpContentDownloadResult DownloadContentFileFromHTTPServer(const pk::CUrl& url,
                                                                        const pk::web::HttpHeaders& headers,
                                                                        const std::string& targetPath) = 0;
    // Asks the source (a POST with its headers) for the blob's signed URL, then fetches the blob, with
    // "If-None-Match" when a tag is given: {200, its tag} with the file moved over `targetPath`, or {304}.
    // The source's headers never reach blob storage.
    virtual AzureBlobContentDownloadResult DownloadContentFileFromAzureBlobStorage(
        const pk::CUrl& sourceUrl, const pk::web::HttpHeaders& headers, const qvstd::optional<std::string>& eTag,
        const std::string& targetPath) = 0;
    virtual bool ShouldTraceCacheAccess() const = 0;
    // 100 ns ticks.
    virtual int64_t GetCacheRequestTimeout() const = 0;
    // Empty: the cache lies in its default folder.
    virtual qvstd::optional<std::string> GetCustomCacheFolderPath() const;

    // The platform's transport (defined by the platform binding).
    static std::unique_ptr<CManagedContentDownloadImpl> CreateDefault();
};

}  // namespace ak::ManagedContent
