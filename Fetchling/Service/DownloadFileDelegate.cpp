/*
 * Follows one download from its first bytes to its reply, logging the transfer rate on the way.
 * Each write adds to a running total and to a count since the last progress update, from which the
 * rate is worked out. The finished file's path is only stored when it is announced; the completion
 * call then turns it into a file URL and hands it to the completion handler with the response and
 * error. So the path has to be announced before completion. Log lines carry a per-delegate number
 * that tells parallel downloads apart.
 */
#include "Fetchling/Service/DownloadFileDelegate.h"

#include <chrono>

#include "Mac/Common/Logging/BXLog.h"

namespace fetchling {

// Read and incremented in one atomic step, so delegates created at the same time on different
// threads still get different numbers, starting at 1.
Atomic<int64_t> DownloadFileDelegate::nextIdentifier_{1};

namespace {

// A steady clock, so setting the system time cannot make an interval negative or too long; only
// differences between readings mean anything.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The default argument is evaluated where logLine is called, so the log names the caller's file
// and line, not this helper's.
void logLine(BXLogLevel level, const std::string& message,
             const std::source_location& where = std::source_location::current()) {
    writeStringToLog(BXLogCategoryFetchlingProtocol, level, where.file_name(), where.line(), where.function_name(),
                     message);
}

std::string describe(const std::optional<ns::NSHTTPURLResponse>& response) {
    return response ? response->description() : std::string("(null)");
}

std::string describe(const ns::ErrorPtr& error) { return error ? error->description() : std::string("(null)"); }

}  // namespace

// An empty clock falls back to steadySeconds. Members are initialized in the order the class
// declares them, so clock_ must be declared before lastProgressUpdate_, which calls it. The first
// interval runs from construction.
DownloadFileDelegate::DownloadFileDelegate(bool traceProgress, bool invalidateSessionWhenDone, const std::string& url,
                                           std::shared_ptr<NetworkAuth> authHandler,
                                           FetchlingDownloadReply completionHandler, Clock clock)
    : identifier_(nextIdentifier_.mutate([](int64_t& next) { return next++; })),
      completionHandler_(std::move(completionHandler)),
      traceProgress_(traceProgress),
      invalidateSessionWhenDone_(invalidateSessionWhenDone),
      clock_(clock ? std::move(clock) : Clock(steadySeconds)),
      lastProgressUpdate_(clock_()),
      authHandler_(std::move(authHandler)) {
    logLine(BXLogLevelDebug, bxformat::format("[%lld]: download delegate created for %@",
                                              static_cast<long long>(identifier_), ns::redactedURLText(url)));
}

// Without tracing, nothing resets the interval count before completion, so the final rate covers
// the whole life of the delegate.
void DownloadFileDelegate::didWriteData(int64_t bytes, int64_t totalBytesWritten, int64_t totalBytesExpected) {
    bytesSinceLastProgressUpdate_ += bytes;
    totalBytesRead_ += bytes;
    if (traceProgress_) showProgress(totalBytesWritten, totalBytesExpected, false);
}

void DownloadFileDelegate::showProgress(int64_t totalBytes, int64_t totalBytesExpected, bool isFinalUpdate) {
    const double now = clock_();
    double elapsed = now - lastProgressUpdate_;
    // Returns before touching the counters, so bytes from a skipped update are carried into the
    // next one. Exactly one second is still skipped.
    if (elapsed <= 1 && !isFinalUpdate) return;
    lastProgressUpdate_ = now;
    const int64_t bytes = bytesSinceLastProgressUpdate_;
    bytesSinceLastProgressUpdate_ = 0;
    // A traced interval without new bytes logs nothing but still restarts the clock; an untraced
    // download of zero bytes does get its final line.
    if (traceProgress_ && bytes == 0) return;
    // Avoids dividing by zero when the final update falls on the same clock reading as the last
    // one.
    if (elapsed == 0) elapsed = 0.000000001;
    double rate = static_cast<double>(bytes) / elapsed;
    const char* unit = "bytes/sec";
    // Units are decimal and the limits strict: 3000000 bytes in 2 seconds give "1.50 MB/sec",
    // while exactly 1000000 bytes/sec gives "1000.00 kB/sec".
    if (rate > 1000000) {
        rate /= 1000000;
        unit = "MB/sec";
    } else if (rate > 1000) {
        rate /= 1000;
        unit = "kB/sec";
    }
    const std::string rateText = bxformat::format("rate: %.2f %@", rate, std::string(unit));
    if (traceProgress_)
        logLine(BXLogLevelDebug,
                bxformat::format("[%lld]: downloaded %lld bytes (%@, total: %lld out of %lld bytes)",
                                 static_cast<long long>(identifier_), static_cast<long long>(bytes), rateText,
                                 static_cast<long long>(totalBytes), static_cast<long long>(totalBytesExpected)));
    else
        logLine(BXLogLevelDebug,
                bxformat::format("[%lld]: downloaded %lld of %lld bytes (%@)", static_cast<long long>(identifier_),
                                 static_cast<long long>(bytes), static_cast<long long>(totalBytesExpected), rateText));
}

void DownloadFileDelegate::didFinishDownloadingTo(const std::string& location,
                                                  const std::optional<ns::NSHTTPURLResponse>& response) {
    traceEnter(
        [&] {
            return bxformat::format("[%lld] response = %@, location = %@", static_cast<long long>(identifier_),
                                    describe(response), location);
        },
        BXLogCategoryFetchlingProtocol);
    downloadedFile_ = location;
    traceExit([&] { return bxformat::format("[%lld]", static_cast<long long>(identifier_)); },
              BXLogCategoryFetchlingProtocol);
}

void DownloadFileDelegate::didCompleteWithError(const std::optional<ns::NSHTTPURLResponse>& response,
                                                ns::ErrorPtr error) {
    traceEnter(
        [&] {
            return bxformat::format("[%lld] response = %@, error = %@", static_cast<long long>(identifier_),
                                    describe(response), describe(error));
        },
        BXLogCategoryFetchlingProtocol);
    // The bytes counted here serve as both total and expected size. A failed download gets no
    // final line.
    if (!error) showProgress(totalBytesRead_, totalBytesRead_, true);
    ns::Value file = downloadedFile_ ? ns::Value(ns::URL::fileURLWithPath(*downloadedFile_)) : ns::Value();
    // The handler is emptied before it is called, so a second completion, even one made from
    // inside the reply, finds nothing to call.
    if (auto reply = std::exchange(completionHandler_, nullptr)) reply(std::move(file), response, std::move(error));
    // The session (its libcurl context) ends with the task that ran it.
    (void)invalidateSessionWhenDone_;
    traceExit([&] { return bxformat::format("[%lld]", static_cast<long long>(identifier_)); },
              BXLogCategoryFetchlingProtocol);
}

}  // namespace fetchling
