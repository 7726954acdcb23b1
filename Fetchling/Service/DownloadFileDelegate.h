// DownloadFileDelegate: drives one file download of the service: counts the bytes as they arrive, writes
// progress lines, and answers the caller's reply with the file, the response and the error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Fetchling/Service/NetworkAuth.h"
#include "Mac/Common/IPC/FetchlingProtocol.h"

namespace fetchling {

// A value changed only under its own lock, so that no other access runs at the same time.
template <class T>
class Atomic {
public:
    explicit Atomic(T value) : value_(std::move(value)) {}
    template <class F>
    auto mutate(F&& block) {
        std::lock_guard lock(mutex_);
        return block(value_);
    }

private:
    std::mutex mutex_;
    T value_;
};

class DownloadFileDelegate {
public:
    using Clock = std::function<double()>;  // seconds on a steady clock

    DownloadFileDelegate(bool traceProgress, bool invalidateSessionWhenDone, const std::string& url,
                         std::shared_ptr<NetworkAuth> authHandler, FetchlingDownloadReply completionHandler,
                         Clock clock = {});
    DownloadFileDelegate() = delete;

    int64_t identifier() const { return identifier_; }
    NetworkAuth* authHandler() const { return authHandler_.get(); }

    // A chunk of `bytes` arrived; `totalBytesWritten` so far of `totalBytesExpected` (-1 when unknown).
    void didWriteData(int64_t bytes, int64_t totalBytesWritten, int64_t totalBytesExpected);
    // The body is complete in `location`.
    void didFinishDownloadingTo(const std::string& location, const std::optional<ns::NSHTTPURLResponse>& response);
    // The task ended: replies once.
    void didCompleteWithError(const std::optional<ns::NSHTTPURLResponse>& response, ns::ErrorPtr error);

    // Writes one progress line when one is due (visible for tests).
    void showProgress(int64_t totalBytes, int64_t totalBytesExpected, bool isFinalUpdate);

private:
    static Atomic<int64_t> nextIdentifier_;

    std::optional<std::string> downloadedFile_;
    int64_t identifier_;
    FetchlingDownloadReply completionHandler_;
    bool traceProgress_;
    bool invalidateSessionWhenDone_;
    Clock clock_;
    double lastProgressUpdate_;
    int64_t bytesSinceLastProgressUpdate_ = 0;
    int64_t totalBytesRead_ = 0;
    std::shared_ptr<NetworkAuth> authHandler_;
};

}  // namespace fetchling
