// The trigger base, the time, registration and boot triggers and the reboot detection, on a fake clock.
#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "Common/AgentKit/scheduler/Trigger.h"
#include "Common/AgentKit/scheduler/tests/SchedulerTestSupport.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"

namespace ak::scheduler {
namespace {

using schedtest::T;
using schedtest::Text;
// Adding even one second to this overflows a signed integer, which is undefined behaviour in C++,
// so the arithmetic on seconds has to saturate.
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
// "Never" is an ordinary time at the far end of the range, not an empty value. Comparisons with
// the current time therefore work without a special case.
const pk::CUtcDateTime kNeverFires = pk::CUtcDateTime::MaxValue();

// A test that does not set clock_ runs at 2024-01-10 12:00:00 UTC; the registration and boot tests
// count from that time.
class TriggerTest : public schedtest::SchedulerTest {};

TEST_F(TriggerTest, TimeTriggerInitialCalculationFindsTheFirstGridTimeAfterNow) {
    // The grid is the start plus whole multiples of the repetition, and the result lies strictly
    // after the reference time, now + offset. With 7 s and 61 s elapsed, 8 steps reach 56 s, so
    // the ninth at 63 s is next. With an offset of -7200 the reference is 08:30, which gives
    // 09:00. Without a repetition the start is returned even if it is past.
    struct Case {
        const char *start, *now;
        int64_t repetition, offset;
        const char* next;
    } cases[] = {
        {"2024-01-10T08:00:00Z", "2024-01-10T10:30:00Z", 3600, 0, "2024-01-10T11:00:00.0000000Z"},
        {"2024-01-10T08:00:00Z", "2024-01-10T11:00:00Z", 3600, 0, "2024-01-10T12:00:00.0000000Z"},  // at a grid time
        {"2024-01-10T00:00:00Z", "2024-01-10T00:01:00Z", 7, 0, "2024-01-10T00:01:03.0000000Z"},
        {"2024-01-10T08:00:00Z", "2024-01-10T10:30:00Z", 3600, -7200, "2024-01-10T09:00:00.0000000Z"},
        {"2024-01-12T08:00:00Z", "2024-01-10T10:30:00Z", 3600, 0, "2024-01-12T08:00:00.0000000Z"},  // future start
        // A year-1 boundary with a 60-s repetition: found by division, not by 10^9 additions.
        {"0001-01-01T00:00:00Z", "2024-01-10T10:30:30.5Z", 60, 0, "2024-01-10T10:31:00.0000000Z"},
        {"2024-01-10T08:00:00Z", "2024-01-10T10:30:00Z", 0, 0, "2024-01-10T08:00:00.0000000Z"},  // due at once
    };
    for (const auto& c : cases) {
        clock_.Set(c.now);
        CTimeTrigger trigger("t", T(c.start), c.repetition);
        // False keeps a next time that is already there. A new trigger has none, so the
        // calculation does take place here.
        trigger.CalculateInitialTriggerTime(false, c.offset);
        EXPECT_EQ(Text(trigger.GetNextTriggerTime()), c.next) << c.start << " at " << c.now;
    }
}

TEST_F(TriggerTest, TimeTriggerAfterALaunchMovesOnTheGrid) {
    clock_.Set("2024-01-10T10:30:00Z");
    CTimeTrigger trigger("t", T("2024-01-10T08:00:00Z"), 3600);
    trigger.CalculateInitialTriggerTime(false, 0);
    trigger.SetTriggeredTime(T("2024-01-10T11:00:01Z"));
    // The next run is counted on the grid from 08:00, not from the launch: a launch one second
    // late still gives 12:00:00 and not 12:00:01, so delays in launching do not add up.
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T12:00:00.0000000Z");
    EXPECT_EQ(Text(trigger.GetLastTriggerTime()), "2024-01-10T11:00:01.0000000Z");
}

TEST_F(TriggerTest, TimeTriggerDownForHoursFiresOnceAndSkipsTheMissedRuns) {
    // Persisted after its 09:00 launch; the daemon was down from 09:10 to 14:20.
    CTimeTrigger before("t", T("2024-01-10T08:00:00Z"), 3600);
    clock_.Set("2024-01-10T08:30:00Z");
    before.CalculateInitialTriggerTime(false, 0);
    // The state saved from here holds 09:00 as the last launch and 10:00 as the next.
    before.SetTriggeredTime(T("2024-01-10T09:00:00Z"));
    const auto state = before.CreateState();

    clock_.Set("2024-01-10T14:20:00Z");
    CTimeTrigger after("t", T("2024-01-10T08:00:00Z"), 3600);
    after.SetState(*state);
    after.CalculateInitialTriggerTime(false, 0);  // a restored time is kept
    // The restored 10:00 is kept although it lies more than four hours back. Moving it on to 15:00
    // at this point would lose the one late run that makes up for the missed ones.
    EXPECT_EQ(Text(after.GetNextTriggerTime()), "2024-01-10T10:00:00.0000000Z");
    EXPECT_TRUE(after.WasNextTriggerMissed());
    // The launch at 14:20 stands for the run due at 10:00. The grid search then starts from 14:20,
    // so 11:00 to 14:00 are passed over.
    after.SetTriggeredTime(clock_.UtcNow());
    EXPECT_EQ(Text(after.GetNextTriggerTime()), "2024-01-10T15:00:00.0000000Z");
    EXPECT_FALSE(after.WasNextTriggerMissed());
}

TEST_F(TriggerTest, TimeTriggerWithoutRepetitionFiresAgainAfterEachCalculationFromScratch) {
    clock_.Set("2024-01-10T10:30:00Z");
    CTimeTrigger trigger("t", T("2024-01-10T08:00:00Z"), 0);
    trigger.CalculateInitialTriggerTime(false, 0);
    // The start at 08:00 is already past at 10:30, so the single run is due at once.
    EXPECT_TRUE(trigger.WasNextTriggerMissed());
    trigger.SetTriggeredTime(clock_.UtcNow());
    EXPECT_EQ(trigger.GetNextTriggerTime(), kNeverFires);
    EXPECT_FALSE(trigger.WasNextTriggerMissed());
    // Kept as the schedules expect: "never" counts as no time yet, so the next start fires it again.
    trigger.CalculateInitialTriggerTime(false, 0);
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T08:00:00.0000000Z");
    EXPECT_TRUE(trigger.WasNextTriggerMissed());
}

TEST_F(TriggerTest, LocalTimeTriggerStaysAtItsLocalTimeUntilTheOffsetChanges) {
    // The expected values hold only where local time is Central European: one hour ahead of UTC
    // before the change on 31 March 2024, two hours after it.
    CTimeTrigger trigger("t", T("2024-01-10T02:30:00"), 86400);  // local: no "Z"
    clock_.Set("2024-03-28T12:00:00Z");                          // CET, +1 h
    trigger.CalculateInitialTriggerTime(false, 0);
    // 02:30 local is 01:30 UTC at +1 h. That time had already passed on 28 March at 12:00 UTC, so
    // the run falls on the 29th.
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-03-29T01:30:00.0000000Z");
    EXPECT_EQ(Text(trigger.GetNextTriggerTime().ToLocalTime()), "2024-03-29T02:30:00.0000000");
    trigger.SetTriggeredTime(T("2024-03-29T01:30:00Z"));
    EXPECT_EQ(Text(trigger.GetNextTriggerTime().ToLocalTime()), "2024-03-30T02:30:00.0000000");
    // Across the change to CEST whole days keep the UTC time: 03:30 local, as written.
    trigger.SetTriggeredTime(T("2024-03-30T01:30:00Z"));
    // The step is 86400 s in UTC. The clocks change at 01:00 UTC on this day, half an hour before
    // the run, so the same UTC time now reads one hour later locally.
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-03-31T01:30:00.0000000Z");
    EXPECT_EQ(Text(trigger.GetNextTriggerTime().ToLocalTime()), "2024-03-31T03:30:00.0000000");
    // Calculated from scratch it is back at 02:30 local.
    clock_.Set("2024-03-31T12:00:00Z");
    // True discards the next time that is already set and converts the local start again with the
    // offset now in force: 02:30 at +2 h is 00:30 UTC.
    trigger.CalculateInitialTriggerTime(true, 0);
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-04-01T00:30:00.0000000Z");
}

TEST_F(TriggerTest, FixedDelayAddsExactlyItsSeconds) {
    clock_.Set("2024-01-10T10:30:00Z");
    CTimeTrigger trigger("t", T("2024-01-10T08:00:00Z"), 3600);
    trigger.SetDelaySeconds(60);
    trigger.CalculateInitialTriggerTime(false, 0);
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T11:01:00.0000000Z");
    // The delay is kept apart from the base time, which stays on the grid.
    EXPECT_EQ(Text(trigger.GetBaseNextTriggerTime()), "2024-01-10T11:00:00.0000000Z");
    EXPECT_EQ(trigger.GetCurrentDelay(), 60);
    trigger.SetTriggeredTime(T("2024-01-10T11:01:00Z"));
    // The launch at 11:01 leads to the grid time 12:00, and the delay is added to that once. Were
    // the delay part of the base time, the runs would drift by a minute per launch.
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T12:01:00.0000000Z");
}

TEST_F(TriggerTest, RandomDelayIsDrawnAgainAfterEveryLaunchWithinItsBound) {
    clock_.Set("2024-01-10T10:30:00Z");
    CTimeTrigger trigger("t", T("2024-01-10T08:00:00Z"), 3600);
    trigger.SetDelayIntervalSeconds(300);
    trigger.CalculateInitialTriggerTime(false, 0);
    std::set<int64_t> delays;
    for (int launch = 0; launch < 60; ++launch) {
        const int64_t delay = trigger.GetCurrentDelay();
        // Both ends of the interval are allowed, which makes 301 possible values for a bound of
        // 300.
        EXPECT_GE(delay, 0);
        EXPECT_LE(delay, 300);
        EXPECT_EQ(trigger.GetNextTriggerTime(), AddSeconds(trigger.GetBaseNextTriggerTime(), delay));
        delays.insert(delay);
        // Launching at the delayed time is enough to move on by one hour, since a delay of at most
        // 300 s stays well below the repetition of 3600 s.
        trigger.SetTriggeredTime(trigger.GetNextTriggerTime());
    }
    // 60 draws from 301 values all alike has a chance of about 10^-147.
    EXPECT_GT(delays.size(), 1u);
}

TEST_F(TriggerTest, DelayDrawClampsItsBoundToThe32BitRange) {
    // A bound of zero or less means no random delay. The smallest int64 is included because it has
    // no positive counterpart.
    EXPECT_EQ(CTrigger::CalculateDelayInterval(-5), 0);
    EXPECT_EQ(CTrigger::CalculateDelayInterval(std::numeric_limits<int64_t>::min()), 0);
    EXPECT_EQ(CTrigger::CalculateDelayInterval(0), 0);
    // The draws are random, so they are repeated. The loop checks their range only, not that both
    // 0 and 1 turn up.
    for (int i = 0; i < 20; ++i) {
        const int64_t one = CTrigger::CalculateDelayInterval(1);
        EXPECT_TRUE(one == 0 || one == 1) << one;
        // 2^40 is above the largest 32-bit value, 4294967295, so the draw has to stay at or below
        // that limit.
        const int64_t big = CTrigger::CalculateDelayInterval(int64_t(1) << 40);
        EXPECT_GE(big, 0);
        EXPECT_LE(big, int64_t(std::numeric_limits<uint32_t>::max()));
    }
}

TEST_F(TriggerTest, HugeSecondsSaturateToNeverInsteadOfOverflowing) {
    clock_.Set("2024-01-10T10:30:00Z");
    {
        CTimeTrigger trigger("delay", T("2024-01-10T08:00:00Z"), 3600);
        trigger.SetDelaySeconds(kInt64Max);
        trigger.SetDelayIntervalSeconds(kInt64Max);  // the draw plus the delay saturates too
        trigger.CalculateInitialTriggerTime(false, 0);
        EXPECT_EQ(trigger.GetNextTriggerTime(), kNeverFires);
        // The fixed delay alone already reaches the limit, so whatever the draw adds must leave
        // the sum there and not wrap it to a negative delay.
        EXPECT_EQ(trigger.GetCurrentDelay(), kInt64Max);
    }
    {
        CTimeTrigger trigger("repetition", T("0001-01-01T00:00:00Z"), kInt64Max);
        // The start in year 1 is long past, and one step of this size leads beyond the last
        // representable time, so there is no next grid time.
        trigger.CalculateInitialTriggerTime(false, 0);
        EXPECT_EQ(trigger.GetNextTriggerTime(), kNeverFires);
    }
    {
        CTimeTrigger trigger("offset", T("2024-01-10T08:00:00Z"), 60);
        trigger.CalculateInitialTriggerTime(false, kInt64Max);
        // The offset pushes the reference time to the end of the range, and no grid time lies
        // after it.
        EXPECT_EQ(trigger.GetNextTriggerTime(), kNeverFires);
        // The opposite extreme puts the reference before the start, so the start itself is the
        // first run.
        trigger.CalculateInitialTriggerTime(true, std::numeric_limits<int64_t>::min());
        EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T08:00:00.0000000Z");  // reference long past
    }
    {
        CRegistrationTrigger trigger("registration");
        trigger.SetDelaySeconds(kInt64Max);
        trigger.CalculateInitialTriggerTime(false, 0);
        EXPECT_EQ(trigger.GetNextTriggerTime(), kNeverFires);
    }
}

TEST_F(TriggerTest, RegistrationDelayCountsTwice) {
    CRegistrationTrigger trigger("registration");
    // The start boundary is the clock's time when the trigger is made, as the constructor is given
    // none.
    EXPECT_EQ(Text(trigger.GetStartBoundary()), "2024-01-10T12:00:00.0000000Z");
    trigger.SetDelaySeconds(1800);
    trigger.CalculateInitialTriggerTime(false, 0);
    // Half an hour of delay gives a full hour: 12:00 + 2 × 1800 s = 13:00.
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T13:00:00.0000000Z");

    CRegistrationTrigger undelayed("registration");
    undelayed.CalculateInitialTriggerTime(false, 0);
    // Without a delay there is no run at all, not one at the boundary itself.
    EXPECT_EQ(undelayed.GetNextTriggerTime(), kNeverFires);
}

TEST_F(TriggerTest, FirstStartAfterInstallationIsARebootWithItsEvent) {
    // The constructor does the whole check: it compares, stores the time and sends the event. The
    // store and the clock therefore have to be prepared before this line, and the trigger made
    // next has no part in the detection.
    const CRebootDetection detection(store_.Low(), telemetry_.Manager());
    CBootTrigger trigger("boot", T("2024-01-01T00:00:00Z"), detection);
    EXPECT_EQ(store_.Low().GetValue("lastBootTrigger", ""), "2024-01-10T12:00:00.0000000Z");
    EXPECT_EQ(store_.Values(0).count("lastboottrigger"), 1u);  // the common store's keys are lower case
    const auto events = telemetry_.Events();
    // ASSERT stops the test here, since indexing into an empty list below would be undefined.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetName(), "qvagentd rebooted");
    ASSERT_EQ(events[0].GetProperties().size(), 7u);  // the agent information follows
    EXPECT_EQ(events[0].GetProperties()[1].first, "agent id");
    EXPECT_EQ(events[0].GetProperties()[0].first, "lastboottrigger");
    EXPECT_EQ(events[0].GetProperties()[0].second, "2024-01-10T12:00:00.0000000Z");

    trigger.CalculateInitialTriggerTime(false, 0);
    // The run is due 120 s after the calculation. The trigger's start on 1 January, being past,
    // does not affect it.
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T12:02:00.0000000Z");
    // Each trigger considers the reboot once; after its launch it is done.
    trigger.SetTriggeredTime(T("2024-01-10T12:02:00Z"));
    EXPECT_EQ(trigger.GetNextTriggerTime(), kNeverFires);
    // Even a forced calculation does not bring the boot run back once it has been launched.
    trigger.CalculateInitialTriggerTime(true, 0);
    EXPECT_EQ(trigger.GetNextTriggerTime(), kNeverFires);
}

TEST_F(TriggerTest, BootTriggerMadeAfterTheClearNeverFires) {
    CRebootDetection detection(store_.Low(), telemetry_.Manager());
    CBootTrigger during("during start", T("2024-01-01T00:00:00Z"), detection);
    detection.Clear();  // the end of the scheduler's start
    CBootTrigger later("after start", T("2024-01-01T00:00:00Z"), detection);
    later.CalculateInitialTriggerTime(false, 0);
    EXPECT_EQ(later.GetNextTriggerTime(), kNeverFires);
    // This trigger was made while the reboot was still reported, yet Clear takes effect on it. The
    // result is read at the calculation and not at construction, so the calculation has to come
    // before Clear for a boot run to be planned.
    during.CalculateInitialTriggerTime(false, 0);
    EXPECT_EQ(during.GetNextTriggerTime(), kNeverFires);
    EXPECT_EQ(telemetry_.Events().size(), 1u);  // detected once, when the detection was made
}

// The triggers sharing one detection each consider its result once; the detection compares only when made.
TEST_F(TriggerTest, TriggersOfOneDetectionEachSeeTheRebootAndNoneDetectsAgain) {
    const CRebootDetection detection(store_.Low(), telemetry_.Manager());
    CBootTrigger first("first", T("2024-01-01T00:00:00Z"), detection);
    CBootTrigger second("second", T("2024-01-01T00:00:00Z"), detection);
    for (CBootTrigger* trigger : {&first, &second}) {
        trigger->CalculateInitialTriggerTime(false, 0);
        EXPECT_EQ(Text(trigger->GetNextTriggerTime()), "2024-01-10T12:02:00.0000000Z") << trigger->GetName();
    }
    EXPECT_EQ(telemetry_.Events().size(), 1u);
    // The detection still reports the reboot after both triggers have used it: that a reboot has
    // been dealt with is remembered per trigger, so one trigger cannot take it away from another.
    EXPECT_TRUE(detection.Rebooted());
}

TEST_F(TriggerTest, RebootDetectionComparesTheBootTimeWithTheLastCheck) {
    // With 3600 s since boot and the clock at 12:00, the boot was at 11:00. A stored check counts
    // as a reboot only if it is earlier, so 11:00:00 itself does not. The offset form 11:30+01:00
    // is 10:30 UTC and thus before the boot, although its digits look later. A missing or
    // unreadable check counts as a reboot.
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        int64_t secondsSinceBoot;
        bool rebooted;
    } cases[] = {
        {"nothing stored", std::nullopt, 3600, true},
        {"checked before the boot", "2024-01-10T10:59:59.0000000Z", 3600, true},
        {"checked after the boot", "2024-01-10T11:00:01.0000000Z", 3600, false},
        {"checked at the boot", "2024-01-10T11:00:00.0000000Z", 3600, false},
        {"not a time", "yesterday", 3600, true},
        {"empty", "", 3600, true},
        {"offset form", "2024-01-10T11:30:00+01:00", 3600, true},
        // An unknown uptime (-1) never dates the boot after a stored check.
        {"uptime unknown, nothing stored", std::nullopt, -1, true},
        {"uptime unknown, checked long ago", "2020-01-01T00:00:00.0000000Z", -1, false},
        {"uptime unknown, not a time", "yesterday", -1, true},
    };
    for (const auto& c : cases) {
        // The store is shared by all cases, so each one sets or deletes the value to clear what
        // the previous case left behind.
        auto& store = store_.Low();
        if (c.stored)
            store.SetValue("lastBootTrigger", *c.stored);
        else
            store.DeleteValue("lastBootTrigger");
        clock_.SetSecondsSinceBoot(c.secondsSinceBoot);
        // Events pile up across the cases, so the number before the check is subtracted later.
        const size_t eventsBefore = telemetry_.Events().size();
        const CRebootDetection detection(store, telemetry_.Manager());
        CBootTrigger trigger("boot", T("2024-01-01T00:00:00Z"), detection);
        trigger.CalculateInitialTriggerTime(false, 0);
        EXPECT_EQ(trigger.GetNextTriggerTime() != kNeverFires, c.rebooted) << c.name;
        EXPECT_EQ(telemetry_.Events().size() - eventsBefore, c.rebooted ? 1u : 0u) << c.name;
        // The stored time is replaced only when a reboot is found. Otherwise the old text stays
        // exactly as it was, or stays absent.
        EXPECT_EQ(store.GetValue("lastBootTrigger", "<none>"),
                  c.rebooted ? "2024-01-10T12:00:00.0000000Z" : c.stored.value_or("<none>"))
            << c.name;
    }
}

TEST_F(TriggerTest, PendingBootLaunchSurvivesAClockChangeButNotATimeZoneChange) {
    const CRebootDetection detection(store_.Low(), telemetry_.Manager());
    CBootTrigger trigger("boot", T("2024-01-01T00:00:00Z"), detection);
    trigger.CalculateInitialTriggerTime(false, 0);
    clock_.Set("2024-01-10T09:00:00Z");  // set back
    // True stands for a changed zone offset. The planned time is in UTC and stays at 12:02, even
    // though the clock now shows 09:00.
    trigger.RecalculateTriggerTime(true);
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T12:02:00.0000000Z");
    trigger.RecalculateTriggerTime(false);
    // The pending run is planned again from the new clock time, 09:00 + 120 s. It is not lost,
    // although the trigger has already considered the reboot.
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T09:02:00.0000000Z");
    trigger.SetTriggeredTime(clock_.UtcNow());
    // After the launch nothing is pending, so the same call that moved the run before now leaves
    // "never" in place.
    trigger.RecalculateTriggerTime(false);
    EXPECT_EQ(trigger.GetNextTriggerTime(), kNeverFires);
}

TEST_F(TriggerTest, RecalculationAfterTheClockWasSetBackStartsAfresh) {
    clock_.Set("2024-01-10T10:30:00Z");
    CTimeTrigger trigger("t", T("2024-01-10T08:00:00Z"), 3600);
    trigger.CalculateInitialTriggerTime(false, 0);
    clock_.Set("2024-01-10T08:30:00Z");
    trigger.RecalculateTriggerTime(true);  // zone offset change: kept
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T11:00:00.0000000Z");
    // Left at 11:00, the trigger would skip the runs at 09:00 and 10:00 that the corrected clock
    // brings round again.
    trigger.RecalculateTriggerTime(false);
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-10T09:00:00.0000000Z");
}

TEST_F(TriggerTest, AgentStateDetailsLeaveOutNever) {
    clock_.Set("2024-01-10T10:30:00Z");
    CTimeTrigger trigger("Checkin_agent.xml", T("2024-01-10T08:00:00Z"), 3600);
    trigger.SetDelaySeconds(5);
    trigger.SetDelayIntervalSeconds(0);
    auto info = trigger.GetAgentStateDetails();
    EXPECT_EQ(info.type, "Time");
    EXPECT_EQ(info.name, "Checkin_agent.xml");
    EXPECT_TRUE(info.enabled);
    EXPECT_EQ(Text(info.startBoundary), "2024-01-10T08:00:00.0000000Z");
    EXPECT_EQ(info.repetitionIntervalSeconds, 3600);
    EXPECT_EQ(info.delaySeconds, 5);
    // The last time is reported before any launch, while the next is left out: a field is omitted
    // when its time is the maximum, and a new trigger has that value only for the next time.
    ASSERT_TRUE(info.lastTrigger);
    EXPECT_FALSE(info.nextTrigger);
    trigger.CalculateInitialTriggerTime(false, 0);
    info = trigger.GetAgentStateDetails();
    ASSERT_TRUE(info.nextTrigger);
    EXPECT_EQ(Text(*info.nextTrigger), "2024-01-10T11:00:00.0000000Z");  // the base time
    // The delay is reported separately, so the actual due time is the base time plus these 5 s,
    // 11:00:05.
    EXPECT_EQ(info.currentDelayIntervalSeconds, 5);
    trigger.SetState([] {
        CState s("");
        // The year is beyond 2199, so it is read as the maximum, and the last time is left out as
        // "never".
        s.AddItemState("lastTrigger", "31197-01-01T00:00:00Z");
        s.AddItemState("nextTrigger", "2024-01-10T11:00:00Z");
        s.AddItemState("enabled", "false");
        s.AddItemState("currentDelay", "0");
        return s;
    }());
    info = trigger.GetAgentStateDetails();
    EXPECT_FALSE(info.lastTrigger);
    EXPECT_FALSE(info.enabled);
}

TEST(TriggerTypeText, NamesTheKindsAndNumbersTheRest) {
    EXPECT_EQ(TriggerTypeText(TriggerType::Calendar), "Calendar");
    EXPECT_EQ(TriggerTypeText(TriggerType::Boot), "Boot");
    EXPECT_EQ(TriggerTypeText(TriggerType::Registration), "Registration");
    EXPECT_EQ(TriggerTypeText(TriggerType::Time), "Time");
    EXPECT_EQ(TriggerTypeText(TriggerType::MaintenanceWindow), "MaintenanceWindow");
    // A value without a name gives its number as text and not an error, so it can still be
    // reported.
    EXPECT_EQ(TriggerTypeText(static_cast<TriggerType>(7)), "7");
}

}  // namespace
}  // namespace ak::scheduler
