// The serving classes the daemon object publishes, over real connections to the engine SDK test daemon:
// an engine registers, is dispatched to, subscribes and publishes as it would from its own process.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "tests/support/EngineDoubles.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/Wait.h"

namespace {

using enginesdktest::EngineSDKTestDaemon;

// Runs a call and returns its reply, or nothing if none came. The callback writes to a local, so
// the reply must arrive before the call returns. Tests look at the proxy's error first and at the
// answer second, so a broken connection is reported as such and not as a missing reply.
std::optional<ns::Dictionary> Answer(const std::function<void(enginesdk::DictionaryReply)>& call) {
    std::optional<ns::Dictionary> answer;
    call([&](ns::Dictionary reply) { answer = std::move(reply); });
    return answer;
}

}  // namespace

// After requestOperations: for engine E, a service task of E is delivered to that endpoint, and ends
// Succeeded once the task is marked complete (as completeJob: will do).
TEST(EngineSDKOverXPC, AServiceTaskReachesTheEndpointTheEngineRequestedOperationsOn) {
    EngineSDKTestDaemon daemon;
    const ns::UUID engineId = ns::UUID::random();
    // Two engines ask for operations under one engine id. The later request replaces the earlier,
    // so the first endpoint must end up with nothing.
    auto stale = bxtest::RecordingEngine::start();
    auto engine = bxtest::RecordingEngine::start();
    ASSERT_TRUE(stale && engine);
    // Set before the proxies are made, because a connection's peer record takes the path in force
    // at that time.
    daemon.setPeerPath(enginesdktest::enginePath("SERVICE.ENGINE"));
    // The order matters: the endpoint that should receive the task has to be the last to register.
    for (const auto& listening : {stale, engine}) {
        ns::ErrorPtr error;
        auto requests = daemon.proxy<OperationRequestProtocol>("OperationRequest", &error);
        const auto answer = Answer(
            [&](auto reply) { requests->requestOperations(engineId.UUIDString(), listening->endpoint(), reply); });
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(answer);
        EXPECT_EQ(ns::Value(*answer),
                  ns::Value(ns::Dictionary{{"Error", 0}, {"Error Description", "Request for operations succeeded"}}));
    }

    // Carries the engine id registered above, which is what links the task to an endpoint.
    auto task = enginesdktest::makeTask(RunnableParameters::kService, engineId, "run --full");
    auto operation = std::make_shared<ServiceDispatchOperation>(task);
    daemon.dispatch({operation}, *task->jobId());
    ASSERT_TRUE(engine->waitForOperations(1));
    const auto delivered = engine->operations().at(0);
    EXPECT_EQ(delivered.operationId, task->operationId()->UUIDString());
    // What the engine gets as its jobId is the task's id, not the id the job was dispatched under.
    // It is also the id by which the task is marked complete below.
    EXPECT_EQ(delivered.jobId, task->taskId()->UUIDString());
    EXPECT_EQ(delivered.data, task->engineData());
    EXPECT_EQ(task->status(), RunnableParameters::kRunning);
    // Checked after the other engine has its operation, so the delivery has already been made.
    EXPECT_TRUE(stale->operations().empty());

    ASSERT_TRUE(daemon.core().dispatcher().markTaskComplete(*task->taskId()));
    // The status is polled, as the operation may end only after markTaskComplete has returned.
    EXPECT_TRUE(bxtest::waitUntil([&] { return task->status() == RunnableParameters::kSucceeded; }));
}

// An RPC engine started for a running task registers over version 1.1 and gets its operation; its
// subscription carries the manifest key of the folder it runs from, and it hears of its task's cancellation.
TEST(EngineSDKOverXPC, AnRPCEngineRegistersForItsTaskAndGetsItsOperation) {
    EngineSDKTestDaemon daemon;
    auto task = enginesdktest::makeTask(RunnableParameters::kRPC, ns::UUID::random(), "--rpc data");
    // Keeps the task running without starting any program, so that the registration below finds a
    // running task to belong to.
    auto held = std::make_shared<enginesdktest::HeldOperation>(task);
    daemon.dispatch({held}, *task->jobId());
    ASSERT_TRUE(held->waitUntilHeld());

    auto engine = bxtest::RecordingEngine::start();
    ASSERT_TRUE(engine);
    // The last part of the path is the manifest key expected in the subscription further down.
    daemon.setPeerPath(enginesdktest::enginePath("RPC.ENGINE"));
    ns::ErrorPtr error;
    auto sdk = daemon.proxy<EngineSDKProtocolv1_1>("EngineSDKV1_1", &error);
    int replies = 0;
    ns::ErrorPtr replied;
    // The reply is a value and an error, not a dictionary. Success is an empty value with a null
    // error, and the counter makes sure it comes exactly once.
    sdk->engineRegistration(task->engineId()->UUIDString(), task->taskId()->UUIDString(), engine->endpoint(),
                            [&](ns::Value value, ns::ErrorPtr e) {
                                ++replies;
                                EXPECT_TRUE(value.isEmpty());
                                replied = std::move(e);
                            });
    ASSERT_FALSE(error) << error->description();
    EXPECT_EQ(replies, 1);
    EXPECT_FALSE(replied);
    ASSERT_TRUE(engine->waitForOperations(1));
    EXPECT_EQ(engine->operations().at(0).operationId, task->operationId()->UUIDString());
    EXPECT_EQ(engine->operations().at(0).data, task->engineData());

    // Registering leaves a subscription with the job manager that the engine never asked for
    // itself. Those with eventType 1005 are picked out, and there must be exactly one.
    std::vector<ns::Dictionary> cancellations;
    for (const auto& subscription : daemon.core().jobManager().eventRequests())
        if (subscription.at("eventType") == ns::Value(int64_t(1005))) cancellations.push_back(subscription);
    ASSERT_EQ(cancellations.size(), 1u);
    EXPECT_EQ(cancellations[0].at("engineManifestKey"), ns::Value("RPC.ENGINE"));

    // Cancelled by the job's id, yet the event names the task's id as requestorId, which is how
    // the engine knows the task as its own.
    ASSERT_TRUE(daemon.core().dispatcher().cancelJob(*task->jobId()));
    ASSERT_TRUE(engine->waitForEvents(1));
    EXPECT_EQ(engine->events().at(0).at("requestorId"), ns::Value(task->taskId()->UUIDString()));
}

// A subscription made over the event request service gets the events posted after its reply, among them a
// result published over version 1.3; after unsubscribing, none.
TEST(EngineSDKOverXPC, ASubscriberHearsOfAResultPublishedByAnotherEngine) {
    EngineSDKTestDaemon daemon;
    // Has to run before anything is published, for the result to travel on to the subscriber.
    daemon.core().startResultQueue();
    auto subscriber = bxtest::RecordingEngine::start();
    ASSERT_TRUE(subscriber);
    ns::ErrorPtr error;
    auto events = daemon.proxy<EventNotificationProtocol>("EventRequest", &error);
    const std::string requestID = ns::UUID::random().UUIDString();
    // The caller chooses the requestID itself and later hands the same text to unsubscribe.
    const ns::Dictionary request{{"eventType", 2}, {"requestID", requestID}, {"requestorID", "Service"}};
    // Once this reply is in, the subscription stands, so a result published afterwards cannot be
    // missed.
    const auto subscribed = Answer([&](auto reply) { events->subscribe(request, subscriber->endpoint(), reply); });
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->at("Error"), ns::Value(0));

    ns::ErrorPtr publishError;
    // A second connection, so publisher and subscriber share nothing but the daemon.
    auto publisher = daemon.proxy<EngineSDKProtocolv1_3>("EngineSDKV1_3", &publishError);
    const std::string engineId = ns::UUID::random().UUIDString();
    const std::string type = ns::UUID::random().UUIDString();
    int replies = 0;
    publisher->publishResult(engineId, "op", "job", type, "instance", false, ns::Data{9, 9},
                             [&](ns::Value, ns::ErrorPtr e) {
                                 ++replies;
                                 EXPECT_FALSE(e);
                             });
    ASSERT_FALSE(publishError) << publishError->description();
    EXPECT_EQ(replies, 1);
    // The result goes two ways: to the recording service here, and as an event to the subscriber
    // below.
    ASSERT_EQ(daemon.doubles().published().size(), 1u);
    EXPECT_EQ(daemon.doubles().published()[0].instance, "instance");
    // Events reach the engine over its own endpoint and may arrive after publishResult has
    // replied, hence the wait.
    ASSERT_TRUE(subscriber->waitForEvents(1));
    EXPECT_EQ(subscriber->events().at(0).at("resultData"), ns::Value(ns::Data{9, 9}));

    const auto unsubscribed = Answer([&](auto reply) { events->unsubscribe(requestID, reply); });
    ASSERT_TRUE(unsubscribed);
    EXPECT_EQ(unsubscribed->at("Error Description"), ns::Value("unsubscribe from event succeeded"));
    // This was the sole subscription, so the job manager's list must be empty again.
    EXPECT_TRUE(daemon.core().jobManager().eventRequests().empty());
}

// Each connection gets its own serving object with its own peer record.
TEST(EngineSDKOverXPC, EachConnectionIsServedWithItsOwnPeer) {
    EngineSDKTestDaemon daemon;
    auto engine = bxtest::RecordingEngine::start();
    ASSERT_TRUE(engine);
    for (const char* key : {"FIRST", "SECOND"}) {
        // The path changes between the two connections; the first peer record must keep "FIRST"
        // after the second is made.
        daemon.setPeerPath(enginesdktest::enginePath(key));
        ns::ErrorPtr error;
        auto requests = daemon.proxy<OperationRequestProtocol>("OperationRequest", &error);
        // An id that is no GUID is refused with 87, so neither round registers an engine. The call
        // serves only to have each connection used.
        const auto answer =
            Answer([&](auto reply) { requests->requestOperations("no GUID", engine->endpoint(), reply); });
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(answer);
        EXPECT_EQ(ns::Value(*answer),
                  ns::Value(ns::Dictionary{{"Error", 87}, {"Error Description", "Invalid engine id"}}));
    }
    const auto peers = daemon.peers();
    // One record for each connection, in the order they were made.
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0]->engineManifestKey(), "FIRST");
    EXPECT_EQ(peers[1]->engineManifestKey(), "SECOND");
    EXPECT_EQ(peers[1]->requestedProtocol(), "OperationRequestProtocol");
}
