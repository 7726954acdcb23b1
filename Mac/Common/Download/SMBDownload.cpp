/*
 * Splits an "smb" URL into host, share and path, mounts the share with NetFS under a private
 * folder, copies one file out and takes the mount down again. create() settles all names before an
 * object exists; connect() has to succeed before download(), which builds its source path from the
 * mount point, the share name and the relative path. m_shareIsMounted carries the state from
 * connect() to disconnect() and decides whether an unmount must come before the folder is deleted.
 * The destructor runs the same clean-up, so a caller that returns early still gives up the mount.
 */
#include "Mac/Common/Download/SMBDownload.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Foundation/FileManager.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/NetFS/NetFS.h"

namespace {

#define SMB_LOG(level, ...) writeToLog(smbLogCategory, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// The platform's unmount option "without UI".
constexpr uint64_t kUnmountWithoutUI = 2;
// The unmount's completion comes from a global queue; it is not waited for without end.
constexpr std::chrono::seconds kUnmountWait(120);

struct Parts {
    std::string scheme;  // as written
    // Without user part and port; an IPv6 literal keeps its brackets.
    std::string host;
    std::vector<std::string> components;  // decoded, empty ones dropped
};

// The scheme, host and path components of a URL's text; none when it has no host or a component does not
// decode to a plain name.
std::optional<Parts> split(const std::string& text) {
    Parts parts;
    const size_t colon = text.find(':');
    if (colon == std::string::npos || text.compare(colon, 3, "://") != 0) return std::nullopt;
    parts.scheme = text.substr(0, colon);
    const size_t start = colon + 3;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string::npos) end = text.size();
    std::string authority = text.substr(start, end - start);
    // The last "@" ends the user part, so one inside a password does not cut the host short.
    // Nothing is lost by dropping it: the mount takes its credentials from the request, not from
    // the URL.
    if (const size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // A colon counts as the start of a port only after the closing bracket: "[::1]:445" becomes
    // "[::1]", while in "[::1]" the last colon lies before the bracket and stays.
    const size_t bracket = authority.rfind(']');
    if (const size_t port = authority.rfind(':');
        port != std::string::npos && (bracket == std::string::npos || port > bracket))
        authority.erase(port);
    if (authority.empty()) return std::nullopt;
    parts.host = std::move(authority);
    // Without a path there are no components, and create() refuses such a URL for want of a share.
    if (end == text.size() || text[end] != '/') return parts;
    size_t pathEnd = text.find_first_of("?#", end);
    if (pathEnd == std::string::npos) pathEnd = text.size();
    const std::string_view path = std::string_view(text).substr(end, pathEnd - end);
    size_t from = 0;
    // "from" ends one past the size, which stops the loop: "/a/b" (size 4) yields an empty piece,
    // "a" and "b", then from is 5. A trailing slash only adds one more empty piece, which is
    // skipped.
    while (from <= path.size()) {
        size_t slash = path.find('/', from);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view raw = path.substr(from, slash - from);
        from = slash + 1;
        if (raw.empty()) continue;
        // Decoding comes after the split, so an encoded slash stays inside its component, where
        // the check below finds it. That check gives its set an explicit length of 2, or the NUL
        // would end the literal and not be looked for.
        auto component = ns::percentDecoded(raw);
        // Only names of the share's own files: never one that climbs out or splits once decoded.
        if (!component || *component == "." || *component == ".." ||
            component->find_first_of(std::string_view("/\0", 2)) != std::string::npos)
            return std::nullopt;
        if (!component->empty()) parts.components.push_back(std::move(*component));
    }
    return parts;
}

std::string describe(const ns::ErrorPtr& error) { return error ? error->description() : std::string("unknown error"); }

// The -1 keeps a failure without an error object from reading as 0, which callers take for
// success.
int32_t numberOf(const ns::ErrorPtr& error) { return error ? static_cast<int32_t>(error->code()) : -1; }

}  // namespace

std::unique_ptr<SMBDownload> SMBDownload::create(std::shared_ptr<DownloadFileRequest> request, SMBMountWait wait) {
    if (!request || !request->url) return nullptr;
    const auto parts = split(request->url->absoluteString());
    if (!parts || parts->scheme != "smb" || parts->components.empty()) return nullptr;
    const auto shareURL = ns::URL::URLWithString(parts->scheme + "://" + parts->host + "/" + parts->components.front());
    if (!shareURL) return nullptr;
    // Made only now: its release cleans up, which a download that never was has no business doing.
    std::unique_ptr<SMBDownload> download(new SMBDownload(std::move(request), wait));
    download->m_shareName = parts->components.front();
    download->m_shareURL = *shareURL;
    // Starts at 1 because component 0 is the share itself.
    for (size_t i = 1; i < parts->components.size(); ++i) {
        if (i > 1) download->m_relDownloadPath += '/';
        download->m_relDownloadPath += parts->components[i];
    }
    return download;
}

// The initialisers read m_request and m_mountPoint, not the moved-from parameter, so the class
// must keep declaring those members ahead of the ones built from them. The request must not be
// null, which create() has checked.
SMBDownload::SMBDownload(std::shared_ptr<DownloadFileRequest> request, SMBMountWait wait)
    : m_request(std::move(request)),
      m_mountPoint(m_request->mountPoint),
      m_mountPointURL(ns::URL::fileURLWithPath(
          m_mountPoint.empty() || m_mountPoint.back() == '/' ? m_mountPoint : m_mountPoint + "/")),
      m_wait(wait) {}

SMBDownload::~SMBDownload() { disconnect(); }

// A failed mount leaves the new folder behind; disconnect() or the destructor deletes it.
int32_t SMBDownload::connect() {
    if (!createMountPoint()) return -1;
    const int32_t status = mountShare(m_request->username, m_request->password);
    m_shareIsMounted = status == 0;
    return status;
}

// May run more than once: after a success nothing is mounted and the folder is gone, so a second
// call does nothing. After a failed unmount the flag stays true and the next call, at the latest
// the destructor's, tries again.
void SMBDownload::disconnect() {
    if (m_shareIsMounted) {
        m_shareIsMounted = !unmountShare();
        // Deleting the folder now would descend into the share that is still mounted there.
        if (m_shareIsMounted) return;
    }
    deleteMountPoint();
}

// The local file name is read from the shared request at the time of the call, so a caller can set
// a temporary name beforehand. On failure the error's own code is passed on and the elapsed time
// is 0.
DownloadFileResult SMBDownload::download() {
    const std::string source = m_mountPoint + "/" + m_shareName + "/" + m_relDownloadPath;
    const std::string destination = m_request->destination + "/" + m_request->localFileName;
    const std::string file = source + " -> " + destination;
    ns::ErrorPtr error;
    if (!ns::FileManager::createDirectoryAtPath(m_request->destination, true, std::nullopt, &error)) {
        SMB_LOG(BXLogLevelError, "Failed to create destination: %@ - %@", m_request->destination, describe(error));
        return {file, numberOf(error), describe(error), 0};
    }
    // A steady clock, so that setting the system time during a long copy does not distort the
    // figure; 1,500,000,000 ns are reported as 1.5.
    const auto start = std::chrono::steady_clock::now();
    if (!ns::FileManager::copyItemAtPath(source, destination, &error))
        return {file, numberOf(error), describe(error), 0};
    const auto nanoseconds =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    return {file, 0, "Success", static_cast<double>(nanoseconds) / 1e9};
}

int32_t SMBDownload::mountShare(const qvstd::zeromemory_string& username, const qvstd::zeromemory_string& password) {
    SMB_LOG(BXLogLevelVerbose, "Mounting the share at %@", m_mountPoint);
    // No dialog may appear and no guest session may stand in for the given account, so refused
    // credentials come back as a status.
    const ns::Dictionary openOptions{{std::string(kNAUIOptionKey), ns::Value(std::string(kNAUIOptionNoUI))},
                                     {std::string(kNetFSUseGuestKey), ns::Value(false)}};
    // Read-only keeps the server's files from being changed through this mount, and "don't browse"
    // keeps the volume out of the user's sight. A soft mount lets requests to a dead server fail
    // instead of hanging.
    ns::Dictionary mountOptions{
        {std::string(kNetFSMountFlagsKey), ns::Value(int32_t{kNetFSMountFlagReadOnly | kNetFSMountFlagDontBrowse})},
        {std::string(kNetFSSoftMountKey), ns::Value(true)}};
    if (m_wait) mountOptions.emplace(std::string(kNetFSSoftMountWaitKey), ns::Value(*m_wait));
    // The share appears in a subfolder named after it, which is why download() and unmountShare()
    // append m_shareName to the mount point.
    const int32_t status =
        NetFSMountURLSync(m_shareURL, m_mountPointURL, std::string_view(username.data(), username.size()),
                          std::string_view(password.data(), password.size()), openOptions, mountOptions, nullptr);
    if (status != 0) SMB_LOG(BXLogLevelError, "Failed to mount %@ because: %d", m_shareURL.absoluteString(), status);
    return status;
}

// Turns the asynchronous unmount into a blocking call; true only when the completion arrived in
// time and carried no error.
bool SMBDownload::unmountShare() {
    const ns::URL share = ns::URL::fileURLWithPath(m_mountPoint + "/" + m_shareName);
    SMB_LOG(BXLogLevelVerbose, "Unmounting the share at %@", share.absoluteString());
    struct Outcome {
        std::mutex mutex;
        std::condition_variable arrived;
        bool done = false;
        ns::ErrorPtr error;
    };
    // Shared with the completion, which may still arrive after the wait has timed out and this
    // function has returned.
    const auto outcome = std::make_shared<Outcome>();
    ns::FileManager::unmountVolumeAtURL(share, kUnmountWithoutUI, [outcome](ns::ErrorPtr error) {
        std::lock_guard lock(outcome->mutex);
        outcome->error = std::move(error);
        outcome->done = true;
        outcome->arrived.notify_all();
    });
    std::unique_lock lock(outcome->mutex);
    // The predicate covers a completion that came before the wait began as well as spurious
    // wake-ups. The lock is held again afterwards, so the error can be read below.
    if (!outcome->arrived.wait_for(lock, kUnmountWait, [&] { return outcome->done; })) {
        SMB_LOG(BXLogLevelError, "Failed to unmount %@: %@", m_mountPointURL.absoluteString(),
                "no answer from the unmount");
        return false;
    }
    if (outcome->error) {
        SMB_LOG(BXLogLevelError, "Failed to unmount %@: %@", m_mountPointURL.absoluteString(),
                describe(outcome->error));
        return false;
    }
    return true;
}

bool SMBDownload::createMountPoint() {
    SMB_LOG(BXLogLevelVerbose, "Creating the mount point: %@", m_mountPoint);
    // Private to the agent: nobody else needs to list or write a share's folder.
    ns::ErrorPtr error;
    if (ns::FileManager::createDirectoryAtPath(m_mountPoint, true, mode_t{0700}, &error)) return true;
    if (error && error->code() == 17) {
        // Whatever is mounted under this name is taken down before the folder is used again. The
        // result is ignored: connect() goes on to the mount either way.
        unmountShare();
        return true;
    }
    SMB_LOG(BXLogLevelError, "Failed to create mount point %@: %@", m_mountPointURL.absoluteString(), describe(error));
    return false;
}

// Removes the folder with its contents, so it must run only once the share is unmounted. A missing
// folder is no error, and a failed removal is only logged.
void SMBDownload::deleteMountPoint() {
    if (!ns::FileManager::itemExistsAtPath(m_mountPoint)) return;
    SMB_LOG(BXLogLevelVerbose, "Deleting the mount point: %@", m_mountPoint);
    ns::ErrorPtr error;
    if (!ns::FileManager::removeItemAtPath(m_mountPoint, &error))
        SMB_LOG(BXLogLevelError, "Failed to delete the mount point %@: %@", m_mountPointURL.absoluteString(),
                describe(error));
}
