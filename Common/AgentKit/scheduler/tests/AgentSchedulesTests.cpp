// The built-in schedules without a policy, loaded as the agent core loads them, in process.
#include <gtest/gtest.h>

#include "Common/AgentKit/AgentSchedules.h"
#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "SchedulerFixture.h"

namespace {

using ak::Agent::Schedules;
using schedtest::Text;
using BuiltInNames = std::vector<std::string>;

// Runs the built-in schedules against the fixture's clock, which stands at 12:00 UTC on 2024-01-10
// when they are loaded. The times expected below are offsets from that moment.
class BuiltInSchedulesTest : public schedtest::CSchedulerTest {
protected:
    // What the agent core does without a policy.
    void LoadStatic() {
        // The scheduler is stopped and emptied first, so the items found later are exactly those
        // the three Add calls bring, in the order of the calls.
        S().Stop();
        S().ClearSchedule();
        S().SetMaintenanceWindow(ak::scheduler::CMaintenanceWindow());
        Schedules::AddStaticCheckinSchedule(S());
        Schedules::AddDefaultOnDemandSchedules(S());
        Schedules::AddDefaultTelemetrySchedule(S());
        S().Start();
    }
    // Whole seconds from b to a as text, to match the table's startAfter; the division drops
    // fractions of a second.
    static std::string Seconds(const pk::CUtcDateTime& a, const pk::CUtcDateTime& b) {
        return std::to_string((a.GetTicks() - b.GetTicks()) / pk::CUtcDateTime::TicksPerSecond);
    }
};

TEST_F(BuiltInSchedulesTest, WithoutPolicyTheStaticCheckinTheFourOnDemandItemsAndDirectTelemetry) {
    Make();
    LoadStatic();
    EXPECT_EQ(S().GetScheduleNames(1), (BuiltInNames{"Checkin_agent.xml", "TelemetryReport_agent.xml"}));
    EXPECT_EQ(S().GetScheduleNames(4),
              (BuiltInNames{"PollFWUpdate", "PostBootFWUpdate", "MaintenanceUpdate", "PostBootMaintenanceUpdate"}));
    EXPECT_EQ(S().GetScheduleNames(2), BuiltInNames{});

    // Read after loading, yet a start of "0" is expected for several items: the comparison relies
    // on the clock not advancing in between.
    const pk::CUtcDateTime now = clock_.UtcNow();
    struct Expected {
        const char* item;
        const char* triggerType;
        const char* triggerName;
        std::string startAfter;  // seconds after now; empty: not checked
        int64_t repetition;
        int64_t delay;
        pk::CGuid operation;
        const char* dataId;
        pk::CGuid engine;
    };
    // The rows follow the order of loading, since the loop below pairs them with the items by
    // index.
    const Expected expected[] = {
        {"Checkin_agent.xml", "Time", "Checkin_agent.xml", "600", 86400, 0, ak::ids::CheckInOperation,
         ak::ids::CheckInParameter, ak::ids::AgentUpdaterEngine},
        {"PollFWUpdate", "Registration", "UpdatePoll_agent.xml", "0", 0, 1800, ak::ids::CheckInOperation,
         ak::ids::CheckInUpdateAllParameter, ak::ids::AgentUpdaterEngine},
        {"PostBootFWUpdate", "Boot", "PostBootUpdate_agent.xml", "0", 0, 0, ak::ids::CheckInOperation,
         ak::ids::CheckInUpdateAllParameter, ak::ids::AgentUpdaterEngine},
        {"MaintenanceUpdate", "MaintenanceWindow", "Maintenance_update_agent.xml", "0", 0, 0,
         ak::ids::UpdateBinariesOperation, ak::ids::UpdateBinariesParameter, ak::ids::AgentUpdaterEngine},
        {"PostBootMaintenanceUpdate", "Boot", "PostBootMaintenanceUpdate_agent.xml", "0", 0, 0,
         ak::ids::UpdateBinariesOperation, ak::ids::UpdateBinariesParameter, ak::ids::AgentUpdaterEngine},
        {"TelemetryReport_agent.xml", "Time", "TelemetryReport_agent.xml", "900", 3600, 0,
         ak::ids::SendTelemetryDataOperation, ak::ids::SendTelemetryDirectParametersName,
         ak::ids::AgentTelemetryEngine},
    };
    const auto state = S().GetAgentStateDetails();
    // A fatal check, because the loop indexes both lists up to the table's size. The checks on the
    // trigger and the task count are fatal for the same reason: the lines after them dereference
    // what they test.
    ASSERT_EQ(state.items.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        const auto& item = state.items[i];
        const auto& want = expected[i];
        EXPECT_EQ(item.name, want.item);
        EXPECT_EQ(item.hash, "") << want.item;
        ASSERT_TRUE(item.trigger.has_value()) << want.item;
        EXPECT_EQ(item.trigger->type, want.triggerType) << want.item;
        EXPECT_EQ(item.trigger->name, want.triggerName) << want.item;
        EXPECT_EQ(Seconds(item.trigger->startBoundary, now), want.startAfter) << want.item;
        EXPECT_EQ(item.trigger->repetitionIntervalSeconds, want.repetition) << want.item;
        EXPECT_EQ(item.trigger->delaySeconds, want.delay) << want.item;
        ASSERT_EQ(item.tasks.size(), 1u) << want.item;
        EXPECT_EQ(item.tasks[0].engineId, want.engine) << want.item;
        EXPECT_EQ(item.tasks[0].operationId, want.operation) << want.item;
        EXPECT_EQ(item.tasks[0].dataId, want.dataId) << want.item;
        EXPECT_EQ(item.tasks[0].requestor, "LocalElevated") << want.item;
        EXPECT_FALSE(item.tasks[0].localOnly) << want.item;
    }
}

TEST_F(BuiltInSchedulesTest, TheStaticCheckinFiresAfter600SecondsAndThenDaily) {
    Make();
    LoadStatic();
    // The timer holds the earliest item: the check-in at 600 seconds comes before telemetry at
    // 900.
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T12:10:00.0000000Z");
    FireTaskTimer();
    ASSERT_EQ(recorder_.Jobs().size(), 1u);
    const auto task = recorder_.Jobs()[0].tasks.at(0);
    EXPECT_EQ(task.engineId, ak::ids::AgentUpdaterEngine);
    EXPECT_EQ(std::string(task.data.begin(), task.data.end()), "-checkin");
    // The launch time equals the old next time, so the grid moves exactly one repetition of 86400
    // seconds on.
    EXPECT_EQ(Text(S().GetScheduleNextTrigger("Checkin_agent.xml").time), "2024-01-11T12:10:00.0000000Z");
    FireTaskTimer();  // 12:15: telemetry, the direct form
    ASSERT_EQ(recorder_.Jobs().size(), 2u);
    const auto telemetry = recorder_.Jobs()[1].tasks.at(0);
    EXPECT_EQ(std::string(telemetry.data.begin(), telemetry.data.end()), ak::ids::SendTelemetryDirectParameters);
    // Telemetry repeats after 3600 seconds, well before the next check-in. It also shows that
    // PollFWUpdate is not pending unless enabled, as it would then be due at 13:00.
    EXPECT_EQ(Text(TaskTimerTime()), "2024-01-10T13:15:00.0000000Z");
}

TEST_F(BuiltInSchedulesTest, EnablingPollFWUpdateRunsTheUpdateAnHourLater) {
    Make();
    LoadStatic();
    S().Enable(ak::ids::PollAgentUpdate);
    // The fixed delay of 1800 seconds counts twice: 12:00 plus 30 minutes is the base time, and
    // the current delay adds another 30.
    EXPECT_EQ(Text(S().GetScheduleNextTrigger("PollFWUpdate").time), "2024-01-10T13:00:00.0000000Z");
    // The check-in and telemetry come first.
    const pk::CUtcDateTime until = schedtest::T("2024-01-10T13:00:00Z");
    while (TaskTimer()->Current() && TaskTimer()->Current()->time <= until) FireTaskTimer();
    // Telemetry's second run at 13:15 lies past the loop's limit, so the last job is the one of
    // 13:00. The list is kept in a local because the reference to its last task points into it.
    const auto jobs = recorder_.Jobs();
    ASSERT_FALSE(jobs.empty());
    const auto& last = jobs.back().tasks.at(0);
    EXPECT_EQ(std::string(last.data.begin(), last.data.end()), "-checkinAndUpdateAll");
    EXPECT_EQ(S().GetScheduleNames(3).size(), 4u);
}

}  // namespace
