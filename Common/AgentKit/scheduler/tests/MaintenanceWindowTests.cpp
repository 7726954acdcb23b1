// Next-period merging, the maintenance-window trigger and its stored period, on a fake clock.
#include <gtest/gtest.h>

#include <limits>

#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/scheduler/CalendarTrigger.h"
#include "Common/AgentKit/scheduler/MaintenanceWindow.h"
#include "Common/AgentKit/scheduler/tests/SchedulerTestSupport.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"

namespace ak::scheduler {
namespace {

using schedtest::T;
using schedtest::Text;
// Follows a maintenance period from its definitions to the trigger that fires on it.
// CMaintenanceWindow merges the definitions into one next period, MaintenanceWindowStore keeps
// that period as text in the configuration store, and CMaintenanceWindowTrigger reads it back when
// it calculates, arming itself for the start or the end edge. Most trigger tests write the stored
// period directly and skip the merging. A new period takes effect only at the next calculation, so
// storing must come before recalculating. The calculation reference, which is part of the
// trigger's state, keeps one period from firing twice.
const pk::CUtcDateTime kWindowNever = pk::CUtcDateTime::MaxValue();

// A period definition: every Saturday at the boundary's time of day.
std::unique_ptr<CTrigger> Saturdays(const char* start) {
    CDaysOfWeekMask saturday;
    saturday.Allow("Saturday");
    // A repetition of 0, because the weekly schedule alone brings the trigger back each Saturday.
    auto trigger = std::make_unique<CCalendarTrigger>("mw", T(start), 0);
    trigger->SetSchedule(std::make_unique<CWeeklySchedule>(saturday));
    return trigger;
}

// Puts both ends into one string, so that a failed comparison prints the whole period.
std::string Period(const std::pair<pk::CUtcDateTime, pk::CUtcDateTime>& period) {
    return Text(period.first) + " - " + Text(period.second);
}

class MaintenanceWindowTest : public schedtest::SchedulerTest {};

TEST_F(MaintenanceWindowTest, NextPeriodMergesOverlappingAndTouchingDefinitions) {
    struct Definition {
        // All starts fall on 2 December 2023, a Saturday before the tested times, so only their
        // time of day matters.
        const char* start;
        int64_t hours;
    };
    struct Case {
        const char* name;
        const char* now;
        std::vector<Definition> definitions;
        const char* period;
    } cases[] = {
        {"01:00+4h and 04:00+4h",
         "2024-01-03T12:00:00Z",
         {{"2023-12-02T01:00:00Z", 4}, {"2023-12-02T04:00:00Z", 4}},
         "2024-01-06T01:00:00.0000000Z - 2024-01-06T08:00:00.0000000Z"},
        {"the same in the other order",
         "2024-01-03T12:00:00Z",
         {{"2023-12-02T04:00:00Z", 4}, {"2023-12-02T01:00:00Z", 4}},
         "2024-01-06T01:00:00.0000000Z - 2024-01-06T08:00:00.0000000Z"},
        {"01-03 and 03-05 touch",
         "2024-01-03T12:00:00Z",
         {{"2023-12-02T01:00:00Z", 2}, {"2023-12-02T03:00:00Z", 2}},
         "2024-01-06T01:00:00.0000000Z - 2024-01-06T05:00:00.0000000Z"},
        {"a chain merged whatever the order",
         "2024-01-03T12:00:00Z",
         {{"2023-12-02T05:00:00Z", 2}, {"2023-12-02T03:00:00Z", 2}, {"2023-12-02T01:00:00Z", 2}},
         "2024-01-06T01:00:00.0000000Z - 2024-01-06T07:00:00.0000000Z"},
        {"apart: only the first",
         "2024-01-03T12:00:00Z",
         {{"2023-12-02T01:00:00Z", 1}, {"2023-12-02T03:00:00Z", 1}},
         "2024-01-06T01:00:00.0000000Z - 2024-01-06T02:00:00.0000000Z"},
        {"begun an hour ago, lasting three",
         "2024-01-06T02:00:00Z",
         {{"2023-12-02T01:00:00Z", 3}},
         "2024-01-06T01:00:00.0000000Z - 2024-01-06T04:00:00.0000000Z"},
        {"just over",
         "2024-01-06T04:00:01Z",
         {{"2023-12-02T01:00:00Z", 3}},
         "2024-01-13T01:00:00.0000000Z - 2024-01-13T04:00:00.0000000Z"},
    };
    for (const auto& c : cases) {
        // The clock decides which Saturday is meant. At 02:00 a period of 01:00 plus three hours
        // is still running and is returned with its past start; at 04:00:01 it is over and the one
        // a week later is returned.
        clock_.Set(c.now);
        CMaintenanceWindow window;
        // Lengths are passed in seconds, so 4 hours become 14400.
        for (const auto& d : c.definitions) window.AddPeriod(Saturdays(d.start), d.hours * 3600);
        // Example: 01:00 to 05:00 and 04:00 to 08:00 overlap and give 01:00 to 08:00. Periods that
        // merely touch at 03:00 are joined too, while a gap from 02:00 to 03:00 ends the result at
        // 02:00.
        EXPECT_EQ(Period(window.CalculateNextPeriod()), c.period) << c.name;
    }
}

TEST_F(MaintenanceWindowTest, NoDefinitionsIsNoPeriodAndDeletesTheStoredValue) {
    // A value is planted first, so that the empty store further down proves a deletion.
    store_.Low().SetValue("MAINTENANCEWINDOW", "638400996000000000:638401140000000000");
    CMaintenanceWindow window;
    const auto period = window.CalculateNextPeriod();
    // "No period" is the pair of maximum start and minimum stop, an interval that no time can lie
    // in.
    EXPECT_EQ(period.first, kWindowNever);
    EXPECT_EQ(period.second, pk::CUtcDateTime::MinValue());
    // Writing the "no period" pair removes the value instead of storing two extreme counts.
    MaintenanceWindowStore::SetStartStopPeriod(period.first, period.second, store_.Low());
    EXPECT_TRUE(store_.Values(0).empty());
    // A missing value reads back as the very same pair, so writing and reading agree on how "none"
    // looks.
    EXPECT_EQ(MaintenanceWindowStore::GetNextMaintenanceWindow(store_.Low()), period);
    CMaintenanceWindowTrigger trigger("mw", MaintenanceWindowEdge::Start, T("2024-01-01T00:00:00Z"), 0, store_.Low());
    trigger.CalculateInitialTriggerTime(true, 0);
    EXPECT_EQ(trigger.GetNextTriggerTime(), kWindowNever);
}

TEST_F(MaintenanceWindowTest, HugeLengthsSaturateInsteadOfOverflowing) {
    clock_.Set("2024-01-03T12:00:00Z");
    CMaintenanceWindow window;
    // The one ordinary definition, 01:00 plus an hour. It must survive the two extreme ones added
    // next.
    window.AddPeriod(Saturdays("2023-12-02T01:00:00Z"), 3600);
    window.AddPeriod(Saturdays("2023-12-02T01:30:00Z"), std::numeric_limits<int64_t>::max());
    // A negative length puts the end far before its own start; it must not pull back the end of
    // the merged period.
    window.AddPeriod(Saturdays("2023-12-02T01:30:00Z"), std::numeric_limits<int64_t>::min());
    const auto period = window.CalculateNextPeriod();
    // Looking back 2^63 s has no day to find: that definition never begins; the others still merge.
    EXPECT_EQ(Text(period.first), "2024-01-06T01:00:00.0000000Z");
    // 01:00 plus 3600 seconds. Both extreme definitions start at 01:30, inside this hour, yet
    // neither moves the end.
    EXPECT_EQ(Text(period.second), "2024-01-06T02:00:00.0000000Z");
}

TEST_F(MaintenanceWindowTest, StoredPeriodIsTwoDotNetTickCounts) {
    MaintenanceWindowStore::SetStartStopPeriod(T("2024-01-06T01:00:00Z"), T("2024-01-06T05:00:00Z"), store_.Low());
    // Start and stop are counts of 100-nanosecond ticks joined by a colon. They differ by
    // 144000000000, which is 4 hours of 3600 seconds at 10000000 ticks each.
    EXPECT_EQ(store_.Low().GetValue("MAINTENANCEWINDOW", ""), "638400996000000000:638401140000000000");
    // The name was written in capitals but is listed in lower case, so a direct look into the
    // values has to use the lower-case form.
    EXPECT_EQ(store_.Values(0).count("maintenancewindow"), 1u);
    uint64_t start = 0, stop = 0;
    MaintenanceWindowStore::GetNextMaintenanceWindow(start, stop, store_.Low());
    EXPECT_EQ(start, 638400996000000000u);
    EXPECT_EQ(stop, 638401140000000000u);
    const auto period = MaintenanceWindowStore::GetNextMaintenanceWindow(store_.Low());
    EXPECT_EQ(Period(period), "2024-01-06T01:00:00.0000000Z - 2024-01-06T05:00:00.0000000Z");
    // The text carries no zone mark; the reader has to mark the times as UTC itself.
    EXPECT_TRUE(period.first.IsUtc());
}

TEST_F(MaintenanceWindowTest, StoredValueThatIsNotTwoPlainNumbersIsNoPeriod) {
    struct Case {
        const char* value;
        // One bad half clears both counts: "5:" gives 0 and 0, not 5 and 0. A plain zero is a
        // valid number, so "0:5" keeps its 5.
        uint64_t start, stop;  // the raw counts
    } cases[] = {
        {"1", 0, 0},
        {"1:2:3", 0, 0},
        {"abc:1", 0, 0},
        {"12abc:3", 0, 0},
        {"0:5", 0, 5},
        {"5:0", 5, 0},
        {"", 0, 0},
        {":", 0, 0},
        {"5:", 0, 0},
        {" 5:3", 0, 0},
        {"+5:3", 0, 0},
        {"-5:3", 0, 0},
        {"5:3 ", 0, 0},
        {"9223372036854775808:3", 0, 0},   // beyond the signed 64-bit range
        {"99999999999999999999:3", 0, 0},  // 20 digits
        {"9223372036854775807:1", 9223372036854775807u, 1},
    };
    for (const auto& c : cases) {
        store_.Low().SetValue("MAINTENANCEWINDOW", c.value);
        // Starting from 99 shows that the call writes both outputs even when it rejects the text.
        uint64_t start = 99, stop = 99;
        MaintenanceWindowStore::GetNextMaintenanceWindow(start, stop, store_.Low());
        EXPECT_EQ(start, c.start) << '"' << c.value << '"';
        EXPECT_EQ(stop, c.stop) << '"' << c.value << '"';
        const auto period = MaintenanceWindowStore::GetNextMaintenanceWindow(store_.Low());
        // A zero in either half means no period, even where the raw counts were readable, as with
        // "5:0".
        EXPECT_EQ(period.first == kWindowNever, c.start == 0 || c.stop == 0) << '"' << c.value << '"';
    }
}

TEST_F(MaintenanceWindowTest, StartEdgeFiresOncePerPeriodWithItsOffset) {
    MaintenanceWindowStore::SetStartStopPeriod(T("2024-01-06T01:00:00Z"), T("2024-01-06T05:00:00Z"), store_.Low());
    clock_.Set("2024-01-03T12:00:00Z");
    // The offset is in minutes and may be negative: 01:00 minus 15 gives 00:45, before the period
    // itself begins.
    CMaintenanceWindowTrigger trigger("mw", MaintenanceWindowEdge::Start, T("2024-01-01T00:00:00Z"), -15, store_.Low());
    trigger.CalculateInitialTriggerTime(false, 0);
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-06T00:45:00.0000000Z");
    clock_.Set("2024-01-06T00:45:00Z");
    trigger.SetTriggeredTime(clock_.UtcNow());
    // A launch does not lead to the start a week later, because the trigger knows just the one
    // stored period.
    EXPECT_EQ(trigger.GetNextTriggerTime(), kWindowNever);
    // Recalculated for the same period: already fired.
    trigger.CalculateInitialTriggerTime(true, 0);
    EXPECT_EQ(trigger.GetNextTriggerTime(), kWindowNever);
    // The next period arms it again.
    MaintenanceWindowStore::SetStartStopPeriod(T("2024-01-13T01:00:00Z"), T("2024-01-13T05:00:00Z"), store_.Low());
    // Storing alone does not arm the trigger; this calculation picks up the new period, again 15
    // minutes ahead of its start.
    trigger.CalculateInitialTriggerTime(true, 0);
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-13T00:45:00.0000000Z");
}

TEST_F(MaintenanceWindowTest, EndEdgeIsArmedOnlyWhileThePeriodRuns) {
    MaintenanceWindowStore::SetStartStopPeriod(T("2024-01-06T01:00:00Z"), T("2024-01-06T05:00:00Z"), store_.Low());
    CMaintenanceWindowTrigger trigger("mw", MaintenanceWindowEdge::End, T("2024-01-01T00:00:00Z"), 30, store_.Low());
    // One second before the start the end edge must stay unarmed, although the period is already
    // stored.
    clock_.Set("2024-01-06T00:59:59Z");
    trigger.CalculateInitialTriggerTime(true, 0);
    EXPECT_EQ(trigger.GetNextTriggerTime(), kWindowNever);
    clock_.Set("2024-01-06T01:00:00Z");
    trigger.CalculateInitialTriggerTime(true, 0);
    // The start instant itself counts as inside the period. The time is the stop plus the offset,
    // 05:00 plus 30 minutes.
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-06T05:30:00.0000000Z");
    trigger.SetTriggeredTime(T("2024-01-06T05:30:00Z"));
    // The clock still stands at 01:00, inside the period, so it is the recorded launch and not the
    // time that keeps the trigger unarmed.
    trigger.CalculateInitialTriggerTime(true, 0);
    EXPECT_EQ(trigger.GetNextTriggerTime(), kWindowNever);
}

TEST_F(MaintenanceWindowTest, StartEdgeMadeDuringAPeriodWaitsForTheNextPeriod) {
    MaintenanceWindowStore::SetStartStopPeriod(T("2024-01-06T01:00:00Z"), T("2024-01-06T05:00:00Z"), store_.Low());
    clock_.Set("2024-01-06T02:00:00Z");
    // Created an hour into the period, so this period's start has already passed and is not made
    // up for.
    CMaintenanceWindowTrigger trigger("mw", MaintenanceWindowEdge::Start, clock_.UtcNow(), 0, store_.Low());
    trigger.CalculateInitialTriggerTime(false, 0);
    EXPECT_EQ(trigger.GetNextTriggerTime(), kWindowNever);
    // The scheduler stores the next period when this one ends and recalculates.
    clock_.Set("2024-01-06T05:00:00Z");
    MaintenanceWindowStore::SetStartStopPeriod(T("2024-01-13T01:00:00Z"), T("2024-01-13T05:00:00Z"), store_.Low());
    // The new period's start lies ahead of the clock, so the same trigger object is armed without
    // being made again.
    trigger.CalculateInitialTriggerTime(true, 0);
    EXPECT_EQ(Text(trigger.GetNextTriggerTime()), "2024-01-13T01:00:00.0000000Z");
}

TEST_F(MaintenanceWindowTest, CalculationReferenceIsPersisted) {
    MaintenanceWindowStore::SetStartStopPeriod(T("2024-01-06T01:00:00Z"), T("2024-01-06T05:00:00Z"), store_.Low());
    clock_.Set("2024-01-03T12:00:00Z");
    CMaintenanceWindowTrigger fired("mw", MaintenanceWindowEdge::Start, T("2024-01-01T00:00:00Z"), 0, store_.Low());
    fired.CalculateInitialTriggerTime(false, 0);
    // The launch sets the reference that the saved state must carry.
    fired.SetTriggeredTime(T("2024-01-06T01:00:00Z"));
    const auto state = fired.CreateState();
    std::vector<std::string> names;
    for (const auto& [name, value] : state->GetItemStates()) names.push_back(name);
    // The whole list is compared, in order, so a state item added, renamed or dropped shows up
    // here.
    EXPECT_EQ(names, (std::vector<std::string>{"calculationreference", "currentDelay", "enabled", "lastTrigger",
                                               "nextTrigger"}));
    EXPECT_EQ(state->GetItemState("calculationreference"), "2024-01-06T01:00:00.0000000Z");

    // After a restart the same period does not fire again.
    CMaintenanceWindowTrigger restored("mw", MaintenanceWindowEdge::Start, T("2024-01-01T00:00:00Z"), 0, store_.Low());
    restored.SetState(*state);
    EXPECT_EQ(Text(restored.GetCalculationReference()), "2024-01-06T01:00:00.0000000Z");
    // The clock is still at 3 January, before the period. Without the restored reference this
    // trigger would be armed for 6 January 01:00, just as the first one was.
    restored.CalculateInitialTriggerTime(false, 0);
    EXPECT_EQ(restored.GetNextTriggerTime(), kWindowNever);

    // The reference of a trigger that never calculated is the maximum; this date-time parser reads its
    // five-digit year back.
    CMaintenanceWindowTrigger fresh("mw", MaintenanceWindowEdge::Start, T("2024-01-01T00:00:00Z"), 0, store_.Low());
    CMaintenanceWindowTrigger copy("mw", MaintenanceWindowEdge::Start, T("2024-01-01T00:00:00Z"), 0, store_.Low());
    // The state is taken before any calculation, so the reference goes through text at its extreme
    // value.
    copy.SetState(*fresh.CreateState());
    EXPECT_EQ(copy.GetCalculationReference(), kWindowNever);
    // A reference that is not a time fails the restore (the scheduler then gives the item its default state).
    auto bad = fresh.CreateState();
    bad->AddItemState("calculationreference", "soon");
    // The bad reference must surface as an exception and not pass for a trigger that has no
    // reference yet.
    EXPECT_THROW(copy.SetState(*bad), pk::CException);
}

}  // namespace
}  // namespace ak::scheduler
