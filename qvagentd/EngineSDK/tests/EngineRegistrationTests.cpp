// Engine registration in process: the version 1.1 class made with a peer record of the test's choosing,
// against the real dispatcher (tasks held in their states) and job manager; engines are recording listeners.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "qvagentd/EngineSDK/EngineSDKV1_1.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "tests/support/EngineDoubles.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/FixedLog.h"
#include "tests/support/Wait.h"

namespace {

using enginesdktest::HeldOperation;

// Counts the replies as well as keeping the last one, so a registration that answered twice is
// noticed.
struct RegistrationReply {
    int calls = 0;
    ns::Value value;
    ns::ErrorPtr error;
};

// The reply lambda writes to a local by reference and the struct is returned right after the call,
// so engineRegistration must answer before it returns. With no answer, calls stays 0.
RegistrationReply Register(EngineSDKV1_1& served, const std::string& engineId, const std::string& instanceId,
                           const enginesdk::Endpoint& endpoint) {
    RegistrationReply reply;
    served.engineRegistration(engineId, instanceId, endpoint, [&](ns::Value value, ns::ErrorPtr error) {
        ++reply.calls;
        reply.value = std::move(value);
        reply.error = std::move(error);
    });
    return reply;
}

// Picks the event requests of type 1005 and keeps their order, which lets a test take the last one
// as the newest.
std::vector<ns::Dictionary> CancellationSubscriptions(JobManager& jobs) {
    std::vector<ns::Dictionary> found;
    for (const auto& subscription : jobs.eventRequests())
        if (subscription.at("eventType") == ns::Value(int64_t(1005))) found.push_back(subscription);
    return found;
}

// Gives each test two tasks, one running and one finished, whose operations stay held so that
// their state cannot change while registrations are tried.
class EngineRegistration : public ::testing::Test {
protected:
    void SetUp() override {
        // A running task, and one job whose first task already says Succeeded and whose second is queued.
        running_ = Hold(RunnableParameters::kRunning, "--scan quick");
        finished_ = Hold(RunnableParameters::kSucceeded, "done");
    }
    // Lets the held operations finish before the daemon is destroyed. One test releases the first
    // of them itself, so release has to bear a second call.
    void TearDown() override {
        for (auto& held : held_) held->release();
    }

    // Dispatches one operation as a job and returns its task. The order of calls in SetUp matters,
    // since held_.at(0) is used as the running task.
    RunnableParametersPtr Hold(int64_t status, const std::string& data) {
        auto task = enginesdktest::makeTask(RunnableParameters::kRPC, ns::UUID::random(), data);
        auto operation = std::make_shared<HeldOperation>(task, status);
        daemon_.dispatch({operation}, *task->jobId());
        // Without this wait a test could register before the dispatcher has brought the task into
        // the wanted state.
        EXPECT_TRUE(operation->waitUntilHeld());
        held_.push_back(operation);
        return task;
    }
    // Builds the serving object from a made-up peer record, so no connection is needed. The peer
    // path decides who seems to be calling: an engine's path yields its manifest key, nullopt
    // stands for a caller without one.
    std::shared_ptr<EngineSDKV1_1> Served(std::optional<std::string> peerPath) {
        return EngineSDKV1_1::withPeer(
            XPCSecurity::madeUpPeer(true, false, "EngineSDKProtocolv1_1", peerPath,
                                    bxtest::programContext().configuration().manufacturerID()),
            daemon_.coreHandle());
    }
    JobManager& Jobs() { return daemon_.core().jobManager(); }

    enginesdktest::EngineSDKTestDaemon daemon_;
    std::vector<std::shared_ptr<HeldOperation>> held_;
    RunnableParametersPtr running_;
    RunnableParametersPtr finished_;
};

}  // namespace

// Which registrations answer what, subscribe whom and call the engine back with what.
TEST_F(EngineRegistration, EachKindOfRegistrationAnswersSubscribesAndCallsBackAsItShould) {
    const std::string engineKey = "ENGINE.KEY";
    // The instance is a function, so that a row can compute its id when it is run. An error goes
    // together with "CANCELLED" and no subscription; success goes with the task's operation id and
    // one new subscription.
    struct Case {
        const char* name;
        std::function<std::string()> instance;
        std::optional<std::string> peerPath;
        std::optional<std::pair<int64_t, std::string>> error;  // domain "com.brellix.agent"
        std::optional<std::string> operation;                  // what doOperation: brings; none: not called
        std::optional<std::string> subscribedKey;              // the 1005 subscription's manifest key
    };
    const std::string runningTask = running_->taskId()->UUIDString();
    const std::string runningOperation = running_->operationId()->UUIDString();
    // Task ids match in either case, but the word "Service" does not: written in lower case it is
    // looked up as a task id and not found. A finished task is answered like an unknown one, even
    // though its operation is still held.
    const std::vector<Case> cases{
        {"running task from an engine", [&] { return runningTask; }, enginesdktest::enginePath(engineKey), std::nullopt,
         runningOperation, engineKey},
        {"running task by lower-case id from a tool",
         [&] {
             // The cast to unsigned char is needed because tolower is undefined for negative
             // values.
             std::string lower = runningTask;
             for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
             return lower;
         },
         std::nullopt, std::nullopt, runningOperation, ""},
        {"finished task", [&] { return finished_->taskId()->UUIDString(); }, enginesdktest::enginePath(engineKey),
         std::pair<int64_t, std::string>{-34, "No job found for Instance Id"}, "CANCELLED", std::nullopt},
        {"unknown task", [] { return ns::UUID::random().UUIDString(); }, std::nullopt,
         std::pair<int64_t, std::string>{-34, "No job found for Instance Id"}, "CANCELLED", std::nullopt},
        {"instance id no UUID", [] { return std::string("not-a-task"); }, std::nullopt,
         std::pair<int64_t, std::string>{-34, "No job found for Instance Id"}, "CANCELLED", std::nullopt},
        {"lower-case service is a task id", [] { return std::string("service"); }, std::nullopt,
         std::pair<int64_t, std::string>{-34, "No job found for Instance Id"}, "CANCELLED", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new listener for each row, so that operation 0 is sure to belong to this registration.
        auto engine = bxtest::RecordingEngine::start();
        ASSERT_TRUE(engine);
        // Subscriptions from earlier rows are still there, so only the difference counts.
        const std::size_t subscriptionsBefore = CancellationSubscriptions(Jobs()).size();
        const std::string instance = c.instance();
        const auto reply =
            Register(*Served(c.peerPath), running_->engineId()->UUIDString(), instance, engine->endpoint());
        EXPECT_EQ(reply.calls, 1);
        EXPECT_TRUE(reply.value.isEmpty());
        if (c.error) {
            ASSERT_TRUE(reply.error);
            EXPECT_EQ(reply.error->domain(), "com.brellix.agent");
            EXPECT_EQ(reply.error->code(), c.error->first);
            EXPECT_EQ(reply.error->localizedDescription(), c.error->second);
        } else {
            EXPECT_FALSE(reply.error) << reply.error->description();
        }

        // The engine is called back in every row, refusals included: that is how an engine started
        // for a task that no longer runs learns of it.
        ASSERT_TRUE(engine->waitForOperations(1));
        const auto operation = engine->operations().at(0);
        EXPECT_EQ(operation.operationId, *c.operation);
        // The engine gets its instance id back exactly as it sent it, so the lower-case row
        // expects lower case here, while the subscription below holds the upper-case id.
        EXPECT_EQ(operation.jobId, instance);
        if (*c.operation == "CANCELLED")
            EXPECT_FALSE(operation.data);
        else
            EXPECT_EQ(operation.data, running_->engineData());

        const auto subscriptions = CancellationSubscriptions(Jobs());
        if (!c.subscribedKey) {
            EXPECT_EQ(subscriptions.size(), subscriptionsBefore);
            continue;
        }
        ASSERT_EQ(subscriptions.size(), subscriptionsBefore + 1);
        // New requests are appended, so the last one is this row's.
        const ns::Dictionary& added = subscriptions.back();
        // Four entries: the event type used by the filter and the three checked below.
        EXPECT_EQ(added.size(), 4u);
        // A caller without an engine path is subscribed with an empty key, not left out.
        EXPECT_EQ(added.at("engineManifestKey"), ns::Value(*c.subscribedKey));
        // The endpoint is stored encoded, so it is decoded and compared by its socket path.
        EXPECT_EQ(ns::NSXPCListenerEndpoint::decode(added.at("engineEndpoint"))->socketPath(),
                  engine->endpoint()->socketPath());
        EXPECT_EQ(added.at("requestID"), ns::Value(runningTask));  // the task's id, upper case
    }
}

// The cancellation subscription lasts as long as the task's job: a daemon that runs tasks for months keeps
// none of them.
TEST_F(EngineRegistration, TheCancellationSubscriptionEndsWithTheTasksJob) {
    auto engine = bxtest::RecordingEngine::start();
    ASSERT_TRUE(engine);
    const auto reply = Register(*Served(std::nullopt), running_->engineId()->UUIDString(),
                                running_->taskId()->UUIDString(), engine->endpoint());
    ASSERT_FALSE(reply.error);
    // Counts only this task's subscriptions, so others in the job manager do not disturb the
    // result. Each comparison adds 0 or 1.
    const auto ofTheTask = [&] {
        size_t count = 0;
        for (const auto& subscription : CancellationSubscriptions(Jobs()))
            count += subscription.at("requestID") == ns::Value(running_->taskId()->UUIDString());
        return count;
    };
    ASSERT_EQ(ofTheTask(), 1u);
    held_.at(0)->release();  // the running task's job ends
    // The job ends after release returns, so the removal is waited for instead of checked at once.
    EXPECT_TRUE(bxtest::waitUntil([&] { return ofTheTask() == 0; }));
}

// The cancellation subscription reaches the engine when its task is cancelled.
TEST_F(EngineRegistration, ARegisteredEngineHearsOfItsTaskBeingCancelled) {
    auto engine = bxtest::RecordingEngine::start();
    ASSERT_TRUE(engine);
    const auto reply = Register(*Served(std::nullopt), running_->engineId()->UUIDString(),
                                running_->taskId()->UUIDString(), engine->endpoint());
    ASSERT_FALSE(reply.error);
    // Cancelling goes by job id, but the event has to name the task id, which is what the engine
    // registered with.
    ASSERT_TRUE(daemon_.core().dispatcher().cancelJob(*running_->jobId()));
    ASSERT_TRUE(engine->waitForEvents(1));
    const ns::Dictionary event = engine->events().at(0);
    EXPECT_EQ(event.at("eventType").int64Value(), 1005);
    EXPECT_EQ(event.at("requestorId"), ns::Value(running_->taskId()->UUIDString()));
}

// "Service" records the endpoint and nothing else; the next registration of the engine replaces it.
TEST_F(EngineRegistration, AServiceEngineIsRecordedAndReplacedWithoutACallBack) {
    const ns::UUID engineId = ns::UUID::random();
    auto first = bxtest::RecordingEngine::start();
    auto second = bxtest::RecordingEngine::start();
    ASSERT_TRUE(first && second);
    // Counts all event requests, not only those of type 1005, so a subscription of another kind
    // would be noticed too.
    const std::size_t subscriptionsBefore = Jobs().eventRequests().size();

    // Both rounds use the same engine id. In the second, the recorded endpoint must be the second
    // listener's, which shows that the entry was replaced and not kept.
    for (const auto& engine : {first, second}) {
        const auto reply =
            Register(*Served(enginesdktest::enginePath("SVC")), engineId.UUIDString(), "Service", engine->endpoint());
        EXPECT_EQ(reply.calls, 1);
        EXPECT_TRUE(reply.value.isEmpty());
        EXPECT_FALSE(reply.error);
        const auto recorded = Jobs().getServiceEngine(engineId);
        ASSERT_TRUE(recorded && recorded->endpoint);
        EXPECT_EQ(*recorded->endpoint, *engine->endpoint());
    }
    EXPECT_EQ(Jobs().eventRequests().size(), subscriptionsBefore);
    // A registration that does call back, to the same listeners: only its call arrives.
    for (const auto& engine : {first, second}) {
        // A random task id is unknown and so brings one "CANCELLED" call. If the earlier "Service"
        // registration had called back as well, the listener would hold two operations.
        Register(*Served(std::nullopt), engineId.UUIDString(), ns::UUID::random().UUIDString(), engine->endpoint());
        ASSERT_TRUE(engine->waitForOperations(1));
        // Absence can only be shown by waiting: 300 milliseconds pass in which no second call may
        // arrive.
        EXPECT_FALSE(engine->waitForOperations(2, std::chrono::milliseconds(300)));
        EXPECT_EQ(engine->operations().at(0).operationId, "CANCELLED");
    }
}

// What cannot be recorded is refused with its reason; nothing is recorded, subscribed or sent.
TEST_F(EngineRegistration, RegistrationsThatCannotBeRecordedAreRefused) {
    const ns::UUID engineId = ns::UUID::random();
    auto engine = bxtest::RecordingEngine::start();
    ASSERT_TRUE(engine);
    struct Case {
        const char* name;
        std::string engineId;
        std::string instance;
        bool endpoint;
        const char* description;
    };
    // A service engine needs an id in plain UUID form, so even a valid one in braces is refused.
    // The last row shows that a running task does not help when there is no endpoint to call back.
    const Case cases[] = {
        {"service engine id no UUID", "not-an-engine", "Service", true, "Invalid engine id"},
        {"service engine id braced", "{" + engineId.UUIDString() + "}", "Service", true, "Invalid engine id"},
        {"service without endpoint", engineId.UUIDString(), "Service", false, "Missing engine endpoint"},
        {"running task without endpoint", engineId.UUIDString(), running_->taskId()->UUIDString(), false,
         "Missing engine endpoint"},
    };
    const std::size_t subscriptionsBefore = Jobs().eventRequests().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply =
            Register(*Served(std::nullopt), c.engineId, c.instance, c.endpoint ? engine->endpoint() : nullptr);
        EXPECT_EQ(reply.calls, 1);
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.error->domain(), "com.brellix.agent");
        // The code 87 is shared by these refusals, so the description is what tells a bad id from
        // a missing endpoint.
        EXPECT_EQ(reply.error->code(), 87);
        EXPECT_EQ(reply.error->localizedDescription(), c.description);
    }
    // One check after the loop covers all rows, since a row that recorded, subscribed or called
    // back would leave its trace until here.
    EXPECT_FALSE(Jobs().getServiceEngine(engineId));
    EXPECT_EQ(Jobs().eventRequests().size(), subscriptionsBefore);
    EXPECT_FALSE(engine->waitForOperations(1, std::chrono::milliseconds(300)));
}
