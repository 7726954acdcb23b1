// The crash reporter, one child process per kind of failure: each must leave exactly one critical line on
// standard error and in the log and one critical telemetry event, then end with SIGABRT.
#include <gtest/gtest.h>
#include <signal.h>

#include <barrier>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/PlatformKit/core/Json.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Semaphore.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/AddressSanitizer.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "qvagentd/UnhandledExceptionReporter.h"
#include "tests/support/Child.h"
#include "tests/support/FixedLog.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/TempDir.h"

namespace {

// Nobody signals this semaphore, so the main thread stays blocked until the failure elsewhere ends
// the process. The abort keeps the noreturn promise should the wait ever return. It would leave no
// report, so the test would still fail.
[[noreturn]] void crashReporterChildWaitsForTheEnd() {
    dispatch::Semaphore::create(0)->wait();
    std::abort();
}

// Kept out of line so that the call to std::terminate has a frame of its own.
[[gnu::noinline]] void crashReporterTerminateDirectly() { std::terminate(); }

// Used only in the build without the sanitizer, hence maybe_unused.
[[maybe_unused]] void* volatile crashReporterAllocationSink = nullptr;

}  // namespace

BX_TEST_CHILD(CrashOnQueue) {
    InstallUnhandledExceptionReporter(bxtest::programContext().telemetryQueue());
    auto queue = dispatch::Queue::createSerial("com.example.crash-reporter");
    // The exception leaves the block on the queue's thread, where nothing catches it.
    queue->async([] { throw std::runtime_error("the queue gave up"); });
    // Returning from here instead could end the process with status 0 before the queue has run its
    // block.
    crashReporterChildWaitsForTheEnd();
}

BX_TEST_CHILD(CrashDirectTerminate) {
    // A second installation changes nothing: the end still goes through the program's own handler.
    InstallUnhandledExceptionReporter(bxtest::programContext().telemetryQueue());
    InstallUnhandledExceptionReporter(bxtest::programContext().telemetryQueue());
    crashReporterTerminateDirectly();
    // Reached only if the process survives. Status 0 then fails the parent's check for SIGABRT.
    return 0;
}

BX_TEST_CHILD(CrashThrownInt) {
    InstallUnhandledExceptionReporter(bxtest::programContext().telemetryQueue());
    // An exception that leaves a thread's function calls std::terminate. The join keeps the main
    // thread from returning first.
    std::thread([] { throw 42; }).join();
    return 0;
}

BX_TEST_CHILD(CrashTwoThreads) {
    InstallUnhandledExceptionReporter(bxtest::programContext().telemetryQueue());
    // Releases both threads together, so that their failures overlap as closely as possible.
    std::barrier start(2);
    std::thread first([&] {
        start.arrive_and_wait();
        throw std::runtime_error("first thread");
    });
    std::thread second([&] {
        start.arrive_and_wait();
        throw std::runtime_error("second thread");
    });
    first.join();
    second.join();
    return 0;
}

BX_TEST_CHILD(CrashAllocation) {
    InstallUnhandledExceptionReporter(bxtest::programContext().telemetryQueue());
    std::thread([] {
#if defined(BX_ADDRESS_SANITIZER)
        // The sanitizer's operator new ends the process itself and never calls the new-handler: do what
        // the standard operator new does when an allocation fails.
        if (std::new_handler handler = std::get_new_handler()) handler();
        // Reached when no handler is set or the handler returns. The exception then leaves the
        // thread's function and ends the process through std::terminate.
        throw std::bad_alloc();
#else
        // Kept in a volatile sink: an allocation nobody uses may be left out by the optimiser.
        volatile std::size_t huge = SIZE_MAX / 4;
        // With a 64-bit size_t this asks for 2^62 - 1 bytes, more than the address space can give,
        // so operator new fails and calls the new-handler.
        crashReporterAllocationSink = ::operator new(huge);
#endif
    }).join();
    return 0;
}

namespace {

struct CrashOutcome {
    // A child ended by a signal has the negated signal number here, such as -SIGABRT.
    int status = 0;
    std::string errors;
    std::vector<std::string> criticalLines;   // standard error's "CRITICAL: " lines, without the prefix
    std::vector<std::string> loggedCritical;  // the child's log records in category "Default" of fault type
    std::vector<ak::diagnostics::CAppInsightsEvent> events;
};

// Runs one child entry to its end, then gathers its traces from standard error, the log and the
// telemetry files.
CrashOutcome crashReporterRun(const std::string& entry) {
    bxtest::TempDir home("crash-reporter");
    // Taken before the launch, so that the child's records all fall after the mark.
    const bxtest::StoreMark mark;
    bxtest::Launch launch = bxtest::Launch::self(entry);
    // A fresh directory per run means that the telemetry found below comes from this child alone.
    launch.set("BX_TEST_CONFIGURATION_HOME", home.path().string());
    launch.captureErrors = true;
    bxtest::Child child(launch);
    // The child ends on its own; wait() would close its input first.
    EXPECT_TRUE(child.waitFor(std::chrono::seconds(60)));
    CrashOutcome outcome;
    outcome.status = child.wait();
    outcome.errors = child.errors();
    std::istringstream lines(outcome.errors);
    for (std::string line; std::getline(lines, line);) {
        // The prefix is 10 characters long. A report that spans several lines keeps just its first
        // line here, so the later backtrace lines are read from the telemetry event instead.
        if (line.rfind("CRITICAL: ", 0) == 0) outcome.criticalLines.push_back(line.substr(10));
    }
    // Other processes write to the log too, so records are matched by the child's process ID as
    // well as by category and type.
    for (const auto& record : mark.recordsSince([&](const oslog::Record& r) {
             return r.pid == child.pid() && r.category == "Default" && r.type == oslog::Type::Fault;
         }))
        outcome.loggedCritical.push_back(record.message);
    // Searches the whole tree by file name, so the folder the child chose inside its home does not
    // matter.
    for (const auto& file : std::filesystem::recursive_directory_iterator(home.path())) {
        if (file.path().filename() != "Telemetry.txt") continue;
        std::ifstream in(file.path());
        std::stringstream content;
        content << in.rdbuf();
        for (const auto& json : TelemetryQueue::decodeLines(content.str()))
            outcome.events.emplace_back(pk::CJsonObject(json));
    }
    return outcome;
}

std::string crashReporterProperty(const ak::diagnostics::CAppInsightsEvent& event, const std::string& key) {
    for (const auto& [name, value] : event.GetProperties())
        if (name == key) return value;
    // A visible word separates a missing property from one that is present but empty.
    return "<absent>";
}

// The report's text must appear once everywhere: standard error, the log and the telemetry event.
void crashReporterExpectOneReport(const CrashOutcome& outcome, const std::string& textStart) {
    EXPECT_EQ(outcome.status, -SIGABRT) << outcome.errors;
    // A failed ASSERT leaves only this helper, not the calling test. That is why callers use at(0)
    // afterwards, which throws on an empty vector instead of reading past it.
    ASSERT_EQ(outcome.criticalLines.size(), 1u) << outcome.errors;
    const std::string& text = outcome.criticalLines[0];
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with textStart.
    EXPECT_EQ(text.rfind(textStart, 0), 0u) << text;
    // Then the handler that was in force before (the program object's) ends the process.
    EXPECT_GT(outcome.errors.find("The program terminates"), outcome.errors.find("CRITICAL: ")) << outcome.errors;
    // Needed besides the order check: a missing text gives npos, which is greater than any
    // position and would pass that check.
    EXPECT_NE(outcome.errors.find("The program terminates"), std::string::npos) << outcome.errors;
    int logged = 0;
    // Each comparison adds 0 or 1, so the sum is the number of records that contain the text.
    for (const auto& message : outcome.loggedCritical) logged += message.find(textStart) != std::string::npos;
    EXPECT_EQ(logged, 1) << outcome.errors;
    ASSERT_EQ(outcome.events.size(), 1u);
    const auto& event = outcome.events[0];
    EXPECT_EQ(event.GetName(), ak::diagnostics::eventName_CriticalError);
    EXPECT_EQ(crashReporterProperty(event, ak::diagnostics::originPropertyKey), "qvagentd::UnhandledCPlusException");
    EXPECT_EQ(crashReporterProperty(event, ak::diagnostics::messagePropertyKey).rfind(textStart, 0), 0u);
}

TEST(UnhandledExceptionReporter, AnExceptionEscapingAQueueNamesTheQueue) {
    const CrashOutcome outcome = crashReporterRun("CrashOnQueue");
    crashReporterExpectOneReport(outcome,
                                 "Unhandled C++ exception in queue com.example.crash-reporter: the queue gave up");
}

TEST(UnhandledExceptionReporter, ADirectTerminateCarriesTheBacktrace) {
    const CrashOutcome outcome = crashReporterRun("CrashDirectTerminate");
    crashReporterExpectOneReport(outcome,
                                 "Unhandled C++ exception: <terminate handler called without current exception>");
    // The reference binds to the returned temporary and extends its life to the end of the test.
    const std::string& event = crashReporterProperty(outcome.events.at(0), ak::diagnostics::messagePropertyKey);
    const auto backtrace = event.find("\nBacktrace:\n");
    ASSERT_NE(backtrace, std::string::npos) << event;
    // The heading with its two line breaks is 12 characters long, so a larger size proves that
    // text follows it.
    EXPECT_GT(event.size(), backtrace + 12) << event;
}

TEST(UnhandledExceptionReporter, AThrownValueOfNoExceptionTypeIsUnknown) {
    crashReporterExpectOneReport(crashReporterRun("CrashThrownInt"), "Unhandled C++ exception: <unknown exception>");
}

TEST(UnhandledExceptionReporter, TwoThreadsFailingTogetherGiveOneReport) {
    const CrashOutcome outcome = crashReporterRun("CrashTwoThreads");
    crashReporterExpectOneReport(outcome, "Unhandled C++ exception: ");
    const std::string& text = outcome.criticalLines.at(0);
    // Either thread may get there first. The line must end with one thread's message, so nothing
    // of the other may be appended.
    EXPECT_TRUE(text.ends_with("first thread") || text.ends_with("second thread")) << text;
}

TEST(UnhandledExceptionReporter, AnAllocationFailureIsReportedWithItsBacktrace) {
    const CrashOutcome outcome = crashReporterRun("CrashAllocation");
    crashReporterExpectOneReport(outcome, "Unhandled C++ exception: memory allocation failure - backtrace: ");
    const std::string& text = outcome.criticalLines.at(0);
    // Here the backtrace begins on the same line as the heading, so the line must be longer than
    // the heading alone.
    EXPECT_GT(text.size(), std::string("Unhandled C++ exception: memory allocation failure - backtrace: ").size());
}

// The address a backtrace line names ("... [0x...]").
std::uintptr_t crashReporterFrameAddress(const std::string& line) {
    // Searches from the right, because a symbol name earlier in the line could contain a similar
    // bracket.
    const auto open = line.rfind("[0x");
    if (open == std::string::npos) return 0;
    // Skips the bracket. Base 16 accepts the 0x prefix and parsing stops at the closing bracket,
    // so "[0x1f4]" gives 500.
    return static_cast<std::uintptr_t>(std::strtoull(line.c_str() + open + 1, nullptr, 16));
}

// The first line is this function's own frame: the second is the return address into its caller.
[[gnu::noinline]] void crashReporterCheckBacktraceStartsHere() {
    // Asks the compiler for this function's return address, a reference that does not depend on
    // GetBacktrace. It needs a real call, hence the noinline above.
    const std::uintptr_t caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    const std::vector<std::string> frames = GetBacktrace(0);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(crashReporterFrameAddress(frames[1]), caller) << frames[0] << "\n" << frames[1];

    // The text form must start at the same frame as the vector form, so its second line is
    // compared with the same address.
    std::istringstream text(GetBacktraceText(0));
    std::string first, second;
    std::getline(text, first);
    std::getline(text, second);
    EXPECT_EQ(crashReporterFrameAddress(second), caller) << first << "\n" << second;

    // Skipping one frame drops this function's own, which moves the caller from index 1 to index
    // 0.
    const std::vector<std::string> skipped = GetBacktrace(1);
    ASSERT_GE(skipped.size(), 1u);
    EXPECT_EQ(crashReporterFrameAddress(skipped[0]), caller) << skipped[0];
}

TEST(UnhandledExceptionReporter, BacktracesStartAtTheCaller) { crashReporterCheckBacktraceStartsHere(); }

}  // namespace
