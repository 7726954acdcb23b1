// The scheduler: passes, launches, one-time items, Enable, names, clock checks, the maintenance window's
// events, the persisted state across restarts, and what it does while stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "Common/PlatformKit/core/Exception.h"
#include "SchedulerFixture.h"

namespace {

using ak::scheduler::AddSeconds;
using ak::scheduler::CMaintenanceWindow;
using ak::scheduler::CTimeTrigger;
using ak::scheduler::TriggerType;
using schedtest::ItemWith;
using schedtest::RegistrationItem;
using schedtest::T;
using schedtest::Text;
using schedtest::TimeItem;
using Kind = bxtest::FakeTimers::Arming::Kind;
using Names = std::vector<std::string>;

class SchedulerPassTest : public schedtest::CSchedulerTest {};

TEST_F(SchedulerPassTest, EmptySchedulerStopsTheTimerSaysSoAndSavesATreeWithoutItems) {
    Make().Start();
    // Without an item or a window edge to wait for, the task timer stays stopped, yet the pass
    // still saves a tree, so a later start finds one.
    EXPECT_FALSE(TaskTimer()->Current().has_value());
    EXPECT_EQ(trace_.Count("No tasks to schedule"), 1u);
    const auto tree = StoredTree();
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->GetName(), "Scheduler");
    EXPECT_TRUE(tree->GetClassStates().empty());
    // The clock check counts elapsed time.
    const auto check = ClockCheck()->Current();
    ASSERT_TRUE(check.has_value());
    EXPECT_EQ(check->kind, Kind::Elapsed);
    EXPECT_EQ(check->delaySeconds, 60.0);
    // With no interval the timer does not repeat by itself: each clock check has to arm the next
    // one, which the clock tests below look for.
    EXPECT_EQ(check->intervalSeconds, 0.0);
    EXPECT_TRUE(S().IsRunning());
}

// Each scheduler arms the runners it was built with; a second one in the same program takes none of them.
TEST_F(SchedulerPassTest, EachSchedulerArmsOnlyTheTimersItWasBuiltWith) {
    bxtest::FakeTimers otherTimers{[this] { return clock_.UtcNow(); }};
    bxtest::DispatchRecorder otherDispatcher;
    // This scheduler shares the stores and the telemetry with the fixture's one but has its own
    // timers. It is never started.
    ak::scheduler::CScheduler other(otherDispatcher, otherTimers.Factory(), store_.Stores(), telemetry_.Manager());
    Make().Start();
    // A scheduler takes two runners from its factory when it is built: the task timer and the
    // clock check. Neither is armed before Start, so the other scheduler's runners have no armings
    // at all.
    ASSERT_EQ(timers_.Runners().size(), 2u);
    ASSERT_EQ(otherTimers.Runners().size(), 2u);
    EXPECT_TRUE(ClockCheck()->Current().has_value());
    for (const auto& runner : otherTimers.Runners()) EXPECT_TRUE(runner->Armings().empty());
}

TEST_F(SchedulerPassTest, AnItemDueWithinASecondIsLaunchedWithTheCheckTimeAsItsLastTrigger) {
    // The clock stands at 12:00:00 and the pass looks one second ahead, to 12:00:01. The item's
    // 12:00:00.5 lies inside that second, so it is launched now instead of arming the timer for
    // half a second.
    Make().AddScheduleItem(TimeItem("soon", "2024-01-10T12:00:00.5Z", 3600, 1));
    S().Start();
    EXPECT_EQ(JobEngines(), std::vector<int>{1});
    const auto state = S().GetAgentStateDetails();
    ASSERT_EQ(state.items.size(), 1u);
    ASSERT_TRUE(state.items[0].trigger->lastTrigger.has_value());
    // The last trigger is the end of that look-ahead, not the item's own 12:00:00.5. The next time
    // still counts from the trigger's own time: 12:00:00.5 plus 3600 seconds is 13:00:00.5, so the
    // early launch adds no drift.
    EXPECT_EQ(Text(*state.items[0].trigger->lastTrigger), "2024-01-10T12:00:01.0000000Z");
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T13:00:00.5000000Z");
    EXPECT_EQ(trace_.Count("Next task to launch: soon - 2024-01-10T13:00:00.5000000Z"), 1u);
    EXPECT_TRUE(state.lastCalculationTime == T("2024-01-10T12:00:00Z"));
}

TEST_F(SchedulerPassTest, TwoDueItemsAreTwoJobsInListOrderAndTheTimerTakesTheEarliestNext) {
    Make().AddScheduleItem(TimeItem("listed-first", "2024-01-10T12:00:00.7Z", 7200, 2));
    S().AddScheduleItem(TimeItem("later", "2024-01-10T18:00:00Z", 86400, 9));
    S().AddScheduleItem(TimeItem("listed-third", "2024-01-10T12:00:00.2Z", 1800, 1));
    S().Start();
    // Jobs follow the order of the list, not of the due times: engine 2 was due at .7 and engine 1
    // at .2, yet engine 2 comes first.
    EXPECT_EQ(JobEngines(), (std::vector<int>{2, 1}));
    for (const auto& job : recorder_.Jobs()) EXPECT_EQ(job.tasks.size(), 1u);
    // The next times are 14:00:00.7, 18:00:00 and 12:30:00.2, so the timer takes the third item's.
    // After it has fired there, that item's 13:00:00.2 is again the earliest.
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T12:30:00.2000000Z");
    FireTaskTimer();
    EXPECT_EQ(JobEngines(), (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T13:00:00.2000000Z");
}

TEST_F(SchedulerPassTest, AOneTimeItemFiresOnceAndStaysListedDisabled) {
    // An on-demand item starts disabled even with a time trigger, and Enable has to arm it. Type 3
    // lists the disabled on-demand items, type 2 the armed ones.
    Make().AddOnDemandScheduleItem(TimeItem("once", "2024-01-10T12:10:00Z", 0, 3));
    S().Start();
    EXPECT_EQ(S().GetScheduleNames(3), Names{"once"});
    S().Enable("once");
    EXPECT_EQ(S().GetScheduleNames(2), Names{"once"});
    EXPECT_EQ(Text(S().GetScheduleNextTrigger("once").time), "2024-01-10T12:10:00.0000000Z");
    EXPECT_EQ(StoredItemNames(), Names{"once"});  // armed: survives a restart

    FireTaskTimer();
    EXPECT_EQ(JobEngines(), std::vector<int>{3});
    EXPECT_EQ(trace_.Count("Removed one-time task: once"), 1u);
    EXPECT_EQ(S().GetScheduleNames(3), Names{"once"});
    EXPECT_EQ(S().GetScheduleNames(2), Names{});
    // Once fired, the item is gone from the saved tree though it is still listed in memory, so a
    // restart cannot arm it again.
    EXPECT_TRUE(StoredItemNames().empty());
    // The try block is there because the parameter name and the message are checked as well as the
    // exception's type.
    try {
        S().GetScheduleNextTrigger("once");
        ADD_FAILURE() << "a disabled item has no next trigger";
    } catch (const pk::CArgumentException& e) {
        EXPECT_EQ(e.GetParameterName(), "taskName");
        EXPECT_EQ(e.GetMessage(), "Schedule is disabled - once");
    }
    // Nothing left to fire: at most one wake-up for nothing.
    if (TaskTimer()->Current()) FireTaskTimer();
    // The extra wake-up allowed above must launch nothing and must leave the timer stopped, or a
    // spent item would keep waking the daemon.
    EXPECT_EQ(JobEngines(), std::vector<int>{3});
    EXPECT_FALSE(TaskTimer()->Current().has_value());
}

class SchedulerEnableTest : public schedtest::CSchedulerTest {};

TEST_F(SchedulerEnableTest, RegistrationWithoutDelayLaunchesInsideTheCallAndStaysDisabled) {
    Make().AddOnDemandScheduleItem(RegistrationItem("CheckNow", 0, 4));
    S().Start();
    EXPECT_TRUE(recorder_.Jobs().empty());
    // Without a delay the launch happens before Enable returns, so no timer has to be fired here.
    // The item never becomes armed, which is why the second Enable, in another letter case,
    // launches it again.
    S().Enable("CheckNow");
    EXPECT_EQ(JobEngines(), std::vector<int>{4});
    EXPECT_EQ(S().GetScheduleNames(3), Names{"CheckNow"});
    S().Enable("checknow");
    EXPECT_EQ(JobEngines(), (std::vector<int>{4, 4}));
    EXPECT_FALSE(TaskTimer()->Current().has_value());
}

TEST_F(SchedulerEnableTest, RegistrationDelayOf1800FiresAfter3600AndAnArmedItemKeepsItsTime) {
    Make().AddOnDemandScheduleItem(RegistrationItem("PollFWUpdate", 1800, 5));
    S().Start();
    S().Enable("PollFWUpdate");
    // Enabled at 12:00 with a delay of 1800, the item is due at 13:00, which is 3600 seconds
    // later, while the trace names the configured 1800. The other tests with this delay expect
    // 13:00 for the same reason.
    const auto next = S().GetScheduleNextTrigger("PollFWUpdate");
    EXPECT_EQ(next.type, TriggerType::Registration);
    EXPECT_EQ(Text(next.time), "2024-01-10T13:00:00.0000000Z");
    EXPECT_EQ(trace_.Count("Added one-time task: PollFWUpdate - 2024-01-10T13:00:00.0000000Z (includes 1800 second "
                           "delay)"),
              1u);
    clock_.Set("2024-01-10T12:20:00Z");
    S().Enable("pollfwupdate");  // other letter case, same item; armed already: keeps its time
    // Had the second Enable calculated anew from 12:20, the time would be 13:20. Repeated calls
    // therefore cannot push an armed item further away.
    EXPECT_EQ(Text(S().GetScheduleNextTrigger("POLLFWUPDATE").time), "2024-01-10T13:00:00.0000000Z");
    EXPECT_TRUE(recorder_.Jobs().empty());
    FireTaskTimer();
    EXPECT_EQ(JobEngines(), std::vector<int>{5});
    EXPECT_TRUE(clock_.UtcNow() == T("2024-01-10T13:00:00Z"));
}

TEST_F(SchedulerEnableTest, UnknownNamesAreRefusedWithTheParameterAndTheName) {
    Make().AddOnDemandScheduleItem(RegistrationItem("known", 0, 1));
    S().Start();
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    // Both calls look an item up by name and must refuse an unknown one in the same way, so they
    // share the checks below.
    const Case cases[] = {{"Enable", [&] { S().Enable("unknown"); }},
                          {"GetScheduleNextTrigger", [&] { S().GetScheduleNextTrigger("unknown"); }}};
    for (const auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << " accepted an unknown name";
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParameterName(), "taskName") << c.what;
            EXPECT_EQ(e.GetActualValue(), "unknown") << c.what;
            // Just the start of the message is compared, since the exception may add the parameter
            // and the value after it.
            EXPECT_EQ(e.GetMessage().rfind("Unknown schedule", 0), 0u) << e.GetMessage();
        }
    }
    // One trace for each of the two refused calls.
    EXPECT_EQ(trace_.Count("Unknown schedule - unknown"), 2u);
    EXPECT_TRUE(recorder_.Jobs().empty());
}

TEST_F(SchedulerEnableTest, NamesByTypeAndInvalidTypesTraceOncePerItem) {
    // A disabled item in the timed list: type 1 names it all the same, so that type tells which
    // list an item is in and not whether it is armed.
    auto disabledTimed = TimeItem("timed-off", "2024-01-11T00:00:00Z", 86400, 2);
    disabledTimed->DisableTrigger();
    Make().AddScheduleItem(TimeItem("timed", "2024-01-11T00:00:00Z", 86400, 1));
    S().AddScheduleItem(std::move(disabledTimed));
    S().AddOnDemandScheduleItem(RegistrationItem("armed", 1800, 3));
    S().AddOnDemandScheduleItem(RegistrationItem("idle", 1800, 4));
    S().Start();
    S().Enable("armed");
    struct Case {
        unsigned type;
        Names names;
    };
    // Type 1 is the timed list, 2 the armed on-demand items, 3 the disabled ones and 4 both of
    // these. 0 and 5 are invalid and give no names, so an empty expectation also marks the invalid
    // types in the loop.
    const Case cases[] = {{1, {"timed", "timed-off"}}, {2, {"armed"}}, {3, {"idle"}},
                          {4, {"armed", "idle"}},      {0, {}},        {5, {}}};
    for (const auto& c : cases) {
        trace_.Take();
        EXPECT_EQ(S().GetScheduleNames(c.type), c.names) << c.type;
        // The invalid type is noticed while going through the items, so the trace comes once for
        // each of the four items and not once per call.
        const size_t invalid = trace_.Count("Get schedule name, invalid schedule type " + std::to_string(c.type));
        EXPECT_EQ(invalid, c.names.empty() ? 4u : 0u) << c.type;
    }
}

class SchedulerClockTest : public schedtest::CSchedulerTest {};

TEST_F(SchedulerClockTest, AClockSetBackIsNoticedWithinAMinuteAndEveryTriggerIsCalculatedFromTheNewNow) {
    Make().AddScheduleItem(TimeItem("hourly", "2024-01-10T00:00:00Z", 3600, 1));
    S().Start();
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T13:00:00.0000000Z");
    clock_.Set("2024-01-10T10:59:30Z");  // set back by an hour
    const auto armed = ClockCheck()->Current();
    ASSERT_TRUE(armed.has_value());
    EXPECT_EQ(armed->kind, Kind::Elapsed);  // the setting of the clock does not move it
    // Fired directly, because FireClockCheck would first set the clock to the armed instant plus
    // 60 seconds, 12:01, and so undo the step back.
    ClockCheck()->Fire();
    EXPECT_EQ(trace_.Count("Recalculate schedules - detected that system time is earlier than last calculation time."),
              1u);
    // Calculated from 10:59:30, the next full hour is 11:00. Without the recalculation the item
    // would have waited for 13:00, two hours too long on the new clock.
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T11:00:00.0000000Z");
    EXPECT_EQ(trace_.Count("Recalculated time: hourly - 2024-01-10T11:00:00.0000000Z"), 1u);
    EXPECT_TRUE(ClockCheck()->Current().has_value());  // re-armed
    EXPECT_TRUE(recorder_.Jobs().empty());
}

TEST_F(SchedulerClockTest, ADaylightSavingChangeIsTracedAndStoredAndKeepsTheTriggerTimes) {
    clock_.Set("2024-03-31T00:58:00Z");  // 01:58 CET
    Make().AddScheduleItem(TimeItem("daily", "2024-03-01T05:00:00Z", 86400, 1));
    S().Start();
    // The offset is kept in seconds east of UTC: 3600 for CET, 7200 once summer time has begun at
    // 01:00 UTC.
    EXPECT_EQ(S().GetAgentStateDetails().lastTimeZoneInfo, 3600);
    const std::string before = Text(TaskTimerTime());
    clock_.Set("2024-03-31T01:00:30Z");  // 03:00:30 CEST
    // Fired directly again: the check was armed at 00:58:00, and FireClockCheck would set the
    // clock to 00:59:00, before the change.
    ClockCheck()->Fire();
    EXPECT_EQ(trace_.Count("Recalculate schedules - detected a standard/daylight time transition. New gmt offset: "
                           "7200, old gmt offset: 3600"),
              1u);
    EXPECT_EQ(S().GetAgentStateDetails().lastTimeZoneInfo, 7200);
    // Trigger times are held in UTC. The daily item stays at 05:00 UTC, which moves from 06:00 to
    // 07:00 in local time.
    EXPECT_EQ(Text(TaskTimerTime()), before);
    EXPECT_EQ(before, "2024-03-31T05:00:00.0000000Z");
    // An unchanged clock and offset: the check re-arms itself and does nothing else.
    trace_.Take();
    // The check was re-armed at 01:00:30, so this moves the clock to 01:01:30: forward, and with
    // the same offset.
    FireClockCheck();
    EXPECT_EQ(trace_.CountContaining("Recalculate"), 0u);
    EXPECT_TRUE(ClockCheck()->Current().has_value());
}

TEST_F(SchedulerClockTest, AnIdleDayWithOneDailyItemWakesOnceForTheTaskAndOncePerMinuteForTheClock) {
    Make().AddScheduleItem(TimeItem("daily", "2024-01-10T18:00:00Z", 86400, 1));
    S().Start();
    // The loop plays 24 hours by jumping to whichever timer is due next, so each wake-up of the
    // day is counted without real waiting.
    const pk::CUtcDateTime end = T("2024-01-11T12:00:00Z");
    for (;;) {
        const auto task = TaskTimer()->Current();
        const auto check = ClockCheck()->Current();
        ASSERT_TRUE(check.has_value());
        const pk::CUtcDateTime checkDue = AddSeconds(check->armedAt, static_cast<int64_t>(check->delaySeconds));
        // At 18:00 both timers are due. The task timer goes first, and the clock check follows in
        // the next round at the same instant.
        const bool taskFirst = task && task->time <= checkDue;
        const pk::CUtcDateTime due = taskFirst ? task->time : checkDue;
        // A timer due exactly at the end still fires. Checks run from 12:01 to 12:00 the next day,
        // 24 times 60, which gives the 1440 below.
        if (due > end) break;
        clock_.Set(due);
        (taskFirst ? TaskTimer() : ClockCheck())->Fire();
    }
    EXPECT_EQ(TaskTimer()->Firings(), 1u);
    EXPECT_EQ(ClockCheck()->Firings(), 1440u);
    // The item ran once, at 18:00. Its next time, 18:00 the day after, lies beyond the end of the
    // loop.
    EXPECT_EQ(JobEngines(), std::vector<int>{1});
    // Every arming of the task timer came from a pass: the start, the one launch.
    EXPECT_EQ(TaskTimer()->Armings().size(), 2u);
}

class SchedulerWindowTest : public schedtest::CSchedulerTest {
protected:
    // One period definition: a time trigger with its repetition, and the period's length.
    static CMaintenanceWindow Window(const char* start, int64_t repetition, int64_t length) {
        // A period begins at each occurrence of the trigger and lasts the given number of seconds:
        // a start of 13:00, a repetition of 86400 and a length of 7200 give 13:00 to 15:00 every
        // day.
        CMaintenanceWindow window;
        window.AddPeriod(std::make_unique<CTimeTrigger>("", T(start), repetition), length);
        return window;
    }
    std::vector<std::string> Events() {
        // Each event becomes one text, its kind as a number and then start and end, so whole
        // sequences can be compared. In the tests below 0 is the start of a period and 1 the end.
        std::vector<std::string> events;
        for (const auto& event : recorder_.WindowEvents())
            events.push_back(std::to_string(static_cast<int>(event.what)) + " " + Text(event.start) + " " +
                             Text(event.end));
        return events;
    }
};

TEST_F(SchedulerWindowTest, StartAndEndEventsCarryThePeriodAndTheNextOne) {
    Make().SetMaintenanceWindow(Window("2024-01-10T13:00:00Z", 86400, 7200));
    S().Start();
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T13:00:00.0000000Z");  // the window's edge
    FireTaskTimer();
    EXPECT_EQ(Events(), Names{"0 2024-01-10T13:00:00.0000000Z 2024-01-10T15:00:00.0000000Z"});
    EXPECT_TRUE(S().GetAgentStateDetails().inMaintenanceWindowPeriod);
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T15:00:00.0000000Z");
    FireTaskTimer();
    // The start event carries the period that begins, but the end event carries the next one, a
    // day later, and not the one that has just ended.
    EXPECT_EQ(Events(), (Names{"0 2024-01-10T13:00:00.0000000Z 2024-01-10T15:00:00.0000000Z",
                               "1 2024-01-11T13:00:00.0000000Z 2024-01-11T15:00:00.0000000Z"}));
    EXPECT_FALSE(S().GetAgentStateDetails().inMaintenanceWindowPeriod);
    // The same next period is written to the store, where it can be read without asking the
    // scheduler.
    const auto stored = ak::MaintenanceWindowStore::GetNextMaintenanceWindow(store_.Low());
    EXPECT_EQ(Text(stored.first), "2024-01-11T13:00:00.0000000Z");
    EXPECT_EQ(Text(stored.second), "2024-01-11T15:00:00.0000000Z");
}

TEST_F(SchedulerWindowTest, APeriodThatRunsOnIsExtendedWithoutEventsBetween) {
    // Hourly periods that overlap the next (90 minutes) or touch it (60 minutes).
    struct Case {
        int64_t length;
        const char* firstEnd;
        const char* extendedTo;
    };
    // With 90 minutes, the first period ends at 14:30, when the one from 14:00 is already running
    // until 15:30. With 60 minutes, the next begins at the very moment the first ends, 14:00, and
    // runs until 15:00. Both must count as one continuous period.
    const Case cases[] = {{5400, "2024-01-10T14:30:00.0000000Z", "2024-01-10T15:30:00.0000000Z"},
                          {3600, "2024-01-10T14:00:00.0000000Z", "2024-01-10T15:00:00.0000000Z"}};
    for (const auto& c : cases) {
        // The stored period of the case before has to go: a new scheduler would take it for an
        // active one and send no start event, as the restart test below shows.
        store_.DeleteValue("MAINTENANCEWINDOW", 0);
        clock_.Set("2024-01-10T12:00:00Z");
        trace_.Take();
        // The recorder is shared by the cases, so the new events are counted from here.
        const size_t eventsBefore = Events().size();
        Make().SetMaintenanceWindow(Window("2024-01-10T13:00:00Z", 3600, c.length));
        S().Start();
        FireTaskTimer();  // 13:00: started
        EXPECT_EQ(Text(TaskTimerTime()), c.firstEnd) << c.length;
        FireTaskTimer();  // the end: the next period has begun and runs on
        EXPECT_EQ(trace_.Count(std::string("Maintenance window period extended to ") + c.extendedTo), 1u) << c.length;
        EXPECT_EQ(Text(TaskTimerTime()), c.extendedTo) << c.length;
        const auto events = Events();
        // The start event is the sole one and still names the first end. The extension is traced,
        // and it moves the timer, but sends nothing.
        ASSERT_EQ(events.size(), eventsBefore + 1) << c.length;
        EXPECT_EQ(events.back(), std::string("0 2024-01-10T13:00:00.0000000Z ") + c.firstEnd) << c.length;
        EXPECT_TRUE(S().GetAgentStateDetails().inMaintenanceWindowPeriod) << c.length;
    }
}

TEST_F(SchedulerWindowTest, APeriodWhollyBetweenTwoPassesGivesNoEvents) {
    Make().SetMaintenanceWindow(Window("2024-01-10T13:00:00Z", 86400, 3600));
    S().Start();
    clock_.Set("2024-01-10T14:30:00Z");  // asleep through 13:00-14:00
    // FireTaskTimer would set the clock to the armed 13:00 and hit the period, so the late wake-up
    // is fired by hand at 14:30.
    TaskTimer()->Fire();
    // A start sent now would announce a period that is already over, so the pass moves on to the
    // next day's period with a trace alone.
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(trace_.Count("Maintenance window period changed; next maintenance window period: "
                           "2024-01-11T13:00:00.0000000Z - 2024-01-11T14:00:00.0000000Z"),
              1u);
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-11T13:00:00.0000000Z");
}

TEST_F(SchedulerWindowTest, ANewWindowDuringAPeriodLetsItRunToItsStoredEnd) {
    Make().SetMaintenanceWindow(Window("2024-01-10T13:00:00Z", 86400, 7200));
    S().Start();
    FireTaskTimer();
    clock_.Set("2024-01-10T13:30:00Z");
    // The empty window has no periods, yet the one already announced keeps its end at 15:00, so
    // its start event still gets a matching end.
    S().SetMaintenanceWindow(CMaintenanceWindow());
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T15:00:00.0000000Z");
    FireTaskTimer();
    ASSERT_EQ(Events().size(), 2u);
    // With no next period, the end event carries the maximum as its start and the minimum as its
    // end, an empty range. The timer has nothing left to wait for and stops.
    EXPECT_EQ(Events()[1], "1 " + Text(pk::CUtcDateTime::MaxValue()) + " " + Text(pk::CUtcDateTime::MinValue()));
    EXPECT_FALSE(TaskTimer()->Current().has_value());
}

TEST_F(SchedulerWindowTest, ARestartInsideARecordedPeriodSendsNoSecondStart) {
    Make().SetMaintenanceWindow(Window("2024-01-10T13:00:00Z", 86400, 7200));
    S().Start();
    FireTaskTimer();
    clock_.Set("2024-01-10T13:30:00Z");
    Make();  // the daemon restarts inside the period
    // The recorded period is read while the scheduler is built, before the window is set again and
    // before Start, so the first pass already knows that it is inside a period.
    EXPECT_EQ(trace_.Count("Initial maintenance window state: maintenance window period active, which ends on "
                           "2024-01-10T15:00:00.0000000Z"),
              1u);
    S().SetMaintenanceWindow(Window("2024-01-10T13:00:00Z", 86400, 7200));
    S().Start();
    EXPECT_EQ(Events().size(), 1u);
    // The end at 15:00 must still be announced by the new scheduler, though the start was sent by
    // the one before it.
    FireTaskTimer();
    EXPECT_EQ(Events(), (Names{"0 2024-01-10T13:00:00.0000000Z 2024-01-10T15:00:00.0000000Z",
                               "1 2024-01-11T13:00:00.0000000Z 2024-01-11T15:00:00.0000000Z"}));
}

class SchedulerRestartTest : public schedtest::CSchedulerTest {
protected:
    std::unique_ptr<ak::scheduler::CScheduleItem> Hashed(std::unique_ptr<ak::scheduler::CScheduleItem> item,
                                                         std::vector<uint8_t> hash) {
        // The item is taken over and handed back, so the call can wrap the item's creation inside
        // the Add call.
        item->SetTaskHash(std::move(hash));
        return item;
    }
};

TEST_F(SchedulerRestartTest, AnArmedOnDemandItemStaysArmedAtItsTime) {
    Make().AddOnDemandScheduleItem(RegistrationItem("PollFWUpdate", 1800, 1));
    S().Start();
    S().Enable("PollFWUpdate");
    clock_.Set("2024-01-10T12:10:00Z");
    Make().AddOnDemandScheduleItem(RegistrationItem("PollFWUpdate", 1800, 1));
    S().Start();
    EXPECT_EQ(S().GetScheduleNames(2), Names{"PollFWUpdate"});
    // The time comes from the saved state. Arming afresh at 12:10 would have given 13:10.
    EXPECT_EQ(Text(S().GetScheduleNextTrigger("PollFWUpdate").time), "2024-01-10T13:00:00.0000000Z");
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T13:00:00.0000000Z");
}

TEST_F(SchedulerRestartTest, AMissedTimeFiresOnceAtStart) {
    Make().AddScheduleItem(TimeItem("daily", "2024-01-10T13:00:00Z", 86400, 1));
    S().Start();
    clock_.Set("2024-01-12T08:00:00Z");  // down through two runs
    // The new scheduler gets the same item, and the saved state still holds 2024-01-10 13:00 as
    // its next time. That is past, so the item is due at once.
    Make().AddScheduleItem(TimeItem("daily", "2024-01-10T13:00:00Z", 86400, 1));
    S().Start();
    // The runs of the 10th and the 11th were both missed, but one launch makes up for them. The
    // item then goes on at its usual hour, 13:00 on the 12th.
    EXPECT_EQ(JobEngines(), std::vector<int>{1});
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-12T13:00:00.0000000Z");
}

TEST_F(SchedulerRestartTest, OnlyTheSameNameAndTaskHashAreRestored) {
    struct Case {
        const char* name;
        std::vector<uint8_t> hash;
        bool restored;
    };
    // The second case differs in the last byte of the hash, the third in the letter case of the
    // name. Enable ignores letter case, but matching saved state does not.
    const Case cases[] = {
        {"Policy.xml", {0xAB, 0x01}, true}, {"Policy.xml", {0xAB, 0x02}, false}, {"policy.xml", {0xAB, 0x01}, false}};
    for (const auto& c : cases) {
        // Each case starts without a saved tree, so its result depends on the state saved a few
        // lines below and not on the case before.
        store_.DeleteValue("ScheduleState", 1);
        clock_.Set("2024-01-10T12:00:00Z");
        Make().AddOnDemandScheduleItem(Hashed(RegistrationItem("Policy.xml", 1800, 1), {0xAB, 0x01}));
        S().Start();
        S().Enable("Policy.xml");
        clock_.Set("2024-01-10T12:10:00Z");
        Make().AddOnDemandScheduleItem(Hashed(RegistrationItem(c.name, 1800, 1), c.hash));
        S().Start();
        // An item that is not restored stays disabled, as a new on-demand item does, and type 2
        // therefore lists none.
        EXPECT_EQ(S().GetScheduleNames(2).size(), c.restored ? 1u : 0u) << c.name;
    }
}

TEST_F(SchedulerRestartTest, AfterARebootOnDemandRebootItemsAreDisarmedOthersStayArmed) {
    auto reboot = [] {
        // Engine 0 makes the helper add no task, so the reboot task added below is the item's
        // first and sole one.
        auto item = RegistrationItem("Reboot", 1800, 0);
        ak::dispatch::CTask task;
        task.engineId = ak::ids::TidewakeEngine;
        task.operationId = ak::ids::TidewakeReboot;
        item->AddTask(task);
        return item;
    };
    Make().AddOnDemandScheduleItem(reboot());
    S().AddOnDemandScheduleItem(RegistrationItem("Other", 1800, 2));
    S().Start();
    S().Enable("Reboot");
    S().Enable("Other");
    EXPECT_EQ(S().GetScheduleNames(2), (Names{"Reboot", "Other"}));

    // Half an hour later the machine has been up for a minute: the next scheduler detects the reboot.
    clock_.Set("2024-01-10T12:30:00Z");
    // The clock moved on by 30 minutes while the uptime fell from 3600 seconds to 60. That puts
    // the boot at 12:29 instead of 11:00, which is how the restart of the machine shows.
    clock_.SetSecondsSinceBoot(60);
    Make().AddOnDemandScheduleItem(reboot());
    S().AddOnDemandScheduleItem(RegistrationItem("Other", 1800, 2));
    S().Start();
    // Both items were armed for 13:00, which has not come yet. If the reboot item had stayed
    // armed, the machine would be restarted again half an hour after it came up.
    EXPECT_EQ(S().GetScheduleNames(2), Names{"Other"});
    EXPECT_EQ(S().GetScheduleNames(3), Names{"Reboot"});
}

class SchedulerContainmentTest : public schedtest::CSchedulerTest {};

TEST_F(SchedulerContainmentTest, AFailingLaunchLeavesTheOthersLaunchedTheTimerArmedAndTheStateSaved) {
    // The failing item stands in the middle of the list, so the test shows both that the launch
    // before it is kept and that the one after it still happens.
    Make().AddScheduleItem(TimeItem("one", "2024-01-10T12:00:00.5Z", 86400, 1));
    S().AddScheduleItem(TimeItem("two", "2024-01-10T12:00:00.5Z", 86400, 0));  // no task: the launch throws
    S().AddScheduleItem(TimeItem("three", "2024-01-10T12:00:00.5Z", 86400, 3));
    S().Start();
    EXPECT_EQ(JobEngines(), (std::vector<int>{1, 3}));
    EXPECT_EQ(trace_.CountContaining("LaunchScheduleItem exception for two: "), 1u);
    // The failed item has moved on to the next day like the other two. Had it kept its old time,
    // the timer would be armed for a moment already past and the launch would fail again and
    // again.
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-11T12:00:00.5000000Z");
    EXPECT_EQ(StoredItemNames(), (Names{"one", "two", "three"}));
    // It does not come back at once.
    FireTaskTimer();
    EXPECT_EQ(JobEngines(), (std::vector<int>{1, 3, 1, 3}));
}

TEST_F(SchedulerContainmentTest, EnablesOwnLaunchStillReportsItsFailure) {
    Make().AddOnDemandScheduleItem(RegistrationItem("empty", 0, 0));
    S().Start();
    // In a pass a failed launch is caught and traced, because no caller is waiting. Here the
    // launch runs inside the caller's own Enable, so the exception reaches that caller.
    EXPECT_THROW(S().Enable("empty"), pk::CArgumentException);
}

TEST_F(SchedulerContainmentTest, ACallbackThatArrivesAfterStopLaunchesNothingAndSavesNothing) {
    Make().AddScheduleItem(TimeItem("later", "2024-01-10T13:00:00Z", 86400, 1));
    S().Start();
    // Kept for comparison: a save after ClearSchedule would replace this tree by one without
    // items, and the next start would lose their times.
    const std::string saved = StoredState();
    S().Stop();
    EXPECT_FALSE(S().IsRunning());
    EXPECT_FALSE(TaskTimer()->Current().has_value());
    EXPECT_FALSE(ClockCheck()->Current().has_value());
    S().ClearSchedule();  // a reload under way
    clock_.Set("2024-01-10T13:00:00Z");
    // InvokeNow runs the callback although Stop has disarmed the timer, as when an expiry and Stop
    // overlap. The callback itself has to see that the scheduler is stopped.
    TaskTimer()->InvokeNow();  // the expiry that was already on its way
    ClockCheck()->InvokeNow();
    EXPECT_TRUE(recorder_.Jobs().empty());
    EXPECT_FALSE(TaskTimer()->Current().has_value());
    EXPECT_EQ(StoredState(), saved);
}

TEST_F(SchedulerContainmentTest, EnableWhileStoppedArmsWithoutAPassAndTheNextStartSavesIt) {
    Make().AddOnDemandScheduleItem(RegistrationItem("PollFWUpdate", 1800, 1));
    S().Start();
    S().Stop();
    const std::string saved = StoredState();
    S().Enable("PollFWUpdate");
    // A stopped scheduler changes the item in memory alone. The saved tree and the timer are left
    // for the next Start.
    EXPECT_EQ(StoredState(), saved);
    EXPECT_FALSE(TaskTimer()->Current().has_value());
    EXPECT_EQ(S().GetScheduleNames(2), Names{"PollFWUpdate"});
    S().Start();
    EXPECT_EQ(StoredItemNames(), Names{"PollFWUpdate"});
    // The clock has not moved since Enable, so Start arms the timer for 13:00, the 3600 seconds a
    // delay of 1800 gives.
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T13:00:00.0000000Z");
}

TEST_F(SchedulerContainmentTest, EnableBeforeAnyStartArmsADelayedRegistrationItemInsteadOfLaunchingIt) {
    // A reload has added the items and not started yet: the trigger has no time and no current delay.
    Make().AddOnDemandScheduleItem(RegistrationItem("PollFWUpdate", 1800, 1));
    S().AddOnDemandScheduleItem(RegistrationItem("CheckNow", 0, 2));
    S().Enable("PollFWUpdate");
    S().Enable("CheckNow");
    // Just the item without a delay is launched, even though the scheduler has not started. The
    // delayed one must be armed and must not be mistaken for one that is due at once.
    EXPECT_EQ(JobEngines(), std::vector<int>{2});
    EXPECT_EQ(S().GetScheduleNames(2), Names{"PollFWUpdate"});
    S().Start();
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T13:00:00.0000000Z");
}

TEST_F(SchedulerContainmentTest, AgentStateDetailsDescribeTheSchedulerAndItsItems) {
    Make().AddScheduleItem(TimeItem("daily", "2024-01-10T18:00:00Z", 86400, 1));
    S().AddOnDemandScheduleItem(RegistrationItem("PollFWUpdate", 1800, 2));
    auto before = S().GetAgentStateDetails();
    EXPECT_FALSE(before.running);
    // No pass has run yet, so the calculation time is still the minimum.
    EXPECT_TRUE(before.lastCalculationTime == pk::CUtcDateTime::MinValue());
    S().Start();
    const auto state = S().GetAgentStateDetails();
    EXPECT_TRUE(state.running);
    EXPECT_FALSE(state.inMaintenanceWindowPeriod);
    // Without a maintenance window the period's start is the maximum, a time that never comes, and
    // so the scheduler is not inside a period.
    EXPECT_TRUE(state.maintenanceWindow.start == pk::CUtcDateTime::MaxValue());
    EXPECT_EQ(state.lastTimeZoneInfo, 3600);
    ASSERT_EQ(state.items.size(), 2u);
    EXPECT_EQ(state.items[0].name, "daily");
    EXPECT_EQ(state.items[1].name, "PollFWUpdate");
    ASSERT_TRUE(state.items[1].trigger.has_value());
    // The on-demand item is described along with its trigger even while it is disabled, after the
    // timed item.
    EXPECT_FALSE(state.items[1].trigger->enabled);
    EXPECT_EQ(state.items[1].trigger->type, "Registration");
}

}  // namespace
