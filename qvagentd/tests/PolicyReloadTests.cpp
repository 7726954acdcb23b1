/*
 * Runs the daemon's reload, frameWorkUpdated, inside the test process with stores, services and
 * dispatcher replaced by doubles. No test here supplies a policy, so a reload is expected to end
 * in the built-in schedule plus one immediate check-in. Results are read from the scheduler's
 * state, the recorded jobs, the doubles' call counts and the default agent environment. The daemon
 * is built on those doubles, so they must outlive it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "qvagentd/Agent.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TraceLines.h"

namespace {

// The built-in items of a reload without a policy, in the scheduler's order.
const std::vector<std::string> kStaticScheduleItems = {"Checkin_agent.xml",         "PollFWUpdate",
                                                       "PostBootFWUpdate",          "MaintenanceUpdate",
                                                       "PostBootMaintenanceUpdate", "TelemetryReport_agent.xml"};

class PolicyReload : public ::testing::Test {
protected:
    // Bind wraps the services so that dispatched jobs end up in recorder_, where the tests count
    // them.
    void SetUp() override { daemon_ = std::make_unique<qvagentd::qvagentd>(recorder_.Bind(Services())); }

    // The doubles over this test's store.
    qvagentd::CoreServices Services() {
        // Takes the doubles' full set and swaps just the stores, so a value set in store_ is what
        // the daemon reads.
        auto services = doubles_.services();
        services.stores = store_.Stores();
        return services;
    }

    // Keeps the scheduler's order and any duplicates, so a comparison also catches items left over
    // from another reload.
    std::vector<std::string> ItemNames() {
        std::vector<std::string> names;
        for (const auto& item : daemon_->qvAgent()->m_scheduler.GetAgentStateDetails().items)
            names.push_back(item.name);
        return names;
    }

    bxtest::MemoryConfigurationStore store_;
    bxtest::DispatchRecorder recorder_;
    bxtest::CoreServiceDoubles doubles_;
    // Declared last and therefore destroyed first, while the store, recorder and doubles it was
    // built on still exist.
    std::unique_ptr<qvagentd::qvagentd> daemon_;
};

// Without a policy: the static check-in, the on-demand and telemetry items, no maintenance window, one
// immediate check-in, and nothing of what a policy starts.
TEST_F(PolicyReload, WithoutPolicyTheStaticScheduleAndOneCheckInTakeOver) {
    daemon_->frameWorkUpdated();

    EXPECT_EQ(ItemNames(), kStaticScheduleItems);
    const auto state = daemon_->qvAgent()->m_scheduler.GetAgentStateDetails();
    EXPECT_TRUE(state.running);
    EXPECT_FALSE(state.inMaintenanceWindowPeriod);
    // MaxValue as the start stands for a window that never begins.
    EXPECT_EQ(state.maintenanceWindow.start, pk::CUtcDateTime::MaxValue());

    // Waits for the job to arrive. The exact size check after it then rejects a second check-in
    // already recorded.
    ASSERT_TRUE(recorder_.WaitForJobs(1));
    const auto jobs = recorder_.Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(jobs[0].tasks.size(), 1u);
    EXPECT_EQ(jobs[0].tasks[0].engineId, ak::ids::AgentUpdaterEngine);

    const auto counts = doubles_.counts();
    // Managed content is updated even without a policy, while the counters below must stay at
    // zero.
    EXPECT_EQ(counts.managedContentUpdates, 1);
    EXPECT_EQ(counts.handlersMade, 0);
    EXPECT_EQ(counts.starts, 0);
    EXPECT_EQ(counts.logLevelLoads, 0);
    EXPECT_EQ(counts.mqttConfigurations, 0);
    EXPECT_EQ(counts.peerConfigurations, 0);
}

// A managed-content failure is traced and the reload goes on.
TEST_F(PolicyReload, ManagedContentFailureDoesNotStopTheReload) {
    // Created before the reload so that it sees the lines the reload traces.
    bxtest::TraceLines lines;
    doubles_.failManagedContent(true);
    daemon_->frameWorkUpdated();
    EXPECT_EQ(lines.CountContaining("Unable to update managed content from policy: content settings unreadable"), 1u);
    EXPECT_EQ(ItemNames(), kStaticScheduleItems);
}

// The environment follows the store after every reload, also after one whose static path failed.
TEST_F(PolicyReload, EnvironmentIsRebuiltAfterEveryReloadEvenAFailedOne) {
    pk::CConfigurationStore& config = store_.Low();
    config.SetValue("dataDirectory", "/tmp/reload-one");
    daemon_->frameWorkUpdated();
    EXPECT_EQ(ak::CAgentEnvironment::GetDefault()->dataDirectory, "/tmp/reload-one");

    // A dispatcher that refuses: the immediate check-in throws.
    daemon_.reset();
    bxtest::DispatchRecorder refusing;
    // The immediate check-in is the reload's last visible step on the static path, so throwing
    // from the dispatcher makes the reload itself fail.
    refusing.FailWith([] { throw pk::CInvalidOperationException("no dispatch", "f", __FILE__, __LINE__); });
    daemon_ = std::make_unique<qvagentd::qvagentd>(refusing.Bind(Services()));
    config.SetValue("dataDirectory", "/tmp/reload-two");
    // The exception must reach the caller, and the environment must still show the new directory
    // afterwards.
    EXPECT_THROW(daemon_->frameWorkUpdated(), pk::CInvalidOperationException);
    EXPECT_EQ(ak::CAgentEnvironment::GetDefault()->dataDirectory, "/tmp/reload-two");
    // This daemon is bound to the local recorder, which dies at the end of the test, before the
    // fixture's members. Resetting here keeps the daemon from outliving it.
    daemon_.reset();
}

// Reloads from several threads never interleave: the scheduler ends with exactly one reload's items.
TEST_F(PolicyReload, ConcurrentReloadsLeaveExactlyOneReloadsItems) {
    constexpr int kReloaders = 8;
    std::vector<std::thread> threads;
    for (int i = 0; i < kReloaders; ++i) threads.emplace_back([this] { daemon_->frameWorkUpdated(); });
    // All reloads must have returned before the items are read, or the list could belong to one
    // still running.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ItemNames(), kStaticScheduleItems);
    // Each reload sends its own check-in, so eight reloads give eight jobs although only one set
    // of items remains.
    ASSERT_TRUE(recorder_.WaitForJobs(kReloaders));
    EXPECT_EQ(recorder_.Jobs().size(), static_cast<size_t>(kReloaders));
    EXPECT_EQ(doubles_.counts().managedContentUpdates, kReloaders);
}

// The schedule entries of the facade against the real scheduler.
TEST_F(PolicyReload, ScheduleQueriesAnswerFromTheScheduler) {
    daemon_->frameWorkUpdated();

    ns::ErrorPtr error;
    EXPECT_FALSE(daemon_->enableSchedule("NoSuchSchedule", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "Scheduler");
    EXPECT_EQ(error->code(), -50);

    // A disabled on-demand item has no next trigger.
    EXPECT_ANY_THROW(daemon_->getScheduleNextTrigger("PostBootFWUpdate"));
    // Clears the error of the failed call, so the check below speaks for this call alone.
    error.reset();
    EXPECT_TRUE(daemon_->enableSchedule("PostBootFWUpdate", &error));
    EXPECT_FALSE(error);
    const auto boot = daemon_->getScheduleNextTrigger("PostBootFWUpdate");
    // An enabled on-demand item answers with type 0 and no date, whereas the timed check-in below
    // has type 1 and a date.
    EXPECT_EQ(boot.triggerType(), 0);
    EXPECT_FALSE(boot.runDate());

    const auto checkIn = daemon_->getScheduleNextTrigger("Checkin_agent.xml");
    EXPECT_EQ(checkIn.triggerType(), 1);
    ASSERT_TRUE(checkIn.runDate());
    pk::CUtcDateTime expected;
    // Reads the scheduler's own next trigger as the reference for the date that went through the
    // conversion.
    for (const auto& item : daemon_->qvAgent()->m_scheduler.GetAgentStateDetails().items)
        if (item.name == "Checkin_agent.xml" && item.trigger && item.trigger->nextTrigger)
            expected = *item.trigger->nextTrigger;
    // The date keeps the time to well within a millisecond.
    EXPECT_NEAR(static_cast<double>(convertNativeToX(*checkIn.runDate()).GetTicks()),
                static_cast<double>(expected.GetTicks()), pk::CUtcDateTime::TicksPerSecond / 1000.0);
    EXPECT_ANY_THROW(daemon_->getScheduleNextTrigger("NoSuchSchedule"));

    EXPECT_EQ(daemon_->getSchedules(1), (std::vector<std::string>{"Checkin_agent.xml", "TelemetryReport_agent.xml"}));
    // PostBootFWUpdate, enabled above, is in the answers for both 2 and 4, so these groups
    // overlap.
    EXPECT_EQ(daemon_->getSchedules(2), (std::vector<std::string>{"PostBootFWUpdate"}));
    EXPECT_EQ(daemon_->getSchedules(4), (std::vector<std::string>{"PollFWUpdate", "PostBootFWUpdate",
                                                                  "MaintenanceUpdate", "PostBootMaintenanceUpdate"}));

    daemon_->stopScheduler();
    // Stopping also empties the item list, besides clearing the running flag.
    EXPECT_TRUE(ItemNames().empty());
    EXPECT_FALSE(daemon_->qvAgent()->m_scheduler.GetAgentStateDetails().running);
}

}  // namespace
