// Events for engines in process against the engine SDK test daemon (its real event service and job
// manager): subscriptions, the C adapters, unsubscribing and re-subscription after the daemon's notice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "bxEngineSDK/CEvents.h"
#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/Events.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "bxEngineSDK/tests/RegistrationSupport.h"
#include "qvagentd/JobManager.h"
#include "tests/support/Child.h"
#include "tests/support/Stranger.h"

namespace {

using bxEngineSDK::EventSubscriptions;
using sdktest::eventually;

constexpr uint64_t kTicksAt1970 = 621'355'968'000'000'000ULL;

sdktest::PublishedServices::Delegates eventServices(const enginesdktest::EngineSDKTestDaemon& daemon) {
    return {{"EngineSDKProtocolv1_0", daemon.delegate("EngineSDKV1_0")},
            {"EventNotificationProtocol", daemon.delegate("EventRequest")}};
}

// The request ids the daemon's job manager holds, of the given type.
std::vector<std::string> subscribedIds(enginesdktest::EngineSDKTestDaemon& daemon, int64_t type) {
    std::vector<std::string> ids;
    for (const auto& request : daemon.core().jobManager().eventRequests()) {
        auto kind = request.find("eventType");
        auto id = request.find("requestID");
        if (kind != request.end() && kind->second.int64Value() == type && id != request.end() && id->second.string())
            ids.push_back(*id->second.string());
    }
    return ids;
}

std::string subscriptionId(const ns::Dictionary& reply) {
    auto id = reply.find("SubscriptionId");
    return id != reply.end() && id->second.string() ? *id->second.string() : std::string();
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// What the C procedures were called with.
struct Calls {
    std::mutex mutex;
    std::vector<std::string> seen;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        seen.push_back(std::move(line));
    }
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

std::string guidText(const QVGuid& guid) { return bxEngineSDK::QVGuidToNSString(&guid); }

void jobProc(const QVJobEvent* event, int started, void* context) {
    static_cast<Calls*>(context)->add("job " + guidText(event->engineId) + " " + guidText(event->operationId) + " " +
                                      guidText(event->requestorId) + " " + std::to_string(started));
}
void frameworkProc(int what, void* context) { static_cast<Calls*>(context)->add("framework " + std::to_string(what)); }
void resultProc(const QVResultEvent* event, const uint8_t* data, uint64_t length, void* context) {
    static_cast<Calls*>(context)->add("result " + guidText(event->documentId) + " " + guidText(event->requestorId) +
                                      " " + std::string(reinterpret_cast<const char*>(data), length));
}
void windowProc(int what, uint64_t start, uint64_t end, void* context) {
    static_cast<Calls*>(context)->add("window " + std::to_string(what) + " " + std::to_string(start) + " " +
                                      std::to_string(end));
}

QVEventSubscription cRequest(uint32_t type, Calls* calls) {
    QVEventSubscription request;
    std::memset(&request, 0, sizeof request);
    request.eventType = type;
    switch (type) {
        case 0:
            request.procedure.job = jobProc;
            break;
        case 1:
            request.procedure.framework = frameworkProc;
            break;
        case 2:
            request.procedure.result = resultProc;
            break;
        default:
            request.procedure.maintenanceWindow = windowProc;
            break;
    }
    request.context = calls;
    return request;
}

const std::string kEngine = "7C19E4B2-0A5D-4E83-B6F1-93D2A8C5E407";
const std::string kOperation = "0C6F3B7E-51A2-4D8E-A9C4-7E21B05D3F68";
const std::string kTask = "9B2E4C71-3D05-4A6F-8E19-C4A7D2F6B081";
const std::string kDocument = "3E8A1F5C-92D4-4B07-B6E3-1A5C8D2F7E94";

}  // namespace

// Two subscriptions of one type are two requests with their own ids and listeners; one event reaches both.
TEST(Events, TwoSubscriptionsOfOneTypeEachGetTheEventUntilUnsubscribed) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(eventServices(daemon));
    std::atomic<int> first{0}, second{0};
    auto a = bxEngineSDK::subscribeToEvent(0, [&](const ns::Dictionary&) { ++first; });
    auto b = bxEngineSDK::subscribeToEvent(0, [&](const ns::Dictionary&) { ++second; });
    ASSERT_EQ(a.reply.size(), 2u) << ns::Value(a.reply).description();
    EXPECT_EQ(a.reply.at("Error"), ns::Value(0));
    const std::string idA = subscriptionId(a.reply), idB = subscriptionId(b.reply);
    ASSERT_TRUE(ns::UUID::fromString(idA));
    EXPECT_NE(idA, idB);
    EXPECT_NE(a.listener->endpoint()->socketPath(), b.listener->endpoint()->socketPath());
    const auto ids = subscribedIds(daemon, 0);
    EXPECT_TRUE(contains(ids, idA) && contains(ids, idB));
    for (const auto& request : daemon.core().jobManager().eventRequests())
        if (request.at("requestID") == ns::Value(idA)) {
            EXPECT_EQ(request.at("requestorID"), ns::Value("BAD ID"));
        }
    EXPECT_TRUE(EventSubscriptions::shared().subscriptionForID(idA));

    daemon.core().jobManager().postEventNotification(ns::Dictionary{{"eventType", uint64_t{0}}});
    EXPECT_TRUE(eventually([&] { return first == 1 && second == 1; }));

    for (auto* subscription : {&a, &b})
        EXPECT_EQ(bxEngineSDK::unsubscribeFromEvent(*subscription).at("Error"), ns::Value(0));
    EXPECT_TRUE(subscribedIds(daemon, 0).empty());
    EXPECT_FALSE(EventSubscriptions::shared().subscriptionForID(idA));
    EXPECT_FALSE(EventSubscriptions::shared().subscriptionForID(idB));
}

// Each kind of event in its C record; events of another type, or none, never reach the procedure.
TEST(Events, TheCAdaptersConvertEachKindAndDropOtherTypes) {
    const ns::Date halfPast1970 = ns::Date::dateWithTimeIntervalSince1970(0.5);
    const ns::Date newYear2024 = ns::Date::dateWithTimeIntervalSince1970(1704067200.6);
    struct Case {
        uint32_t type;
        ns::Dictionary event;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {0,
         {{"eventType", uint64_t{0}},
          {"engineId", kEngine},
          {"operationId", kOperation},
          {"requestorId", kTask},
          {"started", true}},
         {"job " + kEngine + " " + kOperation + " " + kTask + " 1"}},
        {0,
         {{"eventType", int64_t{0}}, {"started", int64_t{0}}},
         {"job " + guidText({}) + " " + guidText({}) + " " + guidText({}) + " 0"}},
        {1, {{"eventType", uint64_t{1}}, {"what", uint64_t{8}}}, {"framework 8"}},
        {2,
         {{"eventType", uint64_t{2}},
          {"documentId", kDocument},
          {"requestorId", kTask},
          {"resultData", ns::Data{'o', 'k'}}},
         {"result " + kDocument + " " + kTask + " ok"}},
        {2, {{"eventType", uint64_t{2}}}, {"result " + guidText({}) + " " + guidText({}) + " "}},
        {3,
         {{"eventType", uint64_t{3}},
          {"maintenancewindowswhat", "2"},
          {"maintenancewindowstart", halfPast1970},
          {"maintenancewindowend", newYear2024}},
         {"window 2 621355968010000000 638396640010000000"}},
        {3, {{"eventType", uint64_t{3}}, {"maintenancewindowswhat", int64_t{1}}}, {"window 1 0 0"}},
        {3, {{"eventType", uint64_t{3}}, {"maintenancewindowswhat", "two"}}, {"window 0 0 0"}},
        // Dropped: another type, a type as text, no type.
        {0, {{"eventType", uint64_t{2}}, {"started", true}}, {}},
        {1, {{"eventType", "1"}, {"what", uint64_t{8}}}, {}},
        {3, {{"maintenancewindowswhat", int64_t{1}}}, {}},
    };
    const bxtest::StoreMark mark;
    for (const auto& c : cases) {
        SCOPED_TRACE(ns::Value(c.event).description());
        Calls calls;
        bxEngineSDK::cEventBlock(cRequest(c.type, &calls))(c.event);
        EXPECT_EQ(calls.all(), c.expected);
    }
    // The dropped events are logged: two of another type, one without a type.
    EXPECT_TRUE(eventually([&] {
        return sdktest::ownLogLines("incorrect eventtype (", mark) == 2 &&
               sdktest::ownLogLines("no eventtype specified: ", mark) == 1;
    }));
    QVEventSubscription none;
    std::memset(&none, 0, sizeof none);
    bxEngineSDK::cEventBlock(none)(ns::Dictionary{{"eventType", uint64_t{0}}});  // a NULL procedure is skipped
    EXPECT_EQ(bxEngineSDK::wholeSecondTicks(ns::Date::dateWithTimeIntervalSince1970(-0.5)), kTicksAt1970 - 10'000'000);
    EXPECT_EQ(bxEngineSDK::wholeSecondTicks(ns::Date::dateWithTimeIntervalSince1970(-62135596800.0 - 1)), 0u);
}

// A C subscription of the maintenance window gets the daemon's event, "what" sent as text, until it ends.
TEST(Events, ACSubscriptionGetsTheDaemonsEventsUntilItIsUnsubscribed) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(eventServices(daemon));
    Calls calls;
    const QVEventSubscription request = cRequest(3, &calls);
    QVSubscriptionHandle handle = nullptr;
    ASSERT_EQ(SubscribeToEvent(&request, &handle), 0u);
    ASSERT_TRUE(handle);
    EXPECT_EQ(subscribedIds(daemon, 3).size(), 1u);
    daemon.core().jobManager().postEventNotification(
        ns::Dictionary{{"eventType", uint64_t{3}},
                       {"maintenancewindowswhat", "2"},
                       {"maintenancewindowstart", ns::Date::dateWithTimeIntervalSince1970(0.5)}});
    EXPECT_TRUE(eventually([&] { return !calls.all().empty(); }));
    EXPECT_EQ(calls.all(), std::vector<std::string>{"window 2 621355968010000000 0"});
    EXPECT_EQ(UnsubscribeFromEvent(handle), 0u);
    EXPECT_TRUE(subscribedIds(daemon, 3).empty());
}

// The daemon unreachable: subscribing fails with its text (the C handle is made all the same and freed by
// unsubscribing it); unsubscribing fails with its text, yet the listener is closed and forgotten.
TEST(Events, AnUnreachableDaemonFailsBothWaysAndTheSubscriptionIsForgottenAnyway) {
    {
        sdktest::PublishedServices stopped({});
        const bxtest::StoreMark mark;
        auto failed = bxEngineSDK::subscribeToEvent(1, [](const ns::Dictionary&) {});
        EXPECT_EQ(ns::Value(failed.reply),
                  ns::Value(ns::Dictionary{{"Error", int64_t{1}}, {"Error Description", "Could not subscribe."}}));
        EXPECT_FALSE(failed.listener);
        EXPECT_FALSE(failed.delegate);
        Calls calls;
        const QVEventSubscription request = cRequest(1, &calls);
        QVSubscriptionHandle handle = nullptr;
        EXPECT_EQ(SubscribeToEvent(&request, &handle), 1u);
        ASSERT_TRUE(handle);
        EXPECT_EQ(UnsubscribeFromEvent(handle), 1u);  // frees it (the leak check would say otherwise)
        // Each subscription tried the daemon once; the failed unsubscription sent nothing.
        EXPECT_EQ(sdktest::failedCalls("EventNotificationProtocol", mark), 2u);
    }

    enginesdktest::EngineSDKTestDaemon daemon;
    std::atomic<int> delivered{0};
    sdktest::PublishedServices services(eventServices(daemon));
    const bxEngineSDK::Subscription subscription =
        bxEngineSDK::subscribeToEvent(1, [&](const ns::Dictionary&) { ++delivered; });
    ASSERT_EQ(subscription.reply.at("Error"), ns::Value(0));
    const std::string id = subscriptionId(subscription.reply);
    // The daemon stopped for the engine (its object still holds the subscription and posts to it).
    sdktest::PublishedServices::Stopped stopped(services);
    EXPECT_EQ(ns::Value(bxEngineSDK::unsubscribeFromEvent(subscription)),
              ns::Value(ns::Dictionary{{"Error", int64_t{1}}, {"Error Description", "Could not unsubscribe."}}));
    EXPECT_FALSE(EventSubscriptions::shared().subscriptionForID(id));
    // The daemon still lists it, but the listener no longer takes its events.
    ASSERT_EQ(subscribedIds(daemon, 1), std::vector<std::string>{id});
    daemon.core().jobManager().postEventNotification(ns::Dictionary{{"eventType", uint64_t{1}}});
    EXPECT_TRUE(eventually([&] { return subscribedIds(daemon, 1).empty(); }));  // the delivery failed
    EXPECT_EQ(delivered, 0);
}

// The daemon's notice at its start: a subscription whose listener is gone is forgotten, a live one is sent
// again (the new daemon lists it under its old id).
TEST(Events, OnTheDaemonsNoticeLiveSubscriptionsAreSentAgainAndStaleOnesForgotten) {
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(eventServices(daemon));
    std::atomic<int> delivered{0};
    auto live = bxEngineSDK::subscribeToEvent(2, [&](const ns::Dictionary&) { ++delivered; });
    std::string staleId;
    {
        auto dropped = bxEngineSDK::subscribeToEvent(2, [](const ns::Dictionary&) {});
        staleId = subscriptionId(dropped.reply);
    }
    const std::string liveId = subscriptionId(live.reply);
    ASSERT_TRUE(EventSubscriptions::shared().subscriptionForID(staleId));
    // What a restarted daemon knows: nothing.
    daemon.core().jobManager().removeEventRequestWithPredicate([](const ns::Dictionary&) { return true; });
    ASSERT_TRUE(subscribedIds(daemon, 2).empty());

    ASSERT_TRUE(ns::DistributedNotificationCenter::defaultCenter().postNotificationName(
        bxEngineSDK::ResubscriptionObserver::notificationName(bxEngineSDK::EngineEnvironment::getManufacturerId())));
    EXPECT_TRUE(eventually([&] { return contains(subscribedIds(daemon, 2), liveId); }));
    EXPECT_TRUE(eventually([&] { return !EventSubscriptions::shared().subscriptionForID(staleId); }));
    EXPECT_FALSE(contains(subscribedIds(daemon, 2), staleId));
    EXPECT_TRUE(EventSubscriptions::shared().subscriptionForID(liveId));
    daemon.core().jobManager().postEventNotification(ns::Dictionary{{"eventType", uint64_t{2}}});
    EXPECT_TRUE(eventually([&] { return delivered == 1; }));
    EXPECT_EQ(bxEngineSDK::unsubscribeFromEvent(live).at("Error"), ns::Value(0));
}

// The registry itself: an empty list when nothing is remembered, copies in, forgetting by id.
TEST(Events, TheRegistryRemembersAndForgetsByIdOnItsQueue) {
    EventSubscriptions registry;
    EXPECT_TRUE(registry.currentSubscriptions().empty());
    auto listener = ns::NSXPCListener::anonymousListener();
    auto delegate = std::make_shared<bxEngineSDK::NotificationListener>(nullptr);
    registry.rememberSubscription(std::make_shared<bxEngineSDK::EventSubscription>(
        "A", ns::Dictionary{{"eventType", int64_t{1}}}, listener, delegate));
    registry.rememberSubscription(
        std::make_shared<bxEngineSDK::EventSubscription>("B", ns::Dictionary{}, listener, delegate));
    EXPECT_EQ(registry.currentSubscriptions().size(), 2u);
    EXPECT_EQ(registry.subscriptionForID("A")->request().at("eventType"), ns::Value(1));
    registry.forgetSubscriptionForID("A");
    registry.forgetSubscriptionForID("no such id");
    ASSERT_EQ(registry.currentSubscriptions().size(), 1u);
    EXPECT_EQ(registry.currentSubscriptions()[0]->identifier(), "B");
    EXPECT_EQ(registry.currentSubscriptions()[0]->description().rfind("EventSubscription{ id: B, request: ", 0), 0u);
}

TEST(Events, TheRequestorIdIsTheTaskAfterRpcEndpointAtIndexOne) {
    struct Case {
        std::vector<std::string> arguments;
        const char* expected;
    };
    const Case cases[] = {
        {{"engine", "--rpc_endpoint", "TASK"}, "TASK"},
        {{"engine", "--rpc_endpoint", "TASK", "more"}, "TASK"},
        {{"engine", "-v", "--rpc_endpoint", "TASK"}, "BAD ID"},
        {{"engine", "--rpc_endpoint"}, "BAD ID"},
        {{}, "BAD ID"},
    };
    for (const auto& c : cases) EXPECT_EQ(bxEngineSDK::requestorIDOf(c.arguments), c.expected);
}

// Posts one event to the listener at the socket, as whoever runs it; 0 when it went out without an error, 1
// when the connection failed. A one-way message written before the listener refused fails nothing: the
// refusal shows as the connection's end.
BX_TEST_CHILD(PostAnEvent) {
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(
        std::make_shared<ns::NSXPCListenerEndpoint>(arguments.at(0)));
    connection->setRemoteObjectInterface(NotificationProtocolInterface());
    // Shared with the handlers, which may still run on the connection's queue after this returns.
    struct Outcome {
        std::promise<void> failed;
        std::once_flag once;
        void fail() {
            std::call_once(once, [this] { failed.set_value(); });
        }
    };
    auto outcome = std::make_shared<Outcome>();
    connection->setInvalidationHandler([outcome] { outcome->fail(); });
    connection->resume();
    auto proxy = connection->remoteObjectProxyWithErrorHandler<NotificationProtocol>(
        [outcome](ns::ErrorPtr) { outcome->fail(); });
    proxy->doNotification(ns::Dictionary{{"eventType", int64_t{1}}, {"what", int64_t{8}}});
    const bool refused = outcome->failed.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    connection->setInvalidationHandler(nullptr);  // our own invalidation below is no refusal
    connection->invalidate();
    return refused ? 1 : 0;
}

// The endpoint reaches anyone who learns it: only the daemon (root) and the engine's own user are served.
TEST(Events, AnotherUsersEventIsRefusedRootsIsDelivered) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "only root can run a child as another user";
    enginesdktest::EngineSDKTestDaemon daemon;
    sdktest::PublishedServices services(eventServices(daemon));
    Calls calls;
    const QVEventSubscription request = cRequest(1, &calls);
    QVSubscriptionHandle handle = nullptr;
    ASSERT_EQ(SubscribeToEvent(&request, &handle), 0u);
    std::string path;
    for (const auto& subscription : EventSubscriptions::shared().currentSubscriptions())
        if (subscription->request().at("eventType") == ns::Value(1) && subscription->endpoint())
            path = subscription->endpoint()->socketPath();
    ASSERT_FALSE(path.empty());

    const auto stranger = bxtest::run(bxtest::Launch::self("PostAnEvent", {path}).as(bxtest::strangerUid()));
    EXPECT_EQ(stranger.status, 1) << stranger.err;
    EXPECT_TRUE(calls.all().empty());
    const auto root = bxtest::run(bxtest::Launch::self("PostAnEvent", {path}));
    EXPECT_EQ(root.status, 0) << root.err;
    EXPECT_TRUE(eventually([&] { return calls.all() == std::vector<std::string>{"framework 8"}; }));
    EXPECT_EQ(UnsubscribeFromEvent(handle), 0u);
}
