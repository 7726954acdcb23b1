// SMBDownload: one file copied out of an SMB share. The share named by an "smb" URL is mounted read-only in a
// folder of its own (the mount point), the file copied with the file manager, the share unmounted and the
// folder removed. DownloadFileRequest and DownloadFileResult are what passes between it, SMBDownloader and
// SMBFileDownloader. Logs in the category "smb"; the password reaches NetFS only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Common/PlatformKit/core/ZeroMemory.h"
#include "Frameworks/Foundation/Value.h"

inline constexpr std::string_view smbLogCategory = "smb";

struct DownloadFileRequest {
    std::optional<ns::URL> url;  // the file's "smb" URL
    std::string mountPoint;      // the folder the share is mounted in
    std::string destination;     // the folder the file is copied into
    std::string localFileName;   // the copy's name there
    qvstd::zeromemory_string username;
    qvstd::zeromemory_string password;
};

struct DownloadFileResult {
    // The source path, " -> " and the destination path; the request URL's text when nothing was transferred.
    std::string file;
    int32_t errorCode = 0;
    std::string errorMsg;
    double elapsed = 0;  // seconds spent copying
};

// How long one request to the server may wait without progress (NetFS's soft-mount wait); none: NetFS's own.
using SMBMountWait = std::optional<double>;

class SMBDownload {
public:
    // None when the URL is not exactly "smb" with a host and a share, or a path component is ".", "..", or
    // holds NUL or "/" once decoded. The request is shared, not copied.
    static std::unique_ptr<SMBDownload> create(std::shared_ptr<DownloadFileRequest> request, SMBMountWait wait = {});
    // Runs the clean-up of disconnect().
    ~SMBDownload();
    SMBDownload(const SMBDownload&) = delete;
    SMBDownload& operator=(const SMBDownload&) = delete;

    // Makes the mount point and mounts the share: 0, -1 when the mount point cannot be made, or NetFS's status.
    int32_t connect();
    // Copies the file from the share into the request's destination.
    DownloadFileResult download();
    // Unmounts the share (when this object mounted it) and removes the mount point (unless the unmount failed).
    void disconnect();

    const std::string& mountPoint() const { return m_mountPoint; }
    const ns::URL& mountPointURL() const { return m_mountPointURL; }
    const std::string& shareName() const { return m_shareName; }
    const ns::URL& shareURL() const { return m_shareURL; }
    const std::string& relDownloadPath() const { return m_relDownloadPath; }
    bool shareIsMounted() const { return m_shareIsMounted; }

private:
    SMBDownload(std::shared_ptr<DownloadFileRequest> request, SMBMountWait wait);

    int32_t mountShare(const qvstd::zeromemory_string& username, const qvstd::zeromemory_string& password);
    bool unmountShare();
    bool createMountPoint();
    void deleteMountPoint();

    std::shared_ptr<DownloadFileRequest> m_request;
    std::string m_mountPoint;
    ns::URL m_mountPointURL;
    std::string m_shareName;
    ns::URL m_shareURL;
    std::string m_relDownloadPath;
    bool m_shareIsMounted = false;
    SMBMountWait m_wait;
};
