/*
 * Checks how StopWatch measures, formats and logs the time a scope took. The StopWatchFormat tests
 * call the static functions directly. The StopWatchTest ones let a watch go out of scope and then
 * read the lines that the fixture's logging facility collected, so the inner braces matter: the
 * line is written by the destructor and must exist before Lines() is called.
 */
#include "Mac/Common/Utility/StopWatch.h"
#include "tests/support/FixedLog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Captured {
    std::string category;
    std::string message;
};

// Every line of the shared logger goes to a list instead of the unified log.
class StopWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        bxtest::useFixedLog(std::string("test.stopwatch"), 3, false);
        // Trace starts switched off for every test of the fixture; DisabledLevelWritesNothing
        // relies on it.
        bxtest::programContext().log().setTraceLoggingEnabled(false);
        bxtest::programContext().log().setCustomLoggingFacility([this](std::uint8_t, std::optional<std::string_view>,
                                                                       std::optional<std::string_view> category,
                                                                       std::string_view message) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_lines.push_back({category ? std::string(*category) : "<none>", std::string(message)});
        });
    }

    // The facility holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed, or a later log line would write to a dead list.
    void TearDown() override { bxtest::programContext().log().setCustomLoggingFacility(nullptr); }

    // Returns a copy made under the lock, so the caller can examine it while logging goes on.
    std::vector<Captured> Lines() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_lines;
    }

    std::mutex m_lock;
    std::vector<Captured> m_lines;
};

TEST(StopWatchFormat, FormatTimeInterval) {
    struct Case {
        unsigned long long ns;
        const char* text;
    };
    // A unit is left only when its bound is passed: 1000 ns stays in nanoseconds and 1001 ns
    // becomes 1.001 µs. Three decimals are kept, so 1000001 ns reads 1.000 ms.
    const Case cases[] = {
        {0, "0 ns"},
        {999, "999 ns"},
        {1'000, "1000 ns"},
        {1'001, "1.001 \xC2\xB5s"},
        {1'000'000, "1000.000 \xC2\xB5s"},
        {1'000'001, "1.000 ms"},
        {1'500'000, "1.500 ms"},
        {1'000'000'000, "1000.000 ms"},
        {1'000'000'001, "1.000 sec"},
        {62'345'000'000, "62.345 sec"},
    };
    for (const Case& c : cases) EXPECT_EQ(StopWatch::FormatTimeInterval(c.ns), c.text) << c.ns;
}

TEST(StopWatchFormat, ThresholdRoundsToTheNearestNanosecond) {
    struct Case {
        unsigned long long elapsed;
        double threshold;
        bool reached;
    };
    // Reaching the threshold exactly counts, and a negative threshold is reached at once. The last
    // case is 1e21 ns, more than 64 bits can hold, so even the largest elapsed time must stay
    // below it.
    const Case cases[] = {
        {50'000'000, 0.1, false}, {99'999'999, 0.1, false}, {100'000'000, 0.1, true},
        {0, 0.0, true},           {0, -1.0, true},          {1, 1.5e-9, false},  // 1.5 ns rounds up to 2
        {2, 1.5e-9, true},        {1, 1.4e-9, true},                             // 1.4 ns rounds down to 1
        {~0ULL, 1e12, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StopWatch::ReachesThreshold(c.elapsed, c.threshold), c.reached)
            << c.elapsed << " ns against " << c.threshold << " s";
}

TEST(StopWatchFormat, TicksAreMonotonic) {
    const uint64_t first = StopWatch::GetNanosecondTicks();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // sleep_for waits at least the time asked for, so 2 ms is a lower bound; an upper bound would
    // depend on the machine's load.
    EXPECT_GE(StopWatch::GetNanosecondTicks() - first, 2'000'000u);
}

TEST_F(StopWatchTest, WritesOneLineWhenTheScopeReachesTheThreshold) {
    {
        StopWatch watch("validate chain", BXLogCategoryCertificate, BXLogLevelInfo, 0.001, "Validate", __FILE__, 42);
        // Five times the threshold of 1 ms, which also puts the time in the range written in
        // milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<Captured> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, "Certificate");
    // The line number is the 42 passed in above, and the path is matched only from its last slash,
    // so the build folder does not matter.
    EXPECT_NE(lines[0].message.find("/StopWatchTests.cpp:42 Validate \xE2\x8F\xB1 validate chain took "),
              std::string::npos)
        << lines[0].message;
    EXPECT_NE(lines[0].message.find(" ms"), std::string::npos) << lines[0].message;
}

TEST_F(StopWatchTest, ShortScopesStayBelowALongThreshold) {
    { StopWatch watch("quick", BXLogCategoryDefault, BXLogLevelInfo, 3600.0, "Quick", __FILE__, __LINE__); }
    EXPECT_TRUE(Lines().empty());
}

TEST_F(StopWatchTest, ZeroThresholdAlwaysLogsAndNoCategoryMeansDefault) {
    { StopWatch watch("peer check", std::nullopt, BXLogLevelVerbose, 0, "Check", __FILE__, __LINE__); }
    const std::vector<Captured> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, "Default");
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(lines[0].message.rfind("V ", 0), 0u) << lines[0].message;
}

TEST_F(StopWatchTest, DisabledLevelWritesNothing) {
    { StopWatch watch("traced", BXLogCategoryDefault, BXLogLevelTrace, 0, "Traced", __FILE__, __LINE__); }
    EXPECT_TRUE(Lines().empty());

    bxtest::programContext().log().setTraceLoggingEnabled(true);
    { StopWatch watch("traced", BXLogCategoryDefault, BXLogLevelTrace, 0, "Traced", __FILE__, __LINE__); }
    // The watch has been destroyed by now, so its line was written while trace was still on.
    bxtest::programContext().log().setTraceLoggingEnabled(false);
    // One line in all: the first watch left none, even afterwards.
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(StopWatchTest, PlatformStopWatchFormatsItsNameAndLogsWhenDestroyed) {
    {
        // The arguments after the line number fill the format, giving "call checkin #3".
        auto watch = std::make_shared<OCStopWatch>("call %s #%d", BXLogCategoryUpdater, BXLogLevelInfo, 0.0,
                                                   "updaterCall", __FILE__, 7, "checkin", 3);
        watch->start();
        // Starting logs nothing; the line comes when the last shared pointer is released at the
        // end of the block.
        EXPECT_TRUE(Lines().empty());
    }
    const std::vector<Captured> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].category, "Updater");
    EXPECT_NE(lines[0].message.find("\xE2\x8F\xB1 call checkin #3 took "), std::string::npos) << lines[0].message;
}

}  // namespace
