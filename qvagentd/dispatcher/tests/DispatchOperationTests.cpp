#include <fstream>

#include "qvagentd/dispatcher/tests/DispatchTestSupport.h"

using namespace dispatchtest;

namespace {

std::string digits(std::size_t from, std::size_t count) {
    std::string s;
    for (std::size_t i = from; i < from + count; ++i) s += char('0' + i % 10);
    return s;
}

}  // namespace

TEST_F(DispatchTest, ACommandLineTaskEndsByItsExitCodeWithItsOutput) {
    struct Case {
        const char* data;
        int64_t status;
        const char* output;
    };
    for (const Case& c :
         {Case{"exit=0", RunnableParameters::kSucceeded, "[exit=0]"},
          Case{"exit=1", RunnableParameters::kFailed, "[exit=1]"},
          Case{"a  b", RunnableParameters::kSucceeded, "[a][][b]"}, Case{"", RunnableParameters::kSucceeded, ""}}) {
        SCOPED_TRACE(c.data);
        auto p = task(c.data);
        run({std::make_shared<CmdLnDispatchOperation>(p)});
        const auto v = p->snapshot();
        EXPECT_EQ(v.status, c.status);
        EXPECT_EQ(v.resultDescription, c.output);
        ASSERT_TRUE(v.startTime && v.endTime);
        EXPECT_LE(v.startTime->timeIntervalSinceReferenceDate(), v.endTime->timeIntervalSinceReferenceDate());
        const auto records = history(p);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(text(records[0], "status"), RunnableParameters::statusMessage(c.status));
        // A job-status event when the task starts and when it ends.
        ASSERT_TRUE(bxtest::waitUntil([&] { return eventsFor(p, 0).size() == 2; }));
        const auto events = eventsFor(p, 0);
        // Two deliveries on two connections: the engine may handle them in either order.
        EXPECT_EQ(number(events[0], "started") + number(events[1], "started"), 1);
        EXPECT_EQ(text(events[0], "engineId"), p->engineId()->UUIDString());
        EXPECT_EQ(text(events[0], "operationId"), p->operationId()->UUIDString());
    }
    EXPECT_TRUE(publisher_->published().empty());
}

TEST_F(DispatchTest, AProgramThatCannotStartFailsWithNoOutput) {
    auto p = task("exit=0", (dir_.path() / "missing").string());
    run({std::make_shared<CmdLnDispatchOperation>(p)});
    EXPECT_EQ(p->status(), RunnableParameters::kFailed);
    EXPECT_EQ(p->resultDescription(), "");
}

TEST_F(DispatchTest, LongOutputKeepsItsEnds) {
    auto whole = task("print=2048");
    auto cut = task("print=3000");
    run({std::make_shared<CmdLnDispatchOperation>(whole), std::make_shared<CmdLnDispatchOperation>(cut)});
    EXPECT_EQ(whole->resultDescription(), digits(0, 2048));
    EXPECT_EQ(cut->resultDescription(), digits(0, 1024) + "...." + digits(3000 - 1024, 1024));
}

TEST(DispatchOperationOutput, NeverCutsASurrogatePair) {
    const std::string face = "\xF0\x9F\x98\x80";  // two UTF-16 units
    const std::string head = std::string(1023, 'a') + face;
    const std::string tail = face + std::string(1023, 'z');
    const std::string cut = DispatchOperation::truncatedOutput(head + std::string(100, 'm') + tail);
    EXPECT_EQ(cut, std::string(1023, 'a') + "...." + std::string(1023, 'z'));
    // 2048 units with pairs stays whole.
    std::string pairs;
    for (int i = 0; i < 1024; ++i) pairs += face;
    EXPECT_EQ(DispatchOperation::truncatedOutput(pairs), pairs);
    // Bytes that are not UTF-8 are left as they are.
    EXPECT_EQ(DispatchOperation::truncatedOutput("\xFF"), "\xFF");
}

TEST_F(DispatchTest, AnRPCEngineGetsItsEndpointArgumentAndTaskId) {
    auto p = task("ignored data");
    run({std::make_shared<XPCDispatchOperation>(p)});
    EXPECT_EQ(p->resultDescription(), "[--rpc_endpoint][" + p->taskId()->UUIDString() + "]");
    EXPECT_EQ(p->status(), RunnableParameters::kSucceeded);
}

TEST_F(DispatchTest, CancellingAJobLetsTheRunningEngineFinishAndSkipsTheRest) {
    const auto started = dir_.path() / "started";
    const auto go = dir_.path() / "go";
    auto first = task("touch=" + started.string() + " wait=" + go.string());
    auto second = task("exit=0");
    auto third = task("exit=0");
    std::vector<std::shared_ptr<DispatchOperation>> operations{std::make_shared<CmdLnDispatchOperation>(first),
                                                               std::make_shared<CmdLnDispatchOperation>(second),
                                                               std::make_shared<XPCDispatchOperation>(third)};
    const ns::UUID jobId = ns::UUID::random();
    dispatcher().dispatch(operations, jobId);
    ASSERT_TRUE(bxtest::waitUntil([&] { return std::filesystem::exists(started); }, std::chrono::seconds(30)));

    ASSERT_TRUE(dispatcher().cancelJob(jobId));
    EXPECT_EQ(first->status(), RunnableParameters::kCancelPending);
    std::ofstream(go) << "go";
    for (const auto& operation : operations) operation->waitUntilFinished();

    EXPECT_EQ(first->status(), RunnableParameters::kCancelled);
    EXPECT_EQ(history(first).size(), 1u);
    EXPECT_EQ(text(history(first)[0], "status"), "Cancelled");
    for (const auto& later : {second, third}) {
        EXPECT_EQ(later->status(), RunnableParameters::kCancelled);
        EXPECT_EQ(later->resultDescription(), "Job was cancelled");
        EXPECT_TRUE(history(later).empty());
        EXPECT_TRUE(eventsFor(later, 0).empty());
    }
    for (const auto& p : {first, second, third})
        ASSERT_TRUE(bxtest::waitUntil([&] { return eventsFor(p, 1005).size() == 1; }))
            << (p == first    ? "first "
                : p == second ? "second "
                              : "third ")
            << eventsFor(p, 1005).size() << " of " << subscriber_->events().size();
}

TEST_F(DispatchTest, ATaskThatCannotRunIsRecordedOnceAndPublished) {
    auto notRunnable = task("exit=0", BX_TEST_ENGINE, RunnableParameters::kNotRunnable);
    notRunnable->setResultDescription("Invalid signature");
    auto unclassified = task("exit=0", BX_TEST_ENGINE, RunnableParameters::kNotRunnable);
    unclassified->setResultDescription("Invalid engine type");
    run({std::make_shared<CmdLnDispatchOperation>(notRunnable), std::make_shared<DispatchOperation>(unclassified)});

    for (const auto& p : {notRunnable, unclassified}) {
        EXPECT_EQ(p->status(), RunnableParameters::kNotRunnable);
        const auto records = history(p);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].at("startTime"), records[0].at("endTime"));
    }
    EXPECT_EQ(notRunnable->resultDescription(), "Invalid signature");  // the engine never ran
    const auto published = publisher_->published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].number, kErrorTaskNotRunnable);
    EXPECT_EQ(published[0].description, "Invalid signature");
    EXPECT_EQ(published[0].engineId, *notRunnable->engineId());
    EXPECT_EQ(published[1].number, kErrorTaskNotRunnable);
    EXPECT_EQ(published[1].description, "Invalid engine type");
    // The unclassified task sends no event; the command-line one only its end.
    EXPECT_TRUE(bxtest::waitUntil([&] { return eventsFor(notRunnable, 0).size() == 1; }));
    EXPECT_TRUE(eventsFor(unclassified, 0).empty());
}

TEST_F(DispatchTest, TheStandardRebootTaskMapsRebootControlsAnswer) {
    struct Case {
        std::optional<uint32_t> result;
        int64_t status;
        const char* text;
    };
    for (const Case& c :
         {Case{0, RunnableParameters::kSucceeded, "Reboot scheduled"},
          Case{1, RunnableParameters::kSucceeded, "Reboot deferred by locks"},
          Case{2, RunnableParameters::kSucceeded, "Reboot deferred by user"},
          Case{3, RunnableParameters::kFailed, "Reboot rejected"},
          Case{4, RunnableParameters::kFailed, "Reboot could not be scheduled: unknown error"},
          Case{9, RunnableParameters::kFailed, "Reboot failed"}, Case{std::nullopt, RunnableParameters::kFailed, ""}}) {
        SCOPED_TRACE(c.result ? std::to_string(*c.result) : "throws");
        auto reboot = std::make_shared<ScriptedReboot>(c.result);
        reboot_->use(reboot);
        auto p = task("-r now");
        run({std::make_shared<TidewakeDispatchOperation>(p)});
        EXPECT_EQ(p->status(), c.status);
        EXPECT_EQ(p->resultDescription(), c.text);
        ASSERT_EQ(reboot->calls.size(), 1u);
        EXPECT_EQ(reboot->calls[0].reason, "");
        EXPECT_EQ(reboot->calls[0].commandLine, "-r now");
        EXPECT_EQ(reboot->calls[0].criticality, 200u);
    }
}

// ---- service engines ----

class ServiceDispatchTest : public DispatchTest {
protected:
    void SetUp() override {
        DispatchTest::SetUp();
        engine_ = bxtest::RecordingEngine::start();
        ASSERT_TRUE(engine_);
    }
    RunnableParametersPtr registeredTask() {
        auto p = task("operation data");
        jobs().addServiceEngine(
            ServiceEngine::create(*p->engineId(), engine_->endpoint(), "ServiceEngine", "SERVICE_KEY"));
        return p;
    }
    std::shared_ptr<bxtest::RecordingEngine> engine_;
};

TEST_F(ServiceDispatchTest, AnUnregisteredEngineIsNotAvailable) {
    auto p = task("data");
    run({std::make_shared<ServiceDispatchOperation>(p)});
    const std::string message =
        "Service engine " + *p->engineName() + " (" + p->engineId()->UUIDString() + ") is not available.";
    EXPECT_EQ(p->status(), RunnableParameters::kFailed);
    EXPECT_EQ(p->resultDescription(), message);
    const auto published = publisher_->published();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].number, kErrorServiceTaskFailed);
    EXPECT_EQ(published[0].description, message);
}

TEST_F(ServiceDispatchTest, TheEngineGetsItsOperationAndCompletesTheTask) {
    auto p = registeredTask();
    auto operation = std::make_shared<ServiceDispatchOperation>(p);
    const ns::UUID jobId = ns::UUID::random();
    dispatcher().dispatch({operation}, jobId);
    ASSERT_TRUE(engine_->waitForOperations(1));
    const auto received = engine_->operations()[0];
    EXPECT_EQ(received.operationId, p->operationId()->UUIDString());
    EXPECT_EQ(received.jobId, p->taskId()->UUIDString());
    EXPECT_EQ(received.data, p->engineData());
    EXPECT_EQ(p->status(), RunnableParameters::kRunning);
    // A cancel does not end it: only the engine's completion does.
    EXPECT_TRUE(dispatcher().cancelJob(jobId));
    EXPECT_EQ(p->status(), RunnableParameters::kCancelPending);
    EXPECT_TRUE(dispatcher().markTaskComplete(*p->taskId()));
    operation->waitUntilFinished();
    EXPECT_EQ(p->status(), RunnableParameters::kSucceeded);
    EXPECT_EQ(text(history(p)[0], "status"), "Succeeded");
    EXPECT_TRUE(publisher_->published().empty());
}

// The record the control tool's task status reads says Cancel Pending as soon as the cancel is answered,
// and the end the engine reports later replaces it.
TEST_F(ServiceDispatchTest, ACancelledRunningTaskIsRecordedCancelPendingAtOnce) {
    auto p = registeredTask();
    auto operation = std::make_shared<ServiceDispatchOperation>(p);
    const ns::UUID jobId = ns::UUID::random();
    dispatcher().dispatch({operation}, jobId);
    ASSERT_TRUE(engine_->waitForOperations(1));
    ASSERT_TRUE(bxtest::waitUntil([&] { return !history(p).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(text(history(p)[0], "status"), "Running");
    ASSERT_TRUE(dispatcher().cancelJob(jobId));
    ASSERT_EQ(history(p).size(), 1u);
    EXPECT_EQ(text(history(p)[0], "status"), "Cancel Pending");
    EXPECT_TRUE(dispatcher().markTaskComplete(*p->taskId()));
    operation->waitUntilFinished();
    EXPECT_EQ(text(history(p)[0], "status"), "Succeeded");
}

TEST_F(ServiceDispatchTest, AnEngineThatEndsWhileWaitedForFailsTheTask) {
    auto p = registeredTask();
    auto operation = std::make_shared<ServiceDispatchOperation>(p);
    dispatcher().dispatch({operation}, ns::UUID::random());
    ASSERT_TRUE(engine_->waitForOperations(1));
    engine_->dropConnections();
    operation->waitUntilFinished();
    EXPECT_EQ(p->status(), RunnableParameters::kFailed);
    EXPECT_EQ(p->resultDescription(),
              "Service engine " + *p->engineName() + " (" + p->engineId()->UUIDString() + ") is not available.");
}

TEST_F(ServiceDispatchTest, AnUnreachableEngineCannotBeDispatched) {
    auto p = registeredTask();
    engine_->stop();
    run({std::make_shared<ServiceDispatchOperation>(p)});
    EXPECT_EQ(p->status(), RunnableParameters::kFailed);
    EXPECT_EQ(p->resultDescription(), "Operation " + p->operationId()->UUIDString() +
                                          " could not be dispatched. Unable to connect to service engine " +
                                          p->engineId()->UUIDString());
    ASSERT_EQ(publisher_->published().size(), 1u);
    EXPECT_EQ(publisher_->published()[0].number, kErrorServiceTaskFailed);
}

TEST_F(ServiceDispatchTest, ANotRunnableServiceTaskSaysWhy) {
    auto p = task("data", BX_TEST_ENGINE, RunnableParameters::kNotRunnable);
    p->setResultDescription("Invalid signature");
    run({std::make_shared<ServiceDispatchOperation>(p)});
    EXPECT_EQ(p->status(), RunnableParameters::kNotRunnable);
    EXPECT_EQ(p->resultDescription(), "Failure: " + *p->engineName() + " was not runnable because Invalid signature");
}
