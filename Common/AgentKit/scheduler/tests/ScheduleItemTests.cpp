// Schedule items: the start-when-available mode, trigger replacement, the reboot check, the agent-state
// record and the persisted state's shape.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/scheduler/ScheduleItem.h"
#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "Common/PlatformKit/core/Convert.h"
#include "SchedulerTestSupport.h"

namespace {

using ak::scheduler::CScheduleItem;
using ak::scheduler::CTimeTrigger;
using schedtest::T;

// Exercises a schedule item, which joins one trigger with a list of tasks and hands out the tasks
// when a launch is reported. The item passes on its trigger's next time unless the trigger is
// missing or disabled, or the start-when-available mode puts a time of its own in front. That mode
// compares the time the trigger already knew with the clock, so the tests calculate the trigger
// first, then enable the mode, and only then calculate the item. The remaining tests cover the
// record for the agent state and the saved state, which must hold exactly one trigger.
class ScheduleItemTest : public schedtest::SchedulerTest {};

// Sets only the two ids; a test that needs the caller type or the data id fills it in afterwards.
ak::dispatch::CTask Task(const pk::CGuid& engine, const pk::CGuid& operation) {
    ak::dispatch::CTask task;
    task.engineId = engine;
    task.operationId = operation;
    return task;
}

// Repeats every 86400 seconds, so each launch time is 10:00 UTC. With the fixture's clock at
// midday on 10 January the next one is 11 January.
std::unique_ptr<CTimeTrigger> Daily(const char* start = "2024-01-01T10:00:00Z") {
    return std::make_unique<CTimeTrigger>("", T(start), 86400);
}

TEST_F(ScheduleItemTest, MissedStartWhenAvailableFiresAtStartPlusDelayThenFollowsItsTrigger) {
    CScheduleItem item("missed");
    item.AddTrigger(Daily());
    item.AddTask(Task(ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation));
    // The time the daemon knew before it went down, then the start two days later.
    item.GetTrigger()->CalculateInitialTriggerTime(true, 0);
    const pk::CUtcDateTime known = item.GetTrigger()->GetNextTriggerTime();
    EXPECT_TRUE(known == T("2024-01-11T10:00:00Z")) << schedtest::Text(known);
    item.EnableStartWhenAvailable(600);
    // The known time, 11 January 10:00, is now 26 hours past, which is what counts as missed.
    clock_.Set("2024-01-12T12:00:00Z");

    item.CalculateInitialTriggerTime(false);
    EXPECT_TRUE(item.IsStartWhenAvailable());
    EXPECT_EQ(item.GetCurrentDelay(), 600);
    const pk::CUtcDateTime immediate = item.GetNextTriggerTime();
    // The clock's 12:00 plus the delay of 600 seconds.
    EXPECT_TRUE(immediate == T("2024-01-12T12:10:00Z")) << schedtest::Text(immediate);
    // If the time were worked out anew on each call, it would now read 12:15.
    clock_.Set("2024-01-12T12:05:00Z");
    EXPECT_TRUE(item.GetNextTriggerTime() == immediate);  // chosen once

    clock_.Set("2024-01-12T12:10:00Z");
    // Reporting the launch returns the tasks to run and ends the mode, so the catch-up happens
    // once and the delay falls back to 0.
    const auto tasks = item.SetTriggeredTime(immediate);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].operationId, ak::ids::CheckInOperation);
    EXPECT_FALSE(item.IsStartWhenAvailable());
    EXPECT_EQ(item.GetCurrentDelay(), 0);
    // From 12 January 12:10 the daily trigger's next 10:00 is on the 13th; the late launch does
    // not shift its rhythm.
    EXPECT_TRUE(item.GetNextTriggerTime() == T("2024-01-13T10:00:00Z")) << schedtest::Text(item.GetNextTriggerTime());
}

TEST_F(ScheduleItemTest, StartWhenAvailableNotMissedLeavesTheModeAtStart) {
    // Both ways of calculating must leave the mode when nothing was missed.
    for (bool recalculate : {false, true}) {
        CScheduleItem item("on time");
        item.AddTrigger(Daily());
        // Gives the trigger a known time, 11 January 10:00, still ahead of the clock. That is why
        // the item finds nothing to catch up.
        item.GetTrigger()->CalculateInitialTriggerTime(true, 0);
        item.EnableStartWhenAvailable(-5);  // counts as 0
        EXPECT_EQ(item.GetCurrentDelay(), 0);
        if (recalculate)
            item.RecalculateTriggerTime(false);
        else
            item.CalculateInitialTriggerTime(true);
        EXPECT_FALSE(item.IsStartWhenAvailable());
        EXPECT_TRUE(item.GetNextTriggerTime() == T("2024-01-11T10:00:00Z"));
    }
}

TEST_F(ScheduleItemTest, ASecondTriggerReplacesTheFirst) {
    CScheduleItem item("two");
    item.AddTrigger(Daily());
    // An item holds one trigger; adding another drops the first instead of failing.
    item.AddTrigger(std::make_unique<ak::scheduler::CRegistrationTrigger>("second"));
    EXPECT_EQ(item.GetTriggerType(), ak::scheduler::TriggerType::Registration);
    EXPECT_EQ(item.GetTrigger()->GetName(), "second");
}

TEST_F(ScheduleItemTest, WithoutAnEnabledTriggerItIsNeverDue) {
    CScheduleItem item("none");
    EXPECT_FALSE(item.IsTriggerEnabled());
    EXPECT_TRUE(item.GetNextTriggerTime() == pk::CUtcDateTime::MaxValue());
    item.CalculateInitialTriggerTime(true);  // nothing to calculate
    // Reporting a launch to an item without a trigger must be harmless and return no tasks.
    EXPECT_TRUE(item.SetTriggeredTime(T("2024-01-10T12:00:00Z")).empty());

    item.AddTrigger(Daily());
    item.CalculateInitialTriggerTime(true);
    // Disabling hides the calculated time but does not discard it: after enabling, the same time
    // is back without a new calculation.
    item.DisableTrigger();
    EXPECT_TRUE(item.GetNextTriggerTime() == pk::CUtcDateTime::MaxValue());
    item.EnableTrigger();
    EXPECT_TRUE(item.GetNextTriggerTime() == T("2024-01-11T10:00:00Z"));
}

TEST_F(ScheduleItemTest, FirstTaskReboot) {
    const auto reboot = Task(ak::ids::TidewakeEngine, ak::ids::TidewakeReboot);
    const auto other = Task(ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation);
    const auto wrongOperation = Task(ak::ids::TidewakeEngine, ak::ids::CheckInOperation);
    const std::vector<std::pair<std::vector<ak::dispatch::CTask>, bool>> cases = {
        {{}, false}, {{other, reboot}, false}, {{reboot, other}, true}, {{wrongOperation}, false}};
    // Only the first task counts, and both its engine and its operation must match. A reboot in
    // second place gives false, as does the right engine with another operation.
    for (const auto& [tasks, expected] : cases) {
        CScheduleItem item("r");
        for (const auto& task : tasks) item.AddTask(task);
        EXPECT_EQ(item.IsFirstTaskReboot(), expected) << tasks.size();
    }
}

TEST_F(ScheduleItemTest, AgentStateDetails) {
    CScheduleItem item("policy item");
    item.SetTaskHash({0x0A, 0xFF});
    auto task = Task(ak::ids::AgentUpdaterEngine, ak::ids::CheckInOperation);
    task.taskDataId = ak::ids::CheckInParameter;
    // Caller type 1 appears in the record as the requestor "LocalElevated".
    task.callerType = 1;
    item.AddTask(task);
    auto info = item.GetAgentStateDetails();
    EXPECT_EQ(info.name, "policy item");
    // The two hash bytes are reported as hexadecimal text.
    EXPECT_EQ(info.hash, pk::CConvert::ToHexString(item.GetTaskHash().data(), 2));
    EXPECT_FALSE(info.trigger.has_value());
    ASSERT_EQ(info.tasks.size(), 1u);
    EXPECT_EQ(info.tasks[0].requestor, "LocalElevated");
    EXPECT_EQ(info.tasks[0].dataId, ak::ids::CheckInParameter);

    item.AddTrigger(Daily());
    // The record is a snapshot, so it has to be fetched again to show the trigger just added.
    info = item.GetAgentStateDetails();
    ASSERT_TRUE(info.trigger.has_value());
    EXPECT_EQ(info.trigger->type, "Time");
}

TEST_F(ScheduleItemTest, StateHoldsTheTriggerAndNeedsExactlyOne) {
    CScheduleItem item("stateful");
    item.AddTrigger(Daily());
    item.CalculateInitialTriggerTime(true);
    const auto state = item.CreateState();
    EXPECT_EQ(state->GetName(), "stateful");
    ASSERT_EQ(state->GetClassesState("trigger").size(), 1u);

    CScheduleItem restored("stateful");
    restored.AddTrigger(Daily());
    restored.SetState(*state);
    // The restored item never calculated anything, so its time can only have come from the state.
    EXPECT_TRUE(restored.GetNextTriggerTime() == item.GetNextTriggerTime());

    // One state has no trigger entry and the other has two; each must be refused with its own
    // message.
    ak::scheduler::CState missing("stateful");
    ak::scheduler::CState twice("stateful");
    twice.AddClassState("trigger", item.GetTrigger()->CreateState());
    twice.AddClassState("trigger", item.GetTrigger()->CreateState());
    const std::vector<std::pair<const ak::scheduler::CState*, std::string>> cases = {
        {&missing, "state 'trigger' not found"}, {&twice, "Call to GetMemberStates() expected for state 'trigger'"}};
    for (const auto& [bad, text] : cases) {
        try {
            restored.SetState(*bad);
            ADD_FAILURE() << "no exception for " << text;
        } catch (const std::runtime_error& e) {
            // The exact text tells the two failures apart, as both arrive as the same exception
            // type.
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
}

}  // namespace
