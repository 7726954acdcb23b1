/*
 * Checks the dispatcher through a recorder that stands in for the platform side. Without an
 * implementation its calls throw. With a factory, the platform side is made during construction,
 * and jobs and maintenance window events then reach the recorder in the order they were sent. Each
 * test makes its own dispatcher and reads the recorder only after the calls it checks.
 */
#include "Common/AgentKit/dispatch/Dispatcher.h"

#include <gtest/gtest.h>

#include "Common/AgentKit/dispatch/Task.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/DispatchRecorder.h"

namespace {

// Both ids are generated anew on each call, so two tasks never share one; a test that compares ids
// has to keep the task it made.
ak::dispatch::CRunnableTask Runnable(const std::string& description) {
    ak::dispatch::CRunnableTask task;
    task.taskId = pk::CGuid::Generate();
    task.engineId = pk::CGuid::Generate();
    task.description = description;
    return task;
}

TEST(Dispatcher, WithoutPlatformImplementationEveryOperationThrows) {
    auto dispatcher = bxtest::DispatchRecorder::MakeUnboundDispatcher();
    const auto task = Runnable("a");
    EXPECT_THROW(dispatcher->DispatchRunnableTasks(pk::CGuid::Generate(), {task}), pk::CInvalidOperationException);
    EXPECT_THROW(dispatcher->DispatchRunnableTask(task), pk::CInvalidOperationException);
    EXPECT_THROW(dispatcher->MaintenanceWindowUpdated(ak::MaintenanceWindowEventType::PeriodStarted,
                                                      pk::CUtcDateTime::MinValue(), pk::CUtcDateTime::MaxValue()),
                 pk::CInvalidOperationException);
}

// The platform side is made once, from the very objects the dispatcher is given; a factory that makes none
// leaves the dispatcher without implementation.
TEST(Dispatcher, MakesItsPlatformSideFromWhatItIsGiven) {
    // The stubs do nothing because only their addresses matter here.
    struct Reporter final : ak::dispatch::IResultReporter {
        void ReportResult(const pk::CGuid&, const pk::CGuid&, const std::string&,
                          const std::vector<uint8_t>&) override {}
        void ReportError(const pk::CGuid&, const pk::CGuid&, const std::string&, uint32_t,
                         const std::string&) override {}
    } reporter;
    struct Content final : ak::ManagedContent::IAgentManagedContent {
        void UpdateAvailableContentFromPolicy() override {}
        ak::ManagedContent::CManagedContentResult DownloadContentFile(const pk::CGuid&) override { return {}; }
    } managedContent;
    ak::RebootControl::NoRebootControl rebootLocks;
    bxtest::DispatchRecorder recorder;
    int made = 0;
    // Wraps the recorder's own factory, so the construction can be counted and inspected while
    // dispatched jobs still reach the recorder.
    const ak::dispatch::PlatformDispatcherFactory factory =
        [&](ak::dispatch::IResultReporter& r, ak::ManagedContent::IAgentManagedContent& m,
            ak::RebootControl::IRebootLocks& l) -> std::unique_ptr<ak::dispatch::IPlatformDispatcher> {
        ++made;
        // Comparing addresses proves that the same object arrives, where comparing values would
        // also accept a copy.
        EXPECT_EQ(&r, &reporter);
        EXPECT_EQ(&m, &managedContent);
        EXPECT_EQ(&l, &rebootLocks);
        return recorder.Factory()(r, m, l);
    };
    ak::dispatch::CDispatcher dispatcher(reporter, managedContent, rebootLocks, factory);
    // Checked before the first dispatch, which shows that the factory runs in the constructor and
    // not on first use.
    EXPECT_EQ(made, 1);
    dispatcher.DispatchRunnableTask(Runnable("one"));
    EXPECT_EQ(recorder.Jobs().size(), 1u);

    // A factory that returns null is no error at construction; the exception comes with the first
    // dispatch.
    ak::dispatch::CDispatcher none(reporter, managedContent, rebootLocks, [](auto&, auto&, auto&) {
        return std::unique_ptr<ak::dispatch::IPlatformDispatcher>();
    });
    EXPECT_THROW(none.DispatchRunnableTask(Runnable("two")), pk::CInvalidOperationException);
}

TEST(Dispatcher, ForwardsJobsAndWindowEventsToItsImplementation) {
    bxtest::DispatchRecorder recorder;
    auto dispatcher = recorder.MakeDispatcher();
    const pk::CGuid jobId = pk::CGuid::Generate();
    const auto first = Runnable("first");
    const auto second = Runnable("second");
    dispatcher->DispatchRunnableTasks(jobId, {first, second});
    dispatcher->DispatchRunnableTask(second);

    const auto jobs = recorder.Jobs();
    // A fatal check, since the lines below index into the list.
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].jobId, jobId);
    ASSERT_EQ(jobs[0].tasks.size(), 2u);
    EXPECT_EQ(jobs[0].tasks[0].description, "first");
    EXPECT_EQ(jobs[0].tasks[1].description, "second");
    EXPECT_EQ(jobs[1].jobId, second.taskId);  // a single task is a job of its own id
    ASSERT_EQ(jobs[1].tasks.size(), 1u);
    // Tells the single-task call apart from a job list that merely holds one task.
    EXPECT_TRUE(jobs[1].single);

    const auto start = pk::CUtcDateTime::MinValue();
    const auto end = pk::CUtcDateTime::MaxValue();
    dispatcher->MaintenanceWindowUpdated(ak::MaintenanceWindowEventType::PeriodStarted, start, end);
    dispatcher->MaintenanceWindowUpdated(ak::MaintenanceWindowEventType::PeriodEnded, start, end);
    const auto events = recorder.WindowEvents();
    ASSERT_EQ(events.size(), 2u);
    // Comparing with plain numbers pins the enumerators: PeriodStarted is 0 and PeriodEnded is 1.
    EXPECT_EQ(static_cast<int>(events[0].what), 0);
    EXPECT_EQ(static_cast<int>(events[1].what), 1);
    EXPECT_TRUE(events[1].start == start);
    EXPECT_TRUE(events[1].end == end);
}

}  // namespace
