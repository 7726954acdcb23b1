/*
 * Runs jobs of the test engine through the Dispatcher and checks what it reports during and after
 * them. Files steer the engines: "touch=" makes a file that shows an engine has started, and
 * "wait=" holds it until release() creates the named file, so a test can look at a job in a known
 * state without sleeping. A job's removal follows the end of its last task on another thread, so
 * the tests poll for it with a time limit.
 */
#include <fstream>
#include <future>

#include "Common/AgentKit/dispatch/Task.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "qvagentd/dispatcher/tests/DispatchTestSupport.h"

using namespace dispatchtest;

namespace {

std::shared_ptr<DispatchOperation> commandLine(const RunnableParametersPtr& p) {
    return std::make_shared<CmdLnDispatchOperation>(p);
}

}  // namespace

class DispatcherTest : public DispatchTest {
protected:
    std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }
    // Gives up after 30 seconds and returns false, so an engine that never starts fails the test
    // instead of hanging it.
    static bool appears(const std::filesystem::path& path) {
        return bxtest::waitUntil([&] { return std::filesystem::exists(path); }, std::chrono::seconds(30));
    }
    static void release(const std::filesystem::path& path) { std::ofstream(path) << "go"; }
    // For tests that did not keep their operations and so have nothing to call waitUntilFinished()
    // on.
    bool noJobsRunning() {
        return bxtest::waitUntil([this] { return dispatcher().runningJobCount() == 0; }, std::chrono::seconds(30));
    }
};

TEST_F(DispatcherTest, JobsRunSideBySideAndTheTasksOfAJobInOrder) {
    // a1 and b1 wait for the same file. Were the jobs run one after the other, b1 would not start
    // while a1 is held, and the wait for its file would run out.
    auto a1 = task("touch=" + file("a1").string() + " wait=" + file("go").string());
    auto a2 = task("touch=" + file("a2").string());
    auto b1 = task("touch=" + file("b1").string() + " wait=" + file("go").string());
    dispatcher().dispatch({commandLine(a1), commandLine(a2)}, ns::UUID::random());
    dispatcher().dispatch({commandLine(b1)}, ns::UUID::random());
    // Both jobs' first tasks run at once, while the first job's second task waits for its first.
    ASSERT_TRUE(appears(file("a1")));
    ASSERT_TRUE(appears(file("b1")));
    EXPECT_FALSE(std::filesystem::exists(file("a2")));
    EXPECT_EQ(a2->status(), RunnableParameters::kPending);
    release(file("go"));
    ASSERT_TRUE(appears(file("a2")));
    ASSERT_TRUE(noJobsRunning());
    // Less or equal, because the two times may be the same when the second task starts right after
    // the first.
    EXPECT_LE(a1->endTime()->timeIntervalSinceReferenceDate(), a2->startTime()->timeIntervalSinceReferenceDate());
}

TEST_F(DispatcherTest, AnEmptyJobIsListedAndRemoved) {
    const ns::UUID jobId = ns::UUID::random();
    dispatcher().dispatch({}, jobId);
    // With no operation to wait for, the log shows the end. The next line is checked without a
    // wait, so the "Finished job" line has to be logged before the count.
    EXPECT_TRUE(bxtest::waitUntil([&] { return logged("Active jobs: 0"); }));
    EXPECT_TRUE(logged("Finished job: " + jobId.UUIDString()));
}

// The answer says whether jobs are still running when the wait is over: true while the engine is
// held, false with nothing running or once the job has ended within the time.
TEST_F(DispatcherTest, CancelAllJobsWaitsAsLongAsAsked) {
    // Nothing runs: no wait.
    EXPECT_FALSE(dispatcher().cancelAllJobs(0));
    auto p = task("touch=" + file("started").string() + " wait=" + file("go").string());
    dispatcher().dispatch({commandLine(p)}, ns::UUID::random());
    ASSERT_TRUE(appears(file("started")));
    EXPECT_TRUE(dispatcher().cancelAllJobs(-1));  // at once
    EXPECT_TRUE(dispatcher().cancelAllJobs(0));   // one check while the engine still runs
    // Called on another thread because it blocks for up to 60 seconds, while this thread lets the
    // engine go. The engine's normal end afterwards does not turn the cancelled status into a
    // success.
    auto waiting = std::async(std::launch::async, [this] { return dispatcher().cancelAllJobs(60); });
    release(file("go"));
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(p->status(), RunnableParameters::kCancelled);
}

TEST_F(DispatcherTest, FindsTasksOfRunningJobsAndShowsTheirRunningTask) {
    // Ends at once, so the running task of the job is its second, and a list that just showed a
    // job's first task would be caught.
    auto first = task("exit=0");
    auto second = task("touch=" + file("second").string() + " wait=" + file("go").string());
    const ns::UUID jobId = ns::UUID::random();
    dispatcher().dispatch({commandLine(first), commandLine(second)}, jobId);
    ASSERT_TRUE(appears(file("second")));
    // The engine can make its file before the record says running, hence a second wait.
    ASSERT_TRUE(bxtest::waitUntil([&] { return second->status() == RunnableParameters::kRunning; }));

    const auto jobs = dispatcher().fetchAllRunningJobs();
    ASSERT_EQ(jobs.count(jobId.UUIDString()), 1u);
    EXPECT_EQ(jobs.at(jobId.UUIDString()), second);  // the very record the operation updates
    EXPECT_EQ(dispatcher().findTask(*second->taskId()), second);
    EXPECT_EQ(dispatcher().findTask(ns::UUID::random()), nullptr);
    // A command-line task does not wait for completion: the answer is yes and nothing changes.
    EXPECT_TRUE(dispatcher().markTaskComplete(*second->taskId()));
    EXPECT_EQ(second->status(), RunnableParameters::kRunning);
    EXPECT_FALSE(dispatcher().markTaskComplete(ns::UUID::random()));
    EXPECT_FALSE(dispatcher().cancelJob(ns::UUID::random()));

    release(file("go"));
    ASSERT_TRUE(noJobsRunning());
    EXPECT_EQ(second->status(), RunnableParameters::kSucceeded);
    EXPECT_TRUE(dispatcher().fetchAllRunningJobs().empty());
}

TEST_F(DispatcherTest, AFinishedJobTakesItsTasksSubscriptionsAlong) {
    auto p = task("exit=0");
    auto& manager = jobs();
    // One subscription carries the task's id, the other does not. The count taken below includes
    // the two from SetUp, and exactly one has to go.
    for (const std::string& id : {p->taskId()->UUIDString(), std::string("unrelated")})
        manager.addEventRequest({{"eventType", ns::Value(int64_t(1005))},
                                 {"requestID", ns::Value(id)},
                                 {"engineEndpoint", subscriber_->endpoint()->encode()},
                                 {"engineManifestKey", ns::Value(std::string())}});
    const auto before = manager.eventRequests().size();
    run({commandLine(p)});
    ASSERT_TRUE(bxtest::waitUntil([&] { return manager.eventRequests().size() == before - 1; }));
    const auto after = manager.eventRequests();
    for (const auto& s : after) EXPECT_NE(text(s, "requestID"), p->taskId()->UUIDString());
    EXPECT_EQ(text(after.back(), "requestID"), "unrelated");
}

TEST_F(DispatcherTest, WaitingServiceTasksDoNotDelayANewJob) {
    auto engine = bxtest::RecordingEngine::start();
    const ns::UUID engineId = ns::UUID::random();
    jobs().addServiceEngine(ServiceEngine::create(engineId, engine->endpoint(), "Service", "KEY"));
    constexpr std::size_t kWaiting = 200;
    std::vector<RunnableParametersPtr> waiting;
    std::vector<std::shared_ptr<DispatchOperation>> operations;
    for (std::size_t i = 0; i < kWaiting; ++i) {
        auto p = task("");
        // task() gives a random engine id; this one leads to the service engine registered above.
        p->setEngineId(engineId);
        waiting.push_back(p);
        operations.push_back(std::make_shared<ServiceDispatchOperation>(p));
        dispatcher().dispatch({operations.back()}, ns::UUID::random());
    }
    // Now 200 jobs are open and none has been completed. If each held on to a pool thread, the
    // quick task below could be left waiting for one.
    ASSERT_TRUE(engine->waitForOperations(kWaiting, std::chrono::seconds(120)));

    auto quick = task("exit=0");
    auto operation = commandLine(quick);
    dispatcher().dispatch({operation}, ns::UUID::random());
    operation->waitUntilFinished();
    EXPECT_EQ(quick->status(), RunnableParameters::kSucceeded);
    for (const auto& p : waiting) EXPECT_EQ(p->status(), RunnableParameters::kRunning);

    // Unlike a command-line task, a waiting service task is ended by this call and becomes
    // Succeeded.
    for (const auto& p : waiting) EXPECT_TRUE(dispatcher().markTaskComplete(*p->taskId()));
    for (const auto& o : operations) o->waitUntilFinished();
    for (const auto& p : waiting) EXPECT_EQ(p->status(), RunnableParameters::kSucceeded);
}

// The core's runnable tasks reach the dispatcher through its task interface: a single task is a job of its
// own id, and a program that is not there is published as the task's failure, not run.
TEST_F(DispatcherTest, TheCoresRunnableTaskIsAJobOfItsOwnId) {
    ak::dispatch::CRunnableTask task;
    task.taskId = pk::CGuid::Generate();
    task.engineId = pk::CGuid::Generate();
    task.operationId = pk::CGuid::Generate();
    task.executionType = ak::policy::ExecutionType::CommandLine;
    // The path is the folder and the prefix the program's name, as the expected message shows: the
    // folder, then "missing".
    task.executionPrefix = "missing";
    task.executionPath = dir_.path().string();
    ak::dispatch::ITaskDispatcher& core = dispatcher();
    core.DispatchRunnableTask(task);
    const std::string jobId = convertXToNative(task.taskId).uuid()->UUIDString();
    // The log line names the job by the task's id, which proves that the two are the same. The
    // error is published before the job finishes, so it can be read without a wait.
    ASSERT_TRUE(bxtest::waitUntil([&] { return logged("Finished job: " + jobId); }));
    const auto published = publisher_->published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].engineId, *convertXToNative(task.engineId).uuid());
    EXPECT_EQ(published[0].description,
              "Invalid engine path (" + (dir_.path() / "missing").string() + "), engine not found");
}
