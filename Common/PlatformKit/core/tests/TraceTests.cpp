/*
 * Follows lines from CTrace to the process logger and checks their text, type, category and
 * filtering. A shared Recorder installs itself as the logger's custom facility and stores what it
 * is handed; tests call Take to read and clear it. The logger is global, so the fixture resets its
 * trace switch, categories and facility before and after each test. One test removes the facility
 * to look for its line in the unified log instead.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/MemoryScope.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Frameworks/Log/Log.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/StoreRecords.h"

namespace {

// Owns its strings, so a line stays valid after the logging call that produced it. The optionals
// keep a missing subsystem or category apart from an empty one.
struct Line {
    oslog::Type type;
    std::optional<std::string> subsystem;
    std::optional<std::string> category;
    std::string message;
};

// The process's logger, made without the agent configuration, with every line it is handed recorded.
class Recorder {
public:
    static Recorder& shared() {
        // The static is set up once, on first use, and never deleted. The facility installed by
        // attach captures this, so a destroyed Recorder would leave the logger with a dangling
        // pointer at exit.
        static Recorder* recorder = [] {
            // The fixed logger has to be in place before attach, which installs the facility on
            // programContext().log().
            bxtest::useFixedLog(std::string("com.example.coretests"), 3, false);
            auto* r = new Recorder();
            r->attach();
            return r;
        }();
        return *recorder;
    }

    void attach() {
        // Replaces whatever facility was set before, so calling it again after a test has put in
        // its own restores the recording.
        bxtest::programContext().log().setCustomLoggingFacility(
            [this](std::uint8_t type, std::optional<std::string_view> subsystem,
                   std::optional<std::string_view> category, std::string_view message) {
                // Lines may come from a thread other than the one that calls Take, hence the lock.
                // The string views are copied because they need not outlive the callback.
                std::lock_guard lock(m_mutex);
                m_lines.push_back(
                    {static_cast<oslog::Type>(type), subsystem ? std::optional<std::string>(*subsystem) : std::nullopt,
                     category ? std::optional<std::string>(*category) : std::nullopt, std::string(message)});
            });
    }

    std::vector<Line> Take() {
        std::lock_guard lock(m_mutex);
        // Hands out the lines and leaves an empty list in one step under the lock, so no line is
        // lost or returned twice.
        return std::exchange(m_lines, {});
    }

private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

class TraceTest : public ::testing::Test {
protected:
    // Creates the recorder first, since it brings up the logger the next calls use. Take comes
    // last and throws away lines left from earlier work, so a test can count its lines from zero.
    void SetUp() override {
        Recorder::shared();
        bxtest::programContext().log().setTraceLoggingEnabled(false);
        bxtest::programContext().log().setTraceLoggingCategories(std::nullopt);
        Recorder::shared().attach();
        Recorder::shared().Take();
    }
    // Runs the same reset again, so a throwing or removed facility and an enabled trace switch do
    // not leak into other tests of the program.
    void TearDown() override { SetUp(); }
};

TEST_F(TraceTest, LineFormatAndType) {
    enum class Mode { Fast = 7 };
    struct Case {
        char letter;
        const char* file;
        int line;
        std::string expected;
        BXLogLevel level;
    };
    const std::vector<Case> cases = {
        {'W', "/src/qvagentd/Impls/F.mm", 125, "W /F.mm:125 value 5 text 7", BXLogLevelWarning},
        {'C', "F.cpp", 3, "C F.cpp:3 value 5 text 7", BXLogLevelCritical},  // no slash: the whole name
        {'E', "/a/F.cpp", 1, "E /F.cpp:1 value 5 text 7", BXLogLevelError},
        {'I', "/a/F.cpp", 2, "I /F.cpp:2 value 5 text 7", BXLogLevelInfo},
        {'V', "/a/F.cpp", 4, "V /F.cpp:4 value 5 text 7", BXLogLevelVerbose},
    };
    for (const auto& c : cases) {
        // The scoped enum is passed to %d as it is and comes out as 7.
        pk::CTrace::Trace(c.letter, c.file, c.line, "value %d %s %d", 5, "text", Mode::Fast);
        const auto lines = Recorder::shared().Take();
        ASSERT_EQ(1u, lines.size()) << c.expected;
        EXPECT_EQ(c.expected, lines[0].message);
        EXPECT_EQ("xplat", lines[0].category.value_or(""));
        EXPECT_EQ("com.example.coretests", lines[0].subsystem.value_or(""));
        // The expected type comes from the logger's own mapping, so this checks the step from
        // letter to level and not the mapping itself.
        EXPECT_EQ(bxtest::programContext().log().osLogTypeForLevel(c.level), lines[0].type) << c.expected;
    }
}

TEST_F(TraceTest, NullFormatStillWritesThePrefix) {
    pk::CTrace::Trace('I', "/x/F.cpp", 12, nullptr);
    const auto lines = Recorder::shared().Take();
    ASSERT_EQ(1u, lines.size());
    // The space after the line number belongs to the prefix, so it stays even when no message
    // follows.
    EXPECT_EQ("I /F.cpp:12 ", lines[0].message);
}

TEST_F(TraceTest, BadFormatGivesFixedErrorLineWithTheFullPath) {
    // A wide character outside the C locale's character set makes the formatter fail.
    pk::CTrace::Trace('V', "/src/Common/F.cpp", 77, "%ls", L"\u00e9");
    const auto lines = Recorder::shared().Take();
    ASSERT_EQ(1u, lines.size());
    // The replacement line is always an error, although the call asked for 'V', and it keeps the
    // whole path so that the faulty call can be found.
    EXPECT_EQ("E /src/Common/F.cpp:77 bad format", lines[0].message);
    EXPECT_EQ(bxtest::programContext().log().osLogTypeForLevel(BXLogLevelError), lines[0].type);
    // CTrace::Format turns the failure into empty text, whereas CString::Format throws
    // std::length_error for the same input.
    EXPECT_EQ("", pk::CTrace::Format("%ls", L"\u00e9"));
    EXPECT_EQ("a 1", pk::CTrace::Format("a %d", 1));
}

TEST_F(TraceTest, TraceLinesFollowTheXplatCategory) {
    struct Case {
        bool traceOn;
        std::optional<std::set<std::string>> categories;
        bool written;
    };
    // A 'T' line needs the trace switch on and, if a category set is given, "xplat" in it. No set
    // means no restriction by category, and a set without "xplat" silences the line even with the
    // switch on.
    const std::vector<Case> cases = {
        {false, std::nullopt, false},
        {true, std::nullopt, true},
        {true, std::set<std::string>{"xplat"}, true},
        {true, std::set<std::string>{"Checkin", "Dispatch"}, false},
    };
    for (const auto& c : cases) {
        bxtest::programContext().log().setTraceLoggingEnabled(c.traceOn);
        bxtest::programContext().log().setTraceLoggingCategories(c.categories);
        pk::CTrace::Trace('T', "/a/F.cpp", 5, "deep");
        // Written in all rows, so the log is known to work when the 'T' line is missing. It is
        // sent second, which is why lines.back() finds it whether one or two lines arrive.
        pk::CTrace::Trace('E', "/a/F.cpp", 6, "error lines ignore the category");
        const auto lines = Recorder::shared().Take();
        ASSERT_EQ(c.written ? 2u : 1u, lines.size());
        if (c.written) {
            EXPECT_EQ("T /F.cpp:5 deep", lines[0].message);
            EXPECT_EQ(bxtest::programContext().log().osLogTypeForLevel(BXLogLevelTrace), lines[0].type);
        }
        EXPECT_EQ("E /F.cpp:6 error lines ignore the category", lines.back().message);
    }
}

TEST_F(TraceTest, OtherFirstCharactersUseTheDefaultType) {
    // WriteLog takes a finished line and reads the type from its first character. "D" matches no
    // known letter and an empty line has none, so both fall back to the default type; the text
    // itself is not changed.
    pk::CTrace::WriteLog("D something");
    pk::CTrace::WriteLog("");
    const auto lines = Recorder::shared().Take();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(oslog::Type::Default, lines[0].type);
    EXPECT_EQ("D something", lines[0].message);
    EXPECT_EQ(oslog::Type::Default, lines[1].type);
}

TEST_F(TraceTest, ShouldTraceMapsLevels) {
    struct Case {
        int32_t level;
        bool whenTraceOff;
    };
    // 5 asks about the logger's trace level (off here); unknown values ask about info.
    const std::vector<Case> cases = {{0, true},  {1, true}, {2, true},  {3, true},  {4, true},
                                     {5, false}, {6, true}, {-1, true}, {100, true}};
    // The casts include numbers that match no named level, such as -1 and 100, to show that
    // unexpected values do not switch a line off.
    for (const auto& c : cases)
        EXPECT_EQ(c.whenTraceOff, pk::CTrace::ShouldTrace(static_cast<pk::TraceLevel>(c.level))) << c.level;
    bxtest::programContext().log().setTraceLoggingEnabled(true);
    EXPECT_TRUE(pk::CTrace::ShouldTrace(pk::TraceLevel::Trace));
}

TEST_F(TraceTest, TraceNeverThrows) {
    // Stands in for a logger that fails in the middle of a call. Trace has to contain the
    // exception, because callers use it without expecting errors; TearDown puts the recorder back.
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {
            throw std::runtime_error("facility failed");
        });
    EXPECT_NO_THROW(pk::CTrace::Trace('E', "/a/F.cpp", 1, "x %s", "y"));
    // A null file name must not throw either.
    EXPECT_NO_THROW(pk::CTrace::Trace('E', nullptr, 1, "x"));
}

TEST_F(TraceTest, MemoryScopeOnlyTraces) {
    // The scope's messages are 'T' lines, so nothing would be recorded with the switch off. No
    // category set is active here, which lets their "CallTrace" category through.
    bxtest::programContext().log().setTraceLoggingEnabled(true);
    pk::memory::CMemoryScope scope;
    EXPECT_FALSE(scope.HoldsPool());
    scope.Cleanup();  // nothing held: nothing written
    scope.Initialize();
    scope.Initialize();  // already held: nothing more
    EXPECT_TRUE(scope.HoldsPool());
    scope.Cleanup();
    EXPECT_FALSE(scope.HoldsPool());
    const auto lines = Recorder::shared().Take();
    // Two lines for five calls: the first Cleanup has nothing to release and the second Initialize
    // finds a pool already held, so neither writes.
    ASSERT_EQ(2u, lines.size());
    const std::string pushed = lines[0].message;
    const std::string popped = lines[1].message;
    EXPECT_EQ(0u, pushed.find("T [**] Initialize /MemoryScope.cpp:")) << pushed;
    EXPECT_EQ(0u, popped.find("T [**] Cleanup /MemoryScope.cpp:")) << popped;
    // Returns what follows the marker, or empty text if the marker is missing. The emptiness check
    // below is needed because two missing markers would otherwise compare as equal addresses.
    const auto address = [](const std::string& text, const std::string& marker) {
        const auto at = text.find(marker);
        return at == std::string::npos ? std::string() : text.substr(at + marker.size());
    };
    const std::string pushedAddress = address(pushed, "Pushed autorelease pool @ ");
    EXPECT_FALSE(pushedAddress.empty()) << pushed;
    EXPECT_EQ(pushedAddress, address(popped, "Popping autorelease pool @ "));
    EXPECT_EQ("CallTrace", lines[0].category.value_or(""));

    bxtest::programContext().log().setTraceLoggingEnabled(false);
    // With tracing off the same calls are made and leave no line behind.
    scope.Initialize();
    scope.Cleanup();
    EXPECT_TRUE(Recorder::shared().Take().empty());
}

TEST_F(TraceTest, WithoutCustomFacilityLinesReachTheUnifiedLog) {
    // In this process, not a forked child: a child of a threaded process can inherit a lock another thread
    // held at the fork and hang. The store is the test run's own; a text of this process finds its record.
    bxtest::programContext().log().setCustomLoggingFacility(nullptr);
    // The process id makes the text specific to this run, and the record filter also compares the
    // pid, so records from other processes are not picked up.
    const std::string marker = "stored " + std::to_string(::getpid());
    pk::CTrace::Trace('E', "/src/Common/F.cpp", 31, "%s", marker.c_str());
    std::string found;
    for (const auto& record : bxtest::storeRecords([&](const oslog::Record& r) {
             return r.pid == ::getpid() && r.message.find(marker) != std::string::npos;
         }))
        found += record.subsystem + "|" + record.category + "|" + std::string(oslog::typeName(record.type)) + "|" +
                 record.message + "\n";
    // The loop joins all records that match, so a line stored twice fails here just as a missing
    // one does. This also shows the subsystem, category and type as they were stored.
    EXPECT_EQ("com.example.coretests|xplat|Error|E /F.cpp:31 " + marker + "\n", found);
}

}  // namespace
