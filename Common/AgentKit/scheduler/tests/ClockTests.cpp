// The clock seam and local time under a zone with daylight saving.
#include <gtest/gtest.h>

#include "Common/AgentKit/scheduler/Clock.h"
#include "Common/AgentKit/scheduler/tests/SchedulerTestSupport.h"

namespace ak::scheduler {
namespace {

using schedtest::T;
using schedtest::Text;

// Checks that Clock() answers from whichever fake clock is in scope, and from the system clock
// once they are gone. Creating a FakeClock installs it and leaving its scope restores the previous
// one, so scopes must nest. Local offsets come from the scoped time zone, evaluated at the fake
// time.
TEST(SchedulerClock, FakeClockAcrossDaylightSavingChanges) {
    schedtest::ScopedTimeZone zone(schedtest::kDaylightSavingZone);
    schedtest::FakeClock clock(T("2024-01-10T12:00:00Z"));
    struct Case {
        const char* now;
        int64_t offset;
        const char* local;
    } cases[] = {
        {"2024-01-10T12:00:00Z", 3600, "2024-01-10T13:00:00.0000000"},
        {"2024-03-31T00:59:59Z", 3600, "2024-03-31T01:59:59.0000000"},  // the last second of CET
        {"2024-03-31T01:00:00Z", 7200, "2024-03-31T03:00:00.0000000"},  // 02:00 local is skipped
        {"2024-10-27T00:59:59Z", 7200, "2024-10-27T02:59:59.0000000"},
        {"2024-10-27T01:00:00Z", 3600, "2024-10-27T02:00:00.0000000"},  // 02:00-03:00 local twice
    };
    for (const auto& c : cases) {
        clock.Set(c.now);
        EXPECT_EQ(Clock().UtcNow(), T(c.now));
        EXPECT_EQ(Clock().LocalOffsetSeconds(), c.offset) << c.now;
        EXPECT_EQ(Text(Clock().UtcNow().ToLocalTime()), c.local) << c.now;
    }
    // Moving the fake time leaves the uptime alone: it keeps the default of 3600 seconds.
    EXPECT_EQ(Clock().SecondsSinceBoot(), 3600);
}

TEST(SchedulerClock, ScopesNestAndTheSystemClockComesBack) {
    // The address is kept so that the same object, not merely a similar one, can be recognised
    // afterwards.
    const IClock* system = &Clock();
    {
        schedtest::FakeClock outer(T("2024-01-10T12:00:00Z"));
        {
            // The second argument sets the seconds since boot.
            schedtest::FakeClock inner(T("2030-01-01T00:00:00Z"), 5);
            EXPECT_EQ(Clock().UtcNow(), T("2030-01-01T00:00:00Z"));
            EXPECT_EQ(Clock().SecondsSinceBoot(), 5);
        }
        EXPECT_EQ(Clock().UtcNow(), T("2024-01-10T12:00:00Z"));
    }
    EXPECT_EQ(&Clock(), system);
    // Real time cannot be compared exactly, so the reading is bracketed between two others.
    const pk::CUtcDateTime before = pk::CUtcDateTime::Now();
    const pk::CUtcDateTime now = Clock().UtcNow();
    EXPECT_LE(before, now);
    EXPECT_LE(now, pk::CUtcDateTime::Now());
    EXPECT_GE(Clock().SecondsSinceBoot(), 0);
}

}  // namespace
}  // namespace ak::scheduler
