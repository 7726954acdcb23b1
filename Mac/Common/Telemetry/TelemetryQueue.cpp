/*
 * Keeps telemetry events in one size-limited file, each as a line of base64. Writing, reading and
 * flushing all go through an operation queue that runs one operation at a time, so the file code
 * needs no lock of its own. write returns at once, while read and flushWithTimeout wait for a
 * semaphore that their own operation signals. Neither should be called from an operation of this
 * queue: read would wait forever, and a flush until its timeout.
 */
#include "Mac/Common/Telemetry/TelemetryQueue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Frameworks/Dispatch/Semaphore.h"
#include "Frameworks/Foundation/Descriptor.h"
#include "Frameworks/Foundation/Text.h"

namespace {

// Closes the descriptor on every return path. Copying is forbidden because two owners would close
// the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

void traceOpenError(const std::string& path, const char* error) {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
        pk::CTrace::Trace('E', __FILE__, __LINE__, "Telemetry Error. Could not open telemetry file: %s [Error: %s]",
                          path.c_str(), error);
}

// Only a regular file of our own is the telemetry file: anything else in its place is not trusted.
bool isOwnRegularFile(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

}  // namespace

TelemetryQueue::TelemetryQueue(std::string path, std::size_t maxFileBytes)
    : path_(std::move(path)), maxFileBytes_(maxFileBytes), queue_(dispatch::OperationQueue::create("telemetry")) {
    // One operation at a time is what keeps appends from mixing with each other or with a read.
    queue_->setMaxConcurrentOperationCount(1);
}

// Queued operations use this object, so they must finish before its members go away.
TelemetryQueue::~TelemetryQueue() { queue_->waitUntilAllOperationsAreFinished(); }

void TelemetryQueue::write(const std::string& json) {
    // Encoding keeps line breaks within the JSON out of the file, so a newline can end each event:
    // "{}" is stored as "e30=" plus a newline.
    const std::string line = pk::CConvert::ToBase64String(std::vector<uint8_t>(json.begin(), json.end())) + "\n";
    queue_->addOperation([this, line] { append(line); });
}

void TelemetryQueue::append(const std::string& line) const {
    // Opened for reading too, because the last byte is inspected below. O_NOFOLLOW refuses a
    // symbolic link as the final path component, and a new file is accessible to its owner only.
    const FileDescriptor fd(::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
        traceOpenError(path_, std::strerror(errno));
        return;
    }
    if (!isOwnRegularFile(fd.get())) {
        traceOpenError(path_, "not a regular file of this user");
        return;
    }
    struct stat st {};
    ::fstat(fd.get(), &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    std::string bytes = line;
    // Starts as a newline, so an empty file or a failed read adds no separator. After a line that
    // was cut off, the separator keeps the new event from being joined to the remains.
    char last = '\n';
    if (size > 0 && ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') bytes.insert(0, "\n");
    // The separator counts too. With a limit of 100 and 90 bytes in the file, 10 more still fit
    // and 11 are dropped; the caller of write is not told.
    if (size + bytes.size() > maxFileBytes_) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Telemetry Error. Telemetry file %s is full: event dropped.",
                              path_.c_str());
        return;
    }
    // The write must stay the left operand: behind the trace test it would be skipped whenever
    // error tracing is off.
    if (!ns::writeAll(fd.get(), bytes) && pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
        pk::CTrace::Trace('E', __FILE__, __LINE__, "Telemetry Error. Could not write telemetry file: %s [Error: %s]",
                          path_.c_str(), std::strerror(errno));
}

std::string TelemetryQueue::readContent(bool destructive) const {
    std::string content;
    // O_NONBLOCK keeps the open from waiting for a writer if a named pipe sits at the path; the
    // file check then rejects it.
    const FileDescriptor fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() >= 0 && isOwnRegularFile(fd.get())) {
        // Never more than the bound: a file grown past it by someone else is read only that far.
        struct stat st {};
        ::fstat(fd.get(), &st);
        content.resize(std::min(static_cast<std::size_t>(st.st_size), maxFileBytes_));
        std::size_t done = 0;
        while (done < content.size()) {
            const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // The file may have become shorter since its size was taken; the resize below then
            // cuts the unread rest off.
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        content.resize(done);
    }
    // Done in the same operation as the read, so no queued append can come between the two and be
    // lost.
    if (destructive) ::unlink(path_.c_str());
    return content;
}

std::vector<std::string> TelemetryQueue::read(bool destructive) {
    auto content = std::make_shared<std::string>();
    auto done = dispatch::Semaphore::create(0);
    queue_->addOperation([this, content, done, destructive] {
        *content = readContent(destructive);
        done->signal();
    });
    // Waits without a limit, behind the operations already queued. Decoding then happens on the
    // calling thread and does not hold up the queue.
    done->wait();
    return decodeLines(*content);
}

std::vector<std::string> TelemetryQueue::decodeLines(const std::string& content) {
    std::vector<std::string> texts;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        // A last line without a newline is decoded as well; start then passes the end and the loop
        // stops.
        if (end == std::string::npos) end = content.size();
        const auto bytes = pk::CConvert::FromBase64StringStrict(content.substr(start, end - start));
        start = end + 1;
        // A damaged or empty line costs only itself. "e30=\n\n%%\n" moves start from 0 to 5, 6 and
        // 9 and yields the single text "{}".
        if (!bytes || bytes->empty()) continue;
        std::string text(bytes->begin(), bytes->end());
        if (!ns::isValidUTF8(text)) continue;
        texts.push_back(std::move(text));
    }
    return texts;
}

void TelemetryQueue::flushWithTimeout(double seconds) {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose))
        pk::CTrace::Trace('V', __FILE__, __LINE__, "Flushing telemetry queue with %lu entries.",
                          static_cast<unsigned long>(queue_->operationCount()));
    // Shared with the operation by value, so a marker that runs after the timeout still signals a
    // living semaphore.
    auto done = dispatch::Semaphore::create(0);
    // With one operation at a time, this marker finishes only once the work ahead of it is done.
    queue_->addOperation([done] { done->signal(); });
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    // The wait comes first in the condition, so it takes place at any trace level. A timeout is
    // merely traced, and the queued writes stay queued.
    if (!done->waitFor(timeout) && pk::CTrace::ShouldTrace(pk::TraceLevel::Warning))
        pk::CTrace::Trace('W', __FILE__, __LINE__,
                          "Got a timeout: flushing the telemetry queue did not finish within %g seconds.", seconds);
}
