#pragma once
// Downloads one request through libcurl into a private temporary file beside "<folder>/<file name>"
// (ns::AtomicFile), checks the HTTP status and the digest, and only then moves the file onto the target.
// Transfer, status and digest failures are result codes; set-up failures throw.
//
// Only http, https, smb and smbs URLs are fetched (a "file" URL is fetched as smb), with no redirects, and
// the file name must be a plain name inside the destination folder.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/crypto/Digest.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Common/PlatformKit/net/DownloadFile.h"
#include "Common/PlatformKit/net/DownloadRequest.h"

namespace pk {

namespace downloadresult {
inline constexpr uint32_t Success = 0;
inline constexpr uint32_t Failed = 0x80004005u;
inline constexpr uint32_t DigestMismatch = 0xE1640003u;
}  // namespace downloadresult

class CCurlFileDownloader {
public:
    // Throws CArgumentException for a file name that is not a plain name, the folder's creation failure,
    // CInvalidOperationException "Failed to create output file '%s'" or "Failed to create download handle".
    explicit CCurlFileDownloader(const CDownloadRequest& request);
    ~CCurlFileDownloader();
    CCurlFileDownloader(const CCurlFileDownloader&) = delete;
    CCurlFileDownloader& operator=(const CCurlFileDownloader&) = delete;

    // One transfer per downloader.
    CDownloadResult Download();
    // Asked at every transfer callback (also while no byte arrives); true ends the transfer as failed and
    // leaves no file. Set before Download.
    void SetAbortCheck(std::function<bool()> shouldAbort);

    // True only when the file's digest has the expected length and bytes.
    static bool VerifyFileDigest(const std::string& path, const std::vector<uint8_t>& expected,
                                 crypto::SignatureHashAlgorithm algorithm);

    // The write callback's body: false when the bytes could not be stored.
    bool WriteStream(const char* data, size_t length);

private:
    void* m_handle = nullptr;
    std::string m_url;
    qvstd::optional<pk::crypto::CDigest> m_digest;
    CDownloadFile m_file;
    std::function<bool()> m_shouldAbort;
};

}  // namespace pk
