// FileDownloader: one request turned into plain properties, the default result of a downloader that does
// not download, and the check of the stored file against the request's digest. The platform downloaders
// derive from it; an object serves one request on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/ZeroMemory.h"
#include "Common/PlatformKit/net/DownloadRequest.h"
#include "Frameworks/Foundation/Value.h"

class FileDownloader {
public:
    // initWithRequest: keeps no reference to the request.
    explicit FileDownloader(const pk::CDownloadRequest& request);
    virtual ~FileDownloader();
    FileDownloader(const FileDownloader&) = delete;
    FileDownloader& operator=(const FileDownloader&) = delete;

    // The base downloads nothing: 0x80004005 with the location as the file.
    virtual pk::CDownloadResult download();

    // True when the destination file matches the expected digest or no digest was supplied; false after a
    // mismatch, which removes the file. Throws what hashing the file throws (an unopenable file, an algorithm
    // outside 0 to 3, a read error).
    bool VerifyFileDigest();

    // Absent when the request's URL is not a platform URL.
    const std::optional<ns::URL>& downloadUrl() const { return m_downloadUrl; }
    // Empty when the request has no digest.
    const std::vector<uint8_t>& expectedDigest() const { return m_expectedDigest; }
    int32_t algorithm() const { return m_algorithm; }
    // Absent when the request's text is not UTF-8.
    const std::optional<std::string>& downloadLocation() const { return m_downloadLocation; }
    const std::optional<std::string>& localFileName() const { return m_localFileName; }
    const qvstd::zeromemory_string& username() const { return m_username; }
    const qvstd::zeromemory_string& password() const { return m_password; }

protected:
    // The location joined with the file name; none when either is absent or empty, or the name is not a plain
    // name (a file is only ever written inside its location).
    std::optional<std::string> destinationPath() const;
    // The URL's absolute text ("" without a URL).
    std::string downloadUrlText() const;

private:
    std::optional<ns::URL> m_downloadUrl;
    std::vector<uint8_t> m_expectedDigest;
    int32_t m_algorithm = 0;
    std::optional<std::string> m_downloadLocation;
    std::optional<std::string> m_localFileName;
    qvstd::zeromemory_string m_username;
    qvstd::zeromemory_string m_password;
};

namespace downloadcode {
inline constexpr uint32_t Success = 0;
inline constexpr uint32_t Failed = 0x80004005u;
inline constexpr uint32_t DigestMismatch = 0xE1640003u;
inline constexpr uint32_t AccessDenied = 0xC0000022u;
inline constexpr uint32_t NoData = 0x8000FFFFu;
inline constexpr uint32_t NotFound = 0x00000002u;
inline constexpr uint32_t InvalidFileName = 0x8011040Au;
inline constexpr uint32_t TooManyRequests = 0x8DEAD01Eu;
inline constexpr uint32_t TimedOut = 0x000005B4u;
}  // namespace downloadcode
