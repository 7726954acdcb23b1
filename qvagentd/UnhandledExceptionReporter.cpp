#include "qvagentd/UnhandledExceptionReporter.h"

#include <execinfo.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "Common/AgentKit/DiagnosticEvents.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"

namespace {

constexpr const char* kCPlusExceptionEvent = "qvagentd::UnhandledCPlusException";
constexpr int kMaxFrames = 128;
// Longer than the report's own bound (the telemetry flush), so a report in progress is never cut short.
constexpr std::chrono::seconds kOtherReportWait{30};

std::terminate_handler defaultTerminationHandler = nullptr;
std::new_handler defaultNewHandler = nullptr;

// The queue the first installation was given (the program's context's, which outlives every thread).
std::atomic<TelemetryQueue*> reportTelemetry{nullptr};

std::atomic<bool> reportStarted{false};
std::atomic<std::thread::id> reportingThread{};

class MemoryAllocationFailure final : public std::bad_alloc {
public:
    // A failure while building the text ends the process (noexcept): nothing else can report it.
    MemoryAllocationFailure() noexcept { message_ = "memory allocation failure - backtrace: " + GetBacktraceText(1); }
    ~MemoryAllocationFailure() override = default;
    const char* what() const noexcept override {
        return message_.empty() ? "MemoryAllocationFailure" : message_.c_str();
    }

private:
    std::string message_;
};

[[noreturn]] void terminateAfterUnhandledException() {
    std::set_terminate(defaultTerminationHandler);
    if (std::terminate_handler previous = defaultTerminationHandler) {
        defaultTerminationHandler = nullptr;
        previous();
    }
    std::abort();
}

// True for the first failure. Another thread failing meanwhile waits for that report to end the process
// (its abort comes first), so it never cuts the report short; a failure inside the report itself (same
// thread) ends at once.
bool claimReport() {
    bool expected = false;
    if (reportStarted.compare_exchange_strong(expected, true)) {
        reportingThread.store(std::this_thread::get_id());
        return true;
    }
    if (reportingThread.load() != std::this_thread::get_id()) {
        std::mutex mutex;
        std::condition_variable never;
        std::unique_lock lock(mutex);
        never.wait_for(lock, kOtherReportWait, [] { return false; });
    }
    return false;
}

void reportUnhandledException(const std::string& kind, const std::string& message, const char* eventName) {
    std::string text;
    const dispatch::QueuePtr queue = dispatch::Queue::current();
    if (queue && !queue->label().empty())
        text = "Unhandled " + kind + " in queue " + queue->label() + ": " + message;
    else
        text = "Unhandled " + kind + ": " + message;
    std::fprintf(stderr, "CRITICAL: %s\n", text.c_str());
    std::fflush(stderr);
    writeToLog(BXLogCategoryDefault, BXLogLevelCritical, __FILE__, __LINE__, __func__, "%@", text);
    if (!eventName) return;
    try {
        ak::diagnostics::AddCriticalStateEvent(text, eventName);
    } catch (...) {
        writeToLog(BXLogCategoryDefault, BXLogLevelCritical, __FILE__, __LINE__, __func__,
                   "could not send telemetry for unhandled %@", kind);
    }
    if (TelemetryQueue* telemetry = reportTelemetry.load()) telemetry->flushWithTimeout(5.0);
}

[[noreturn]] void uncaughtCppExceptionHandler() {
    if (!claimReport()) terminateAfterUnhandledException();
    try {
        const std::string kind = "C++ exception";
        std::string message;
        if (std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                message = e.what();
            } catch (...) {
                message = "<unknown exception>";
            }
        } else {
            message = "<terminate handler called without current exception>";
            const std::string backtrace = GetBacktraceText(0);
            if (!backtrace.empty()) message += "\nBacktrace:\n" + backtrace;
        }
        reportUnhandledException(kind, message, kCPlusExceptionEvent);
    } catch (...) {
        // A failure while reporting: end without another report.
    }
    terminateAfterUnhandledException();
}

void handleAllocationFailure() {
    std::set_new_handler(defaultNewHandler);
    throw MemoryAllocationFailure();
}

}  // namespace

void InstallUnhandledExceptionReporter(TelemetryQueue& telemetry) {
    // A second installation would keep the reporter itself as the handler to end through.
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    reportTelemetry.store(&telemetry);
    defaultTerminationHandler = std::set_terminate(uncaughtCppExceptionHandler);
    defaultNewHandler = std::set_new_handler(handleAllocationFailure);
}

// Not inlined, so that its return address marks its caller's frame. The frames before that one (this
// function, and any wrapper a sanitizer puts around backtrace()) are dropped by address, not by count.
[[gnu::noinline]] std::vector<std::string> GetBacktrace(int skip) {
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    const void* caller = __builtin_return_address(0);
    int first = 1;
    for (int i = 0; i < count; ++i) {
        if (frames[i] == caller) {
            first = i;
            break;
        }
    }
    first += skip > 0 ? skip : 0;
    std::vector<std::string> lines;
    if (count <= first) return lines;
    char** symbols = ::backtrace_symbols(frames + first, count - first);
    if (!symbols) return lines;
    for (int i = 0; i < count - first; ++i) lines.emplace_back(symbols[i]);
    std::free(symbols);
    return lines;
}

[[gnu::noinline]] std::string GetBacktraceText(int skip) {
    std::string text;
    for (const std::string& line : GetBacktrace(skip + 1)) {
        if (!text.empty()) text += "\n";
        text += line;
    }
    return text;
}
