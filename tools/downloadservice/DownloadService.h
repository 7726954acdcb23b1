// Our download service: serves DownloadServiceProtocol to the daemon of its bundle. It downloads each batch
// in order through the curl downloader, keeps a cache of files named by their digests, cancels batches by
// their request id and removes cache files left unused for a week. It shares nothing with peers, fetches
// nothing from them and does not throttle.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/IPC/DownloadServiceProtocol.h"

namespace downloadservice {

// What an unfinished request of a cancelled batch reports.
inline constexpr uint32_t kCancelledCode = 0x800704C7u;
inline constexpr std::string_view kErrorDomain = "DownloadService";
// A cancellation of an id that runs no batch.
inline constexpr int64_t kUnknownRequestCode = 2;
// Cache files unused for longer are removed.
inline constexpr std::chrono::hours kCacheFileLifetime{24 * 7};

// The batches in progress by request id, shared by every connection: a cancellation arrives on a
// connection of its own.
class Batches {
public:
    using Flag = std::shared_ptr<std::atomic<bool>>;
    Flag begin(const std::string& requestId);
    void end(const std::string& requestId, const Flag& flag);
    // False when no batch of that id runs.
    bool cancel(const std::string& requestId);

private:
    std::mutex mutex_;
    std::multimap<std::string, Flag> running_;
};

// The cache folder made 0700, or none (after an error line) when it is not an absolute path, is a link,
// is not a folder or belongs to another user.
std::optional<std::string> PrepareCacheDirectory(const std::optional<std::string>& path);
// Removes the regular files of the folder last used (modified) before `now - lifetime`; links and folders
// stay. The number removed.
size_t RemoveExpiredFiles(const std::string& folder, std::chrono::system_clock::time_point now,
                          std::chrono::seconds lifetime);

class DownloadService final : public DownloadServiceProtocol {
public:
    // `controlServiceName`: the daemon's control service, asked for the peer settings.
    DownloadService(std::shared_ptr<Batches> batches, std::string controlServiceName);

    void download(ns::Value requests, DownloadSettingsSourceType source, std::string requestId,
                  DownloadSettings settings, bool useDownloadCache, DownloadServiceDownloadReply reply) override;
    void cancelDownload(std::string requestId, DownloadServiceErrorReply reply) override;
    void updateMulticastSettings(DownloadServiceErrorReply reply) override;
    void removeExpiredCacheFiles(DownloadSettings settings, DownloadServiceErrorReply reply) override;

private:
    std::shared_ptr<Batches> batches_;
    std::string controlServiceName_;
};

class ServiceDelegate final : public ns::NSXPCListenerDelegate {
public:
    explicit ServiceDelegate(std::string controlServiceName);
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;

private:
    std::shared_ptr<Batches> batches_ = std::make_shared<Batches>();
    std::string controlServiceName_;
};

// The daemon's control service as a program of this installation names it.
std::string DaemonControlServiceName();

}  // namespace downloadservice
