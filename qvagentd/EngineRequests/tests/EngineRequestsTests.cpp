// The event and operation request services in process: made with a made-up peer record, against a real job
// manager; engines are recording listeners.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/EngineRequests/EventRequest.h"
#include "qvagentd/EngineRequests/OperationRequest.h"
#include "qvagentd/JobManager.h"
#include "tests/support/EngineDoubles.h"
#include "tests/support/FixedLog.h"

namespace {

// The manifest key is not passed directly but placed in the program path: "ENGINE.A" becomes
// .../BrellixAgent/Engines/ENGINE.A/engine, under the configured manufacturer's folder.
std::shared_ptr<const XPCSecurity> EnginePeer(const std::optional<std::string>& manifestKey,
                                              const char* protocol = "EventNotificationProtocol") {
    // A peer without a path has no manifest key, which stands for a tool that is no engine.
    if (!manifestKey) return XPCSecurity::madeUpPeer(true, false, protocol);
    return XPCSecurity::madeUpPeer(true, false, protocol,
                                   "/usr/local/" +
                                       bxtest::programContext().configuration().manufacturerID().value_or("") +
                                       "/BrellixAgent/Engines/" + *manifestKey + "/engine",
                                   bxtest::programContext().configuration().manufacturerID());
}

// The one reply of a call; nullopt when it did not answer exactly once.
std::optional<ns::Dictionary> Reply(const std::function<void(enginesdk::DictionaryReply)>& call) {
    // The callback writes to this local vector by reference, so the served method has to reply
    // before `call` returns; a later reply would reach a dead object.
    std::vector<ns::Dictionary> replies;
    call([&](ns::Dictionary reply) { replies.push_back(std::move(reply)); });
    // No reply and a second reply both give nullopt, so the callers' ASSERT_TRUE catches either.
    if (replies.size() != 1) return std::nullopt;
    return replies[0];
}

// Whole dictionaries are compared, so a reply with an extra or missing key fails as well as one
// with a wrong text.
ns::Value Expected(int64_t code, const char* description) {
    return ns::Value(ns::Dictionary{{"Error", code}, {"Error Description", description}});
}

// Holds one real job manager and two listening engines. Googletest builds a new fixture for each
// test, so subscriptions and registrations do not carry over between tests, but they do add up
// within one.
class EngineRequests : public ::testing::Test {
protected:
    void SetUp() override {
        engine_ = bxtest::RecordingEngine::start();
        other_ = bxtest::RecordingEngine::start();
        // A fatal failure here keeps the test body from running with a null engine.
        ASSERT_TRUE(engine_ && other_);
    }
    std::optional<ns::Dictionary> Subscribe(const std::optional<std::string>& manifestKey, ns::Value request,
                                            const enginesdk::Endpoint& endpoint) {
        // A new served object for each call: what lasts from one call to the next can only be in
        // jobs_.
        auto served = EventRequest::withPeer(EnginePeer(manifestKey), jobs_);
        return Reply([&](auto reply) { served->subscribe(request, endpoint, reply); });
    }
    std::optional<ns::Dictionary> Unsubscribe(const std::string& requestID) {
        // The caller is "OTHER", which subscribes nothing in these tests, so a removal shows that
        // the asker's identity does not matter.
        auto served = EventRequest::withPeer(EnginePeer("OTHER"), jobs_);
        return Reply([&](auto reply) { served->unsubscribe(requestID, reply); });
    }
    std::optional<ns::Dictionary> RequestOperations(const std::string& engineId, const enginesdk::Endpoint& endpoint) {
        auto served = OperationRequest::withPeer(EnginePeer("SVC", "OperationRequestProtocol"), jobs_);
        return Reply([&](auto reply) { served->requestOperations(engineId, endpoint, reply); });
    }

    std::shared_ptr<JobManager> jobs_ = JobManager::create();
    std::shared_ptr<bxtest::RecordingEngine> engine_;
    std::shared_ptr<bxtest::RecordingEngine> other_;
};

}  // namespace

// What each subscription stores: the request as it came, the endpoint and the manifest key the daemon knows.
TEST_F(EngineRequests, SubscriptionsAreStoredWithTheEndpointAndThePeersManifestKey) {
    struct Case {
        const char* name;
        std::optional<std::string> manifestKey;
        ns::Value request;
        ns::Dictionary stored;  // besides the endpoint
    };
    // The third case claims "FORGED" and "/elsewhere" from a peer without a key: "" and the
    // endpoint of the call must be stored instead. In the last case the text becomes an empty
    // dictionary, leaving just the two entries the daemon adds.
    const Case cases[] = {
        {"engine with requestor",
         "ENGINE.A",
         ns::Dictionary{{"eventType", 0}, {"requestID", "R1"}, {"requestorID", "T1"}},
         {{"eventType", 0}, {"requestID", "R1"}, {"requestorID", "T1"}, {"engineManifestKey", "ENGINE.A"}}},
        {"tool outside the engines folder",
         std::nullopt,
         ns::Dictionary{{"eventType", 2}, {"requestID", "R2"}},
         {{"eventType", 2}, {"requestID", "R2"}, {"engineManifestKey", ""}}},
        {"a claimed manifest key and endpoint are replaced",
         std::nullopt,
         ns::Dictionary{{"eventType", 1},
                        {"requestID", "R3"},
                        {"engineManifestKey", "FORGED"},
                        {"engineEndpoint", ns::NSXPCListenerEndpoint("/elsewhere").encode()}},
         {{"eventType", 1}, {"requestID", "R3"}, {"engineManifestKey", ""}}},
        {"without type or id, stored as it comes",
         "ENGINE.B",
         ns::Dictionary{{"note", "x"}},
         {{"note", "x"}, {"engineManifestKey", "ENGINE.B"}}},
        {"not a dictionary", "ENGINE.C", ns::Value("text"), {{"engineManifestKey", "ENGINE.C"}}},
    };
    // The list is not cleared between cases, so it grows from 1 to 5 entries and the newest is the
    // last.
    std::size_t count = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = Subscribe(c.manifestKey, c.request, engine_->endpoint());
        ASSERT_TRUE(reply);
        EXPECT_EQ(ns::Value(*reply), Expected(0, "subscribe to event succeeded"));
        const auto listed = jobs_->eventRequests();
        ASSERT_EQ(listed.size(), ++count);
        ns::Dictionary expected = c.stored;
        // emplace would not overwrite an existing entry; no case lists the endpoint in `stored`,
        // so the real one is what gets compared.
        expected.emplace("engineEndpoint", engine_->endpoint()->encode());
        EXPECT_EQ(ns::Value(listed.back()), ns::Value(expected));
    }
}

// An event posted from the subscription's reply already reaches the new subscriber.
TEST_F(EngineRequests, AnEventPostedAsTheReplyArrivesReachesTheNewSubscriber) {
    auto served = EventRequest::withPeer(EnginePeer("ENGINE.A"), jobs_);
    // The event is posted from inside the reply, the earliest moment an engine could act on it. If
    // the reply came before the subscription was listed, this event could be missed.
    served->subscribe(ns::Dictionary{{"eventType", 3}, {"requestID", "R"}}, engine_->endpoint(), [&](ns::Dictionary) {
        jobs_->postEventNotification({{"eventType", uint64_t(3)}});
    });
    // The event comes through the engine's listener, so the test waits for it before reading the
    // record.
    ASSERT_TRUE(engine_->waitForEvents(1));
    EXPECT_EQ(engine_->events().at(0).at("eventType"), ns::Value(uint64_t(3)));
}

// Unsubscribing removes every subscription with that id, whoever made it, and only those; an unknown id
// still answers success.
TEST_F(EngineRequests, UnsubscribingRemovesExactlyTheSubscriptionsWithThatId) {
    // Two subscriptions share one engine but differ in id, and two share the id "DROP" but differ
    // in engine. Removing by id must therefore leave the first engine with "KEEP" alone.
    Subscribe("ENGINE.A", ns::Dictionary{{"eventType", 0}, {"requestID", "KEEP"}}, engine_->endpoint());
    Subscribe("ENGINE.A", ns::Dictionary{{"eventType", 0}, {"requestID", "DROP"}}, engine_->endpoint());
    Subscribe("ENGINE.B", ns::Dictionary{{"eventType", 1005}, {"requestID", "DROP"}}, other_->endpoint());
    // "DROP" takes the list from three entries to one. "NOBODY" and the empty id then match
    // nothing, and must neither fail nor remove "KEEP".
    for (const char* id : {"DROP", "NOBODY", ""}) {
        const auto reply = Unsubscribe(id);
        ASSERT_TRUE(reply);
        EXPECT_EQ(ns::Value(*reply), Expected(0, "unsubscribe from event succeeded"));
    }
    const auto listed = jobs_->eventRequests();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("requestID"), ns::Value("KEEP"));
    jobs_->postEventNotification({{"eventType", 0}});
    // Waiting for the remaining subscriber first gives the event time to go out before the other
    // engine is checked for having received none.
    ASSERT_TRUE(engine_->waitForEvents(1));
    EXPECT_TRUE(other_->events().empty());
}

// Requests for operations: a GUID (either case) registers the endpoint, the next one replacing it; what
// cannot be registered is refused with two keys and registers nothing.
TEST_F(EngineRequests, RequestsForOperationsRegisterOrRefuse) {
    const ns::UUID engine = ns::UUID::random();
    std::string lower = engine.UUIDString();
    // tolower is undefined for a negative value other than EOF, so each char goes through unsigned
    // char first.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::string engineId;
        std::shared_ptr<bxtest::RecordingEngine> listening;  // null: no endpoint
        ns::Value reply;
        std::shared_ptr<bxtest::RecordingEngine> registered;  // what the registry then holds for `engine`
    };
    // The order matters, since the cases share one registry. The first registers engine_ and the
    // second replaces it with other_; the four refusals must then leave other_ in place. The
    // refused ids come with engine_, so a registration made by mistake would show as a changed
    // endpoint.
    const Case cases[] = {
        {"upper case", engine.UUIDString(), engine_, Expected(0, "Request for operations succeeded"), engine_},
        {"lower case replaces", lower, other_, Expected(0, "Request for operations succeeded"), other_},
        {"braced", "{" + engine.UUIDString() + "}", engine_, Expected(87, "Invalid engine id"), other_},
        {"no GUID", "engine", engine_, Expected(87, "Invalid engine id"), other_},
        {"empty", "", engine_, Expected(87, "Invalid engine id"), other_},
        {"no endpoint", engine.UUIDString(), nullptr, Expected(87, "Missing engine endpoint"), other_},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without a listener passes a null endpoint, which is what the last refusal needs.
        const auto reply = RequestOperations(c.engineId, c.listening ? c.listening->endpoint() : nullptr);
        ASSERT_TRUE(reply);
        EXPECT_EQ(ns::Value(*reply), c.reply);
        // The lookup uses the original GUID each time, so the lower case request must have landed
        // under the same id.
        const auto recorded = jobs_->getServiceEngine(engine);
        ASSERT_TRUE(recorded && recorded->endpoint);
        // Compares the endpoints themselves and not the pointers, as the record may hold another
        // object for the same endpoint.
        EXPECT_EQ(*recorded->endpoint, *c.registered->endpoint());
        EXPECT_EQ(recorded->engineID, engine);
    }
    // Registering for operations must not leave an event subscription behind: the manager keeps
    // the two apart.
    EXPECT_TRUE(jobs_->eventRequests().empty());
}
