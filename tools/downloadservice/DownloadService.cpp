/*
 * Serves batches of downloads over XPC. The delegate gives each connection its own service object,
 * and all of them share one registry of running batches, so a cancellation on one connection
 * reaches a batch started on another. A batch is decoded and registered, then worked through in
 * order on a global queue; each request tries the digest-named cache first, then curl, and a
 * successful download is copied into the cache. Copies in either direction go through a temporary
 * file, so a half-written file does not appear under its final name. Cleaning goes by modification
 * time, which a cache hit renews.
 */
#include "tools/downloadservice/DownloadService.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/io/Directory.h"
#include "Common/PlatformKit/io/Path.h"
#include "Common/PlatformKit/net/CurlFileDownloader.h"
#include "Common/PlatformKit/net/DownloadFile.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/URLLoading.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "Mac/Common/IPC/IPCService.h"

namespace downloadservice {

namespace {

// A macro, so that the file, line and function logged are those of the caller.
#define DS_LOG(level, ...) writeToLog(BXLogCategoryDownload, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

std::string ErrnoText(int err) { return std::strerror(err); }

// Lower-case hex of the digest's bytes: the cache file's name.
std::string CacheName(const pk::crypto::CDigest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    name.reserve(digest.value.size() * 2);
    for (uint8_t byte : digest.value) {
        // High half first, so the byte 0x3f gives "3f". The algorithm is not part of the name; a
        // copy out of the cache is checked under the algorithm of the request.
        name += kHex[byte >> 4];
        name += kHex[byte & 0xf];
    }
    return name;
}

// Copies an open file into a private temporary beside `target` and checks it against the digest before it
// takes the target's place; false (nothing at the target) otherwise.
bool CopyChecked(int from, const std::string& target, const qvstd::optional<pk::crypto::CDigest>& digest) {
    pk::CDownloadFile out;
    if (!out.Create(target)) return false;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        // A signal interrupted the read before any data came; nothing is lost by trying again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        // A read may return less than the buffer holds, so only the n bytes received are written.
        if (!out.Write(buffer.data(), static_cast<size_t>(n))) return false;
    }
    // Closed before the check, which reads the file again by its path and must see all of it. A
    // write error may also surface only here.
    if (!out.Close()) return false;
    // Without a digest the copy is taken as it is; KeepInCache relies on that.
    if (digest && !pk::CCurlFileDownloader::VerifyFileDigest(out.GetTempPath(), digest->value, digest->algorithm))
        return false;
    out.MoveTempToRealFile();
    return true;
}

int OpenRegularFile(const std::string& path) {
    // A link as the last part of the path makes the open fail. The caller owns the descriptor and
    // closes it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st {};
    // The type is asked of the open descriptor and not of the path, so what was checked is what
    // gets read, even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The cached copy of the digest's file put at the request's target; false when there is none that matches.
bool CopyFromCache(const std::string& cached, const pk::CDownloadRequest& request, const std::string& target) {
    const int fd = OpenRegularFile(cached);
    if (fd < 0) return false;
    bool copied = false;
    // An exception counts as a miss: it must not skip the close below, and the caller can still
    // download the file.
    try {
        // On a hit the downloader does not run, so the destination folder has to be made here.
        pk::io::CDirectory::Create(request.downloadLocation);
        // The digest is checked on the way out, so a damaged cache file is treated as a miss. The
        // download that follows then stores a new copy under the same name.
        copied = CopyChecked(fd, target, request.digest);
    } catch (const std::exception& e) {
        DS_LOG(BXLogLevelError, "Unable to copy '%s' from the cache: %s", request.filename, e.what());
    }
    // A use keeps the file from expiring.
    if (copied) ::futimens(fd, nullptr);
    ::close(fd);
    return copied;
}

// Failures here are only logged, since the requested file is already in place and the download
// counts as successful.
void KeepInCache(const std::string& file, const std::string& cached) {
    const int fd = OpenRegularFile(file);
    if (fd < 0) return;
    try {
        // No digest is passed: CopyFromCache checks the copy against the request each time it is
        // used.
        if (!CopyChecked(fd, cached, qvstd::optional<pk::crypto::CDigest>()))
            DS_LOG(BXLogLevelWarning, "Unable to keep '%s' in the cache.", pk::io::CPath::GetFileName(file));
    } catch (const std::exception& e) {
        DS_LOG(BXLogLevelWarning, "Unable to keep '%s' in the cache: %s", pk::io::CPath::GetFileName(file), e.what());
    }
    ::close(fd);
}

pk::CDownloadResult DownloadOne(const pk::CDownloadRequest& request, const std::optional<std::string>& cache,
                                const std::atomic<bool>& cancelled) {
    // A name that is not plain could lead out of the download folder, so no target path is built
    // from it and the cache is left alone. The request still goes to the downloader, which gives
    // the result.
    const bool plain = pk::IsPlainFileName(request.filename);
    const std::string target = plain ? pk::io::CPath::Combine(request.downloadLocation, request.filename) : "";
    // The cache file is named by the digest, so a request without one, or with an empty one, can
    // neither be found nor kept.
    const bool cacheable = plain && cache && request.digest && !request.digest->value.empty();
    const std::string cached = cacheable ? pk::io::CPath::Combine(*cache, CacheName(*request.digest)) : "";
    if (cacheable && CopyFromCache(cached, request, target)) {
        DS_LOG(BXLogLevelInfo, "Copied '%s' from the download cache.", request.filename);
        return {request.filename, request.downloadUrl, target, pk::downloadresult::Success, 0};
    }
    try {
        pk::CCurlFileDownloader downloader(request);
        // Lets a cancellation stop a transfer in progress. The flag is captured by reference, so
        // it must outlive the downloader; the queued work of the batch holds it.
        downloader.SetAbortCheck([&cancelled] { return cancelled.load(); });
        pk::CDownloadResult result = downloader.Download();
        // Only a failure is turned into a cancellation. A file that was complete when the flag was
        // set is still reported as a success.
        if (result.errorCode != pk::downloadresult::Success && cancelled.load()) {
            result.errorCode = kCancelledCode;
            result.downloadedFile.clear();
        }
        if (result.errorCode == pk::downloadresult::Success && cacheable) KeepInCache(result.downloadedFile, cached);
        return result;
    } catch (const std::exception& e) {
        DS_LOG(BXLogLevelError, "Unable to download '%s' from '%s': %s", request.filename,
               ns::redactedURLText(request.downloadUrl.ToString()), e.what());
        // An exception becomes the result of this one request, so the rest of the batch goes on.
        return {request.filename, request.downloadUrl, target, pk::downloadresult::Failed, 0};
    }
}

// The codes used here are 1 for an unreadable request, kUnknownRequestCode (2) for an id that runs
// no batch and 3 for a refused cache folder.
ns::ErrorPtr ServiceError(int64_t code, const std::string& text) { return ns::Error::make(kErrorDomain, code, text); }

}  // namespace

// ---- Batches ----

Batches::Flag Batches::begin(const std::string& requestId) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    // Clients choose the ids, so two batches may run under the same one. The multimap keeps both,
    // and the returned flag tells them apart.
    running_.emplace(requestId, flag);
    return flag;
}

void Batches::end(const std::string& requestId, const Flag& flag) {
    std::lock_guard lock(mutex_);
    const auto [first, last] = running_.equal_range(requestId);
    for (auto it = first; it != last; ++it) {
        // Compares the pointers and not their values. If two batches run as "a" and the first
        // ends, only its entry goes and the second can still be cancelled.
        if (it->second == flag) {
            running_.erase(it);
            return;
        }
    }
}

bool Batches::cancel(const std::string& requestId) {
    std::lock_guard lock(mutex_);
    const auto [first, last] = running_.equal_range(requestId);
    if (first == last) return false;
    // Sets the flag of every batch with this id but leaves the entries for end to remove, so a
    // second cancellation before then also returns true.
    for (auto it = first; it != last; ++it) it->second->store(true);
    return true;
}

// ---- the cache folder ----

std::optional<std::string> PrepareCacheDirectory(const std::optional<std::string>& path) {
    if (!path || path->empty() || path->front() != '/') {
        DS_LOG(BXLogLevelError, "The download cache folder '%s' is not an absolute path.", path.value_or(""));
        return std::nullopt;
    }
    try {
        // Only the parents are made this way; the cache folder itself is made below, with its
        // private mode from the start.
        pk::io::CDirectory::Create(pk::io::CPath::GetDirectoryName(*path));
    } catch (const std::exception& e) {
        DS_LOG(BXLogLevelError, "Unable to make the folder of the download cache '%s': %s", *path, e.what());
        return std::nullopt;
    }
    // Something already there is no error yet; the next check decides whether it can be used.
    if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) {
        DS_LOG(BXLogLevelError, "Unable to make the download cache '%s': %s", *path, ErrnoText(errno));
        return std::nullopt;
    }
    struct stat st {};
    // lstat looks at the entry itself, so a link is refused even when it points to a proper
    // folder.
    if (::lstat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
        DS_LOG(BXLogLevelError, "The download cache '%s' is refused: not a folder of this user.", *path);
        return std::nullopt;
    }
    // The mask includes the set-id and sticky bits, so 0755 and 01700 are both reset to 0700. This
    // comes after the owner check, so another user's folder is not changed.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path->c_str(), 0700) != 0) {
        DS_LOG(BXLogLevelError, "Unable to make the download cache '%s' private: %s", *path, ErrnoText(errno));
        return std::nullopt;
    }
    return path;
}

size_t RemoveExpiredFiles(const std::string& folder, std::chrono::system_clock::time_point now,
                          std::chrono::seconds lifetime) {
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0) return 0;
    // On success the stream owns the descriptor and closedir closes it; it is closed by hand only
    // when this fails.
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return 0;
    }
    const auto limit = std::chrono::system_clock::to_time_t(now - lifetime);
    // Names are collected first and removed after the walk, because removing entries during
    // readdir can affect what it still returns.
    std::vector<std::string> expired;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        // Looked up relative to the open folder, so the walk stays in it even if its path is
        // renamed meanwhile.
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        // Strictly older than the limit. With now at 1000000 and a lifetime of 604800 seconds the
        // limit is 395200: a file from 395199 goes, one from 395200 stays.
        if (st.st_mtim.tv_sec < limit) expired.emplace_back(entry->d_name);
    }
    size_t removed = 0;
    for (const std::string& name : expired)
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) ++removed;
    ::closedir(dir);
    return removed;
}

// ---- DownloadService ----

DownloadService::DownloadService(std::shared_ptr<Batches> batches, std::string controlServiceName)
    : batches_(std::move(batches)), controlServiceName_(std::move(controlServiceName)) {}

void DownloadService::download(ns::Value requests, DownloadSettingsSourceType source, std::string requestId,
                               DownloadSettings settings, bool useDownloadCache, DownloadServiceDownloadReply reply) {
    std::vector<pk::CDownloadRequest> batch;
    // A value that is no array leaves the batch empty, and the reply is then an empty list without
    // an error.
    if (const ns::Array* items = requests.array()) {
        batch.reserve(items->size());
        for (const ns::Value& item : *items) {
            const std::optional<DownloadRequest> request = DownloadRequest::decode(item);
            // One unreadable request refuses the whole batch. The batch is not registered yet, so
            // there is nothing to end.
            if (!request) return reply(ns::Value(), ServiceError(1, "A download request could not be read."));
            batch.push_back(request->xplatRequest());
        }
    }
    DS_LOG(BXLogLevelInfo, "Download %s: %u files from source type %u%s.", requestId,
           static_cast<unsigned>(batch.size()), static_cast<unsigned>(source), useDownloadCache ? " (cache)" : "");
    // Registered before the work is queued, so a cancellation that arrives before the first
    // download starts still finds the batch.
    const Batches::Flag cancelled = batches_->begin(requestId);
    // The work leaves the connection's queue, so this connection's next message is not held behind it.
    dispatch::Queue::global()->async([batches = batches_, cancelled, requestId = std::move(requestId),
                                      batch = std::move(batch), settings = std::move(settings), useDownloadCache,
                                      reply = std::move(reply)] {
        // Prepared once for the batch. A refused folder does not fail the downloads; they run
        // without a cache.
        const std::optional<std::string> cache =
            useDownloadCache ? PrepareCacheDirectory(settings.cacheDirectory) : std::nullopt;
        ns::Array results;
        results.reserve(batch.size());
        for (const pk::CDownloadRequest& request : batch) {
            // After a cancellation the remaining requests are not started but still get a result
            // each, so the results match the requests by position.
            pk::CDownloadResult result =
                cancelled->load() ? pk::CDownloadResult(request.filename, request.downloadUrl, "", kCancelledCode, 0)
                                  : DownloadOne(request, cache, *cancelled);
            std::optional<DownloadResult> converted = DownloadResult::initWithXplatResult(result);
            // A result that does not convert is tried again without its file path. If that fails
            // too, an empty value holds its place in the list.
            if (!converted) {
                result.downloadedFile.clear();
                converted = DownloadResult::initWithXplatResult(result);
            }
            results.push_back(converted ? converted->encode() : ns::Value());
        }
        // Ended before the reply, so a client that has its answer and then cancels this id is told
        // that no such batch runs.
        batches->end(requestId, cancelled);
        DS_LOG(BXLogLevelInfo, "Download %s done%s.", requestId, cancelled->load() ? " (cancelled)" : "");
        // A cancelled batch also replies without an error; the codes of the single results tell
        // what was cancelled.
        reply(ns::Value(std::move(results)), nullptr);
    });
}

void DownloadService::cancelDownload(std::string requestId, DownloadServiceErrorReply reply) {
    // This only sets flags and does not wait. The batch still sends its own reply once it has
    // wound down.
    if (batches_->cancel(requestId)) {
        DS_LOG(BXLogLevelInfo, "Download %s cancelled.", requestId);
        return reply(nullptr);
    }
    reply(ServiceError(kUnknownRequestCode, "No download with request id " + requestId + "."));
}

void DownloadService::updateMulticastSettings(DownloadServiceErrorReply reply) {
    // Answered first because the settings read below are only logged: the caller neither waits for
    // the agent nor learns of a failure to reach it.
    reply(nullptr);
    auto connection = AgentXPCConnection::initWithMachServiceName<AgentCtlProtocol>(
        AgentXPCConnection::privilegedConnection, controlServiceName_, AgentCtlProtocolInterface());
    if (auto proxy = connection->vendedService<AgentCtlProtocol>()) {
        proxy->getPeerDownloadServiceSettings(
            [](std::optional<PeerDownloadServiceSettings> settings, bool, ns::ErrorPtr error) {
                if (error)
                    DS_LOG(BXLogLevelError, "Unable to read the peer download settings: %@", error);
                else if (settings)
                    DS_LOG(BXLogLevelInfo, "Peer download settings: %s", settings->description());
                else
                    DS_LOG(BXLogLevelInfo, "Peer download settings: none (peer downloading is off).");
            });
    }
    if (const ns::ErrorPtr error = connection->error())
        DS_LOG(BXLogLevelError, "Unable to reach the agent for the peer download settings: %@", error);
    connection->closeConnection();
}

void DownloadService::removeExpiredCacheFiles(DownloadSettings settings, DownloadServiceErrorReply reply) {
    // Cleaning never makes the cache: with peer downloads off the daemon removed it, and it stays away.
    struct stat st {};
    // Only a missing folder ends here. An unset or empty path, or another lstat error, goes on to
    // PrepareCacheDirectory, which would create a missing folder.
    if (settings.cacheDirectory && !settings.cacheDirectory->empty() &&
        ::lstat(settings.cacheDirectory->c_str(), &st) != 0 && errno == ENOENT) {
        DS_LOG(BXLogLevelInfo, "No download cache to clean.");
        return reply(nullptr);
    }
    const std::optional<std::string> cache = PrepareCacheDirectory(settings.cacheDirectory);
    if (!cache) return reply(ServiceError(3, "The download cache folder is refused."));
    const size_t removed = RemoveExpiredFiles(*cache, std::chrono::system_clock::now(), kCacheFileLifetime);
    DS_LOG(BXLogLevelInfo, "Removed %u expired files from the download cache.", static_cast<unsigned>(removed));
    reply(nullptr);
}

// ---- ServiceDelegate ----

ServiceDelegate::ServiceDelegate(std::string controlServiceName) : controlServiceName_(std::move(controlServiceName)) {}

bool ServiceDelegate::shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) {
    auto interface = DownloadServiceProtocolInterface();
    // The interface has to know the custom classes before messages arrive, since XPC decodes only
    // the classes it was told to expect.
    IPCCustomClassParam::configureInterface(*interface, DownloadServiceCustomClasses());
    connection->setExportedInterface(interface);
    // A new service object for each connection, with the delegate's one registry passed to all.
    connection->setExportedObject<DownloadServiceProtocol>(
        std::make_shared<DownloadService>(batches_, controlServiceName_));
    // Messages can be delivered from here on, so the interface and the object are set before it.
    connection->resume();
    return true;
}

// Built from the same suffix constant the control protocol defines, so both sides agree on the
// name.
std::string DaemonControlServiceName() {
    return AgentXPCConnection::machName(".qvagentd") + std::string(kAgentCtlServiceNameSuffix);
}

}  // namespace downloadservice
