#pragma once
// The record of one file to download and of its outcome, shared by every download path.

#include <cstdint>
#include <string>

#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/ZeroMemory.h"
#include "Common/PlatformKit/crypto/Digest.h"

namespace pk {

class CDownloadRequest {
public:
    CDownloadRequest(std::string filename, CUrl downloadUrl, std::string downloadLocation,
                     qvstd::optional<pk::crypto::CDigest> digest, qvstd::zeromemory_string username,
                     qvstd::zeromemory_string password);

    // Name of the stored file inside downloadLocation; results are matched to requests by it.
    std::string filename;
    CUrl downloadUrl;
    // Folder that receives the file.
    std::string downloadLocation;
    // Empty: no digest check.
    qvstd::optional<pk::crypto::CDigest> digest;
    qvstd::zeromemory_string username;
    qvstd::zeromemory_string password;
};

class CDownloadResult {
public:
    CDownloadResult(std::string requestedFilename, CUrl requestedDownloadUrl, std::string downloadedFile,
                    uint32_t errorCode, uint64_t downloadSourceIndex);

    std::string requestedFilename;
    CUrl requestedDownloadUrl;
    // Full path of the stored file (on failure, the in-process downloaders still give the path they meant).
    std::string downloadedFile;
    // 0 on success.
    uint32_t errorCode;
    uint64_t downloadSourceIndex;
};

// Whether a request's file name stays inside its destination folder: not empty, no "/", "\\" or NUL, not "."
// or "..". Every downloader refuses any other name before it requests anything.
bool IsPlainFileName(const std::string& name);

}  // namespace pk
