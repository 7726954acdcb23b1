/*
 * Carries out HTTP requests and file downloads for a connected client and answers each through its
 * reply. Both calls work out time-outs from the options and the user defaults, then queue a block
 * that passes the request, the authentication object and a sink to runTransfer. A plain request
 * gathers the body in memory, while a download writes it to a new file whose path reaches the
 * reply through the delegate. The defaults sit in one cache for the whole process, guarded by a
 * mutex and checked against file stamps on each use.
 */
#include "Fetchling/Service/Fetchling.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "Fetchling/Service/DownloadFileDelegate.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Environment/Overrides.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Logging/BXLog.h"

namespace fetchling {

namespace {

std::string describeResult(const std::optional<ns::NSHTTPURLResponse>& response) {
    return response ? response->description() : std::string("(null)");
}

std::string describeResult(const ns::ErrorPtr& error) { return error ? error->description() : std::string("(null)"); }

// A folder this process owns, made when missing; a link or another user's folder is refused.
bool ensurePrivateFolder(const std::string& path, ns::ErrorPtr* error) {
    // EEXIST is fine here, since the folder may remain from an earlier call; the checks below then
    // decide whether it can be used. mkdir makes only the last component, so a missing parent
    // fails.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = ns::Error::posix(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow links, so a link fails the directory test even when it points to a
    // folder. Write permission for group or others is refused too: mode 0755 passes, but 0775 &
    // 0022 leaves 0020 and fails.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0022)) {
        if (error) *error = ns::Error::posix(EACCES);
        return false;
    }
    return true;
}

// What identifies one version of a preferences file: a rewrite is a rename, so it gets a new inode.
struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    // Compares every field, so two stamps of a missing file are equal, and creating or deleting
    // the file makes them differ.
    bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const std::filesystem::path& path) {
    struct stat st {};
    // Any failure of stat counts as a missing file.
    if (::stat(path.c_str(), &st) != 0) return {};
    return {true,
            st.st_dev,
            st.st_ino,
            st.st_size,
            st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

// File systems stamp changes with a coarse clock: a file changed this recently may change again without
// a new stamp, so what was read of it is not kept.
bool settled(const FileStamp& stamp) {
    // A missing file has no change time to wait for; once it appears, its stamp differs anyway.
    if (!stamp.exists) return true;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const int64_t written = stamp.mtimeSec * 1'000'000'000 + stamp.mtimeNsec;
    // The limit is 100 ms in nanoseconds. A file written 40 ms ago gives 40,000,000 and is not
    // settled, so the next call reads it again; one written 2 s ago is. A time in the future gives
    // a negative age and is not settled either.
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - written >= 100'000'000;
}

}  // namespace

// Returns the cached values while the key and the file stamps are unchanged, and otherwise reads
// them again. The lock is held throughout, so calls from several threads take turns.
Fetchling::Settings Fetchling::settings() const {
    struct Cache {
        std::mutex mutex;
        std::optional<std::string> key;
        std::shared_ptr<ns::UserDefaults> defaults;
        std::vector<FileStamp> stamps;
        bool valid = false;
        Settings settings;
    };
    static Cache& cache = *new Cache;  // never destroyed: calls may still run while the process exits
    const char* folder = std::getenv(ns::UserDefaults::kFolderOverrideVariable);
    const auto& manufacturer = configuration_.manufacturerID;
    // Holds all that decides which defaults are opened. A missing and an empty manufacturer give
    // the same key, which matches userDefaults(), where both mean the standard defaults.
    const std::string key =
        manufacturer.value_or("") + '\n' + (folder ? folder : "") + '\n' + std::to_string(::geteuid());

    std::lock_guard lock(cache.mutex);
    if (cache.key != key) {
        cache.defaults = userDefaults(manufacturer);
        cache.key = key;
        cache.valid = false;
    }
    // The stamps are taken before the values are read. If a file changes in between, the old stamp
    // is stored with the new values and the next call merely reads again; the other order could
    // keep old values under a new stamp.
    std::vector<FileStamp> stamps;
    if (cache.defaults)
        for (const auto& path : cache.defaults->readPaths()) stamps.push_back(stampOf(path));
    if (cache.valid && stamps == cache.stamps) return cache.settings;
    Settings fresh;
    if (cache.defaults) {
        fresh.timeoutForRequests = cache.defaults->doubleForKey(kTimeoutForRequestsKey);
        fresh.timeoutForResources = cache.defaults->doubleForKey(kTimeoutForResourcesKey);
        fresh.showFileDownloadProgress = cache.defaults->boolForKey(kShowFileDownloadProgressKey).value_or(false);
    }
    cache.settings = fresh;
    cache.stamps = std::move(stamps);
    // One unsettled file is enough to make the next call read again. With no files at all, all_of
    // is true and the values stay until the key changes.
    cache.valid = std::all_of(cache.stamps.begin(), cache.stamps.end(), settled);
    return fresh;
}

std::optional<double> Fetchling::getTimeoutValue(const ns::Value& options, std::string_view name,
                                                 std::string_view defaultsKey) const {
    // Booleans are passed over, and 0 means "not set": an option of 0 with a default of 30 gives
    // 30, while an option of 5 gives 5.
    if (const ns::Value* value = options.find(name); value && value->isNumber() && !value->isBool()) {
        auto seconds = value->doubleValue();
        if (seconds && *seconds != 0) return seconds;
    }
    const Settings current = settings();
    const std::optional<double> seconds = defaultsKey == kTimeoutForRequestsKey    ? current.timeoutForRequests
                                          : defaultsKey == kTimeoutForResourcesKey ? current.timeoutForResources
                                                                                   : std::nullopt;
    if (seconds && *seconds != 0) return seconds;
    return std::nullopt;
}

void Fetchling::configureTimeouts(SessionConfiguration& config, const ns::Value& options) const {
    // The two time-outs are looked up separately, so one may come from the options and the other
    // from the defaults.
    if (auto seconds = getTimeoutValue(options, kFetchlingRequestTimeoutKey, kTimeoutForRequestsKey))
        config.timeoutIntervalForRequest = *seconds;
    if (auto seconds = getTimeoutValue(options, kFetchlingResourceTimeoutKey, kTimeoutForResourcesKey))
        config.timeoutIntervalForResource = *seconds;
}

std::shared_ptr<ns::UserDefaults> Fetchling::userDefaults(const std::optional<std::string>& manufacturer) {
    if (manufacturer && !manufacturer->empty()) return ns::UserDefaults::initWithSuiteName(*manufacturer);
    // The standard defaults are not owned by this pointer, so its deleter does nothing.
    return std::shared_ptr<ns::UserDefaults>(&ns::UserDefaults::standardUserDefaults(), [](ns::UserDefaults*) {});
}

std::optional<std::string> Fetchling::temporaryDirectory(const std::optional<std::string>& data, ns::ErrorPtr* error) {
    // The override wins over the data folder, and an empty value counts as unset.
    if (const char* forced = bxenv::get("BX_FETCHLING_TEMP_DIR"); forced && *forced) {
        if (!ensurePrivateFolder(forced, error)) return std::nullopt;
        return std::string(forced);
    }
    if (!data) {
        if (error) *error = ns::Error::posix(ENOENT);
        return std::nullopt;
    }
    std::string folder = *data + "/tmp";
    if (!ensurePrivateFolder(folder, error)) return std::nullopt;
    return folder;
}

void Fetchling::sendRequest(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential, ns::Value options,
                            FetchlingRequestReply reply) {
    traceEnter([&] { return request.description(); }, BXLogCategoryFetchlingProtocol);
    auto auth = std::make_shared<NetworkAuth>(std::move(credential));
    SessionConfiguration config;
    configureTimeouts(config, options);
    dispatch::Queue::global()->async([request = std::move(request), auth, config, reply = std::move(reply)]() mutable {
        BodySink sink;
        TransferResult result = runTransfer(request, auth.get(), config, sink);
        std::optional<ns::Data> data;
        // After an error, the part of the body already received is not handed on.
        if (!result.error && result.hasBody) data = std::move(sink.memory);
        // This trace has to come before the reply, which moves the response and the error away.
        traceWithin(
            [&] {
                return bxformat::format("completionHandler: response = %@, %@, error = %@",
                                        describeResult(result.response),
                                        std::string(data ? "data available" : "no data"), describeResult(result.error));
            },
            BXLogCategoryFetchlingProtocol);
        // On an error, the data argument carries the certificate recorded by didReceiveChallenge,
        // if there is one. A client must therefore look at the error before it treats the data as
        // a body.
        if (result.error) {
            if (auto cert = auth->serverCert()) {
                data = std::move(*cert);
                traceWithin([] { return std::string("completionHandler: replying with a certificate"); },
                            BXLogCategoryFetchlingProtocol);
            }
        }
        reply(std::move(data), std::move(result.response), std::move(result.error));
    });
    traceExit(BXLogCategoryFetchlingProtocol);
}

void Fetchling::downloadFile(ns::NSURLRequest request, std::optional<ns::NSURLCredential> credential, ns::Value options,
                             FetchlingDownloadReply reply) {
    traceEnter([&] { return request.description(); }, BXLogCategoryFetchlingProtocol);
    if (!request.URL()) {
        writeToLog(BXLogCategoryFetchlingProtocol, BXLogLevelError, __FILE__, __LINE__, __func__, "No request URL");
        reply(ns::Value(), std::nullopt, makeURLError(ns::NSURLErrorBadURL, "No request URL"));
        return;
    }
    std::shared_ptr<NetworkAuth> auth;
    // Unlike in sendRequest, no authentication object exists without a credential, and runTransfer
    // then gets a null pointer.
    if (credential) auth = std::make_shared<NetworkAuth>(std::move(credential));
    const bool traceProgress = settings().showFileDownloadProgress;
    // The delegate owns the reply from here on, so later failures must be reported through it. The
    // URL is read now because the request is moved into the block below.
    auto delegate = std::make_shared<DownloadFileDelegate>(traceProgress, true, request.URL()->absoluteString(), auth,
                                                           std::move(reply));
    SessionConfiguration config;
    configureTimeouts(config, options);
    dispatch::Queue::global()->async(
        [request = std::move(request), delegate, config, dataFolder = configuration_.dataFolder]() mutable {
            ns::ErrorPtr folderError;
            auto folder = temporaryDirectory(dataFolder, &folderError);
            int fd = -1;
            std::string path;
            // O_EXCL makes open fail rather than reuse a file. A name already taken leads to a new
            // UUID, up to 8 tries; any other error ends the loop at once. Without a folder the
            // loop never runs and fd stays -1.
            for (int attempt = 0; folder && fd < 0 && attempt < 8; ++attempt) {
                path = *folder + "/" + std::string(kDownloadFilePrefix) + ns::UUID::random().UUIDString();
                fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                if (fd < 0 && errno != EEXIST) break;
            }
            if (fd < 0) {
                // The folder's error comes first, as open was not called in that case. errno is
                // read before logging, which could change it.
                ns::ErrorPtr cause = folderError ? folderError : ns::Error::posix(errno);
                writeToLog(BXLogCategoryFetchlingProtocol, BXLogLevelError, __FILE__, __LINE__, __func__,
                           "[%lld] Error moving downloaded file to temporary location: %@",
                           static_cast<long long>(delegate->identifier()), *cause);
                delegate->didCompleteWithError(
                    std::nullopt, makeURLError(ns::NSURLErrorCannotCreateFile, cause->localizedDescription()));
                return;
            }
            BodySink sink;
            sink.fd = fd;
            sink.progress = [&](int64_t bytes, int64_t total, int64_t expected) {
                delegate->didWriteData(bytes, total, expected);
            };
            TransferResult result = runTransfer(request, delegate->authHandler(), config, sink);
            // Flushing before the reply turns a late write error into a failed download. An error
            // from the transfer itself is kept.
            if (::fsync(fd) != 0 && !result.error)
                result.error = makeURLError(ns::NSURLErrorCannotCreateFile, "fsync failed");
            ::close(fd);
            // A failed download leaves no partial file. On success the delegate must learn the
            // path before didCompleteWithError, because that call sends the reply.
            if (result.error) {
                ::unlink(path.c_str());
            } else {
                delegate->didFinishDownloadingTo(path, result.response);
            }
            delegate->didCompleteWithError(result.response, result.error);
        });
    traceExit(BXLogCategoryFetchlingProtocol);
}

bool ServiceDelegate::shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) {
    connection->setExportedInterface(FetchlingProtocolInterface());
    connection->setExportedObject<FetchlingProtocol>(std::make_shared<Fetchling>(configuration_()));
    // The interface and the object must be set before resume, after which messages can arrive.
    connection->resume();
    return true;
}

}  // namespace fetchling
