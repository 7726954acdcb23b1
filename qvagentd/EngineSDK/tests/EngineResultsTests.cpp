// Results and errors engines publish, in process: versions 1.1 and 1.3 against the daemon core with a
// recording result report handler; a recording engine subscribed to result events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Mac/Common/Bridge/GuidConversions.h"
#include "qvagentd/EngineSDK/EngineSDKV1_1.h"
#include "qvagentd/EngineSDK/EngineSDKV1_3.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "tests/support/EngineDoubles.h"
#include "tests/support/EngineSDKTestDaemon.h"

namespace {

// Engine, operation and document type are kept as plain text because the publish calls take
// strings. The subscriber's event is later compared against this same spelling, while the report
// handler is compared against the converted GUID form.
const std::string kResultsEngine = "0A1B2C3D-4E5F-4061-8293-A4B5C6D7E8F9";
const std::string kResultsOperation = "11111111-2222-4333-8444-555555555555";
const std::string kResultsType = "7E57D0C5-0000-4000-8000-00000000D0C5";

// Collects what one publish call answers. The counter shows a missing or repeated reply, which the
// stored value and error alone could not, since a second reply would simply overwrite them.
struct PublishReply {
    int calls = 0;
    ns::Value value;
    ns::ErrorPtr error;
    // The returned block captures this object by address, so the PublishReply must stay in place
    // and outlive the block. The tests keep it as a local next to the call.
    EngineSDKProtocolv1_3::ValueReply block() {
        return [this](ns::Value v, ns::ErrorPtr e) {
            ++calls;
            value = std::move(v);
            error = std::move(e);
        };
    }
};

class EngineResults : public ::testing::Test {
protected:
    // Order matters here: the subscriber must exist before its endpoint can be encoded into the
    // event request, and the request must be registered before a test publishes, because the tests
    // count events from the first one.
    void SetUp() override {
        subscriber_ = bxtest::RecordingEngine::start();
        ASSERT_TRUE(subscriber_);
        Jobs().addEventRequest({{"eventType", ns::Value(int64_t(2))},
                                {"requestID", ns::Value(ns::UUID::random().UUIDString())},
                                {"engineEndpoint", subscriber_->endpoint()->encode()},
                                {"engineManifestKey", ns::Value(std::string("SUBSCRIBER"))}});
        // This step gives the core its result reporter. The test further down that leaves it out
        // gets the "No results reporter" error instead of a publication.
        daemon_.core().startResultQueue();
        // A job dispatched local-only, running while the tests publish under its id.
        localTask_ = enginesdktest::makeTask(RunnableParameters::kService, ns::UUID::random(), "", true);
        // The held operation stays running until released, so the dispatcher can still find the
        // task by its id, and with it the local-only flag, while a test publishes.
        local_ = std::make_shared<enginesdktest::HeldOperation>(localTask_);
        daemon_.dispatch({local_}, *localTask_->jobId());
        // Waiting here closes the gap between dispatching and actually running. Without it a
        // publication could look for the task too early and be treated as an ordinary one.
        ASSERT_TRUE(local_->waitUntilHeld());
    }
    void TearDown() override {
        // gtest runs TearDown even after a fatal failure in SetUp, so local_ may still be null
        // here. Releasing it lets the running job end before the daemon is destroyed.
        if (local_) local_->release();
    }

    JobManager& Jobs() { return daemon_.core().jobManager(); }
    // Each call makes a new serving object on the same core, so the cases share the handler's
    // records and the subscription but no serving object.
    std::shared_ptr<EngineSDKV1_3> V13() {
        return EngineSDKV1_3::withPeer(XPCSecurity::madeUpPeer(true, false, "EngineSDKProtocolv1_3"),
                                       daemon_.coreHandle());
    }
    std::shared_ptr<EngineSDKV1_1> V11() {
        return EngineSDKV1_1::withPeer(XPCSecurity::madeUpPeer(true, false, "EngineSDKProtocolv1_1"),
                                       daemon_.coreHandle());
    }

    // Declared first and therefore destroyed last: the subscriber, the task and the held operation
    // are let go before the daemon.
    enginesdktest::EngineSDKTestDaemon daemon_;
    std::shared_ptr<bxtest::RecordingEngine> subscriber_;
    RunnableParametersPtr localTask_;
    std::shared_ptr<enginesdktest::HeldOperation> local_;
};

}  // namespace

// What reaches the result report handler and the subscribers for each form of publication.
TEST_F(EngineResults, EachPublicationReachesTheHandlerAndTheSubscribersAsItShould) {
    using Published = bxtest::CoreServiceDoubles::Published;
    // The handler is expected to receive GUIDs, so the expected engine id takes the same text
    // through native UUID to GUID conversion.
    const pk::CGuid engine = convertNativeToX(*ns::UUID::fromString(kResultsEngine));
    const pk::CGuid type(kResultsType);
    // The dash is three bytes in UTF-8. With non-ASCII text in the description, a path that
    // converted or cut it would show up in both the handler's string and the event's bytes.
    const std::string description = "Zugriff verweigert \xE2\x80\x94 access denied";
    // For a published error the event has no field for the description; its raw bytes travel as
    // resultData, so the expectation is built as data.
    const ns::Data descriptionBytes(description.begin(), description.end());
    // One row per form of publication. The event is expected in every row; published and error are
    // optional and say whether the handler was reached and whether the caller got an error.
    struct Case {
        const char* name;
        std::function<void(EngineSDKProtocolv1_3::ValueReply)> publish;
        std::string engineId;
        bool localJob;        // published under the local-only task's id
        ns::Data resultData;  // what the event carries
        // Empty means the handler must not be reached at all, which holds for local-only
        // publications and for engine ids that do not parse.
        std::optional<Published> published;
        std::optional<std::pair<int64_t, std::string>> error;  // domain "com.brellix.agent"
    };
    // A fresh random id belongs to no dispatched task, so looking it up finds no local-only flag
    // and just the call's own argument decides.
    const std::string job = ns::UUID::random().UUIDString();
    const std::string localJob = localTask_->taskId()->UUIDString();
    const std::vector<Case> cases{
        {"1.3 result with instance",
         [&](auto reply) {
             // The plain path: no local-only argument and no matching task, so the result goes to
             // both the handler and the subscribers, with the instance passed to the handler
             // unchanged.
             V13()->publishResult(kResultsEngine, kResultsOperation, job, kResultsType, "inst-7", false,
                                  ns::Data{1, 2, 3}, reply);
         },
         kResultsEngine, false, ns::Data{1, 2, 3}, Published{engine, type, "inst-7", {1, 2, 3}, std::nullopt, ""},
         std::nullopt},
        {"1.1 result has no instance",
         [&](auto reply) {
             // The 1.1 call has no instance parameter, so the handler is expected to see an empty
             // one.
             V11()->publishResult(kResultsEngine, kResultsOperation, job, kResultsType, false, ns::Data{4}, reply);
         },
         kResultsEngine, false, ns::Data{4}, Published{engine, type, "", {4}, std::nullopt, ""}, std::nullopt},
        {"1.3 result local only by argument",
         [&](auto reply) {
             // The argument alone is enough to keep a result from the handler. The caller still
             // gets no error and the subscribers still get the event.
             V13()->publishResult(kResultsEngine, kResultsOperation, job, kResultsType, "i", true, ns::Data{5}, reply);
         },
         kResultsEngine, false, ns::Data{5}, std::nullopt, std::nullopt},
        {"1.1 result of a task dispatched local-only",
         [&](auto reply) {
             // Here the argument is false and the flag comes from the running task, found by the
             // id passed as job. Either source is enough to withhold the result from the handler.
             V11()->publishResult(kResultsEngine, kResultsOperation, localJob, kResultsType, false, ns::Data{6}, reply);
         },
         kResultsEngine, true, ns::Data{6}, std::nullopt, std::nullopt},
        {"1.3 error as unsigned number",
         [&](auto reply) {
             // 0x80070057 is 2147942487, too large for a signed 32-bit integer, so it is passed as
             // 64-bit. The handler gets number and description separately, and its data stays
             // empty.
             V13()->publishError(kResultsEngine, kResultsOperation, job, kResultsType, "inst-8", false,
                                 ns::Value(int64_t(0x80070057)), description, reply);
         },
         kResultsEngine, false, descriptionBytes, Published{engine, type, "inst-8", {}, 0x80070057u, description},
         std::nullopt},
        {"1.1 error as negative 32-bit number",
         [&](auto reply) {
             // The same error in signed form: 4294967296 - 2147024809 = 2147942487, which is
             // 0x80070057, so both spellings must reach the handler as one number.
             V11()->publishError(kResultsEngine, kResultsOperation, job, kResultsType, false,
                                 ns::Value(int32_t(-2147024809)), description, reply);
         },
         kResultsEngine, false, descriptionBytes, Published{engine, type, "", {}, 0x80070057u, description},
         std::nullopt},
        {"1.3 error of a task dispatched local-only",
         [&](auto reply) {
             // Errors follow the same local-only rule as results: the handler hears nothing, while
             // the event carries the bytes of "seven" under the local task's id.
             V13()->publishError(kResultsEngine, kResultsOperation, localJob, kResultsType, "i", false, ns::Value(7),
                                 "seven", reply);
         },
         kResultsEngine, true, ns::Data{'s', 'e', 'v', 'e', 'n'}, std::nullopt, std::nullopt},
        {"1.3 result under an engine id that is no UUID",
         [&](auto reply) {
             // The id cannot become a GUID, so the handler is not called and the caller gets code
             // 87. The event needs no GUID and still goes out with the text as given.
             V13()->publishResult("engine-7", kResultsOperation, job, kResultsType, "i", false, ns::Data{8}, reply);
         },
         "engine-7", false, ns::Data{8}, std::nullopt, std::pair<int64_t, std::string>{87, "Invalid engine id"}},
        {"1.1 error under an engine id that is no UUID",
         [&](auto reply) {
             V11()->publishError("", kResultsOperation, job, kResultsType, false, ns::Value(1), "e", reply);
         },
         "", false, ns::Data{'e'}, std::nullopt, std::pair<int64_t, std::string>{87, "Invalid engine id"}},
    };
    // Counts events over the whole table, not per row: the first row waits for 1, the second for
    // 2. As each row waits before the next publishes, the last event received belongs to the
    // current row.
    std::size_t events = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler's record also grows from row to row, so each row compares against the size
        // it found at the start.
        const std::size_t publishedBefore = daemon_.doubles().published().size();
        PublishReply reply;
        c.publish(reply.block());
        // Checked straight after the call with no wait, so the reply has to have been given,
        // exactly once, by the time publishing returns.
        EXPECT_EQ(reply.calls, 1);
        // Holds for success and failure alike: publishing answers with an error or with nothing,
        // and does not hand back a value.
        EXPECT_TRUE(reply.value.isEmpty());
        if (c.error) {
            ASSERT_TRUE(reply.error);
            EXPECT_EQ(reply.error->domain(), "com.brellix.agent");
            EXPECT_EQ(reply.error->code(), c.error->first);
            EXPECT_EQ(reply.error->localizedDescription(), c.error->second);
        } else {
            EXPECT_FALSE(reply.error) << reply.error->description();
        }

        // Taken right after the call as well: a publication must have reached the handler before
        // publishResult or publishError returns.
        const auto published = daemon_.doubles().published();
        if (c.published) {
            ASSERT_EQ(published.size(), publishedBefore + 1);
            const Published& p = published.back();
            EXPECT_EQ(p.engine, c.published->engine);
            EXPECT_EQ(p.documentType, c.published->documentType);
            EXPECT_EQ(p.instance, c.published->instance);
            EXPECT_EQ(p.data, c.published->data);
            EXPECT_EQ(p.errorNumber, c.published->errorNumber);
            EXPECT_EQ(p.description, c.published->description);
        } else {
            EXPECT_EQ(published.size(), publishedBefore);
        }

        ASSERT_TRUE(subscriber_->waitForEvents(++events));
        const ns::Dictionary event = subscriber_->events().back();
        // Comparing whole dictionaries makes an extra or missing key fail too. The event therefore
        // carries neither instance nor error number, and engineId is the caller's text even where
        // it was refused as a GUID.
        EXPECT_EQ(ns::Value(event), ns::Value(ns::Dictionary{{"eventType", ns::Value(uint64_t(2))},
                                                             {"engineId", c.engineId},
                                                             {"operationId", kResultsOperation},
                                                             {"requestorId", c.localJob ? localJob : job},
                                                             {"documentId", kResultsType},
                                                             {"resultData", c.resultData}}));
    }
}

// Before the core made its result reporter the facade's error is the answer; subscribers still hear of it.
TEST(EngineResultsWithoutReporter, TheFacadesErrorIsAnsweredAndTheEventPosted) {
    // Unlike the fixture, this daemon never has startResultQueue called, which is what leaves it
    // without a reporter.
    enginesdktest::EngineSDKTestDaemon daemon;
    auto subscriber = bxtest::RecordingEngine::start();
    ASSERT_TRUE(subscriber);
    daemon.core().jobManager().addEventRequest({{"eventType", ns::Value(int64_t(2))},
                                                {"requestID", ns::Value(std::string("R"))},
                                                {"engineEndpoint", subscriber->endpoint()->encode()}});
    const auto peer = XPCSecurity::madeUpPeer(true, false, "EngineSDKProtocolv1_3");
    PublishReply result, error;
    EngineSDKV1_3::withPeer(peer, daemon.coreHandle())
        ->publishResult(kResultsEngine, kResultsOperation, kResultsOperation, kResultsType, "i", false, ns::Data{1},
                        result.block());
    EngineSDKV1_1::withPeer(peer, daemon.coreHandle())
        ->publishError(kResultsEngine, kResultsOperation, kResultsOperation, kResultsType, false, ns::Value(3), "three",
                       error.block());
    // Both versions must give the identical answer, so one loop checks the 1.3 result and the 1.1
    // error.
    for (const PublishReply* reply : {&result, &error}) {
        EXPECT_EQ(reply->calls, 1);
        ASSERT_TRUE(reply->error);
        // The domain differs from the "com.brellix.agent" used for a bad engine id, so a caller
        // can tell the two failures apart.
        EXPECT_EQ(reply->error->domain(), "PublishResult");
        EXPECT_EQ(reply->error->code(), -1728);
        EXPECT_EQ(reply->error->localizedDescription(), "No results reporter");
    }
    EXPECT_TRUE(daemon.doubles().published().empty());
    // Both events must be in before the list is read, otherwise the comparison below could see
    // only one.
    ASSERT_TRUE(subscriber->waitForEvents(2));
    // Each event travels on a connection of its own, so they may arrive in either order.
    std::vector<ns::Value> received;
    // The payload is enough to tell the two events apart: one byte for the result, the text
    // "three" for the error.
    for (const auto& event : subscriber->events()) received.push_back(event.at("resultData"));
    EXPECT_THAT(received,
                ::testing::UnorderedElementsAre(ns::Value(ns::Data{1}), ns::Value(ns::Data{'t', 'h', 'r', 'e', 'e'})));
}

// The local-only flag a task was dispatched with, found by its id; NO for anything else.
TEST_F(EngineResults, DispatchedLocalOnlyIsReadFromTheRunningTask) {
    Dispatcher& dispatcher = daemon_.core().dispatcher();
    EXPECT_TRUE(EngineSDKV1_3::dispatchedWithLocalOnly(dispatcher, localTask_->taskId()->UUIDString()));
    // The last argument is the local-only flag; SetUp passes true for its task. This one runs at
    // the same time, so the lookup must choose by task id and not just report that some local-only
    // task is running.
    auto other = enginesdktest::makeTask(RunnableParameters::kService, ns::UUID::random(), "", false);
    auto held = std::make_shared<enginesdktest::HeldOperation>(other);
    daemon_.dispatch({held}, *other->jobId());
    ASSERT_TRUE(held->waitUntilHeld());
    EXPECT_FALSE(EngineSDKV1_3::dispatchedWithLocalOnly(dispatcher, other->taskId()->UUIDString()));
    // A well-formed id with no task behind it, then below a string that is no UUID. Both must give
    // false instead of failing, since publishers pass the job id as free text.
    EXPECT_FALSE(EngineSDKV1_3::dispatchedWithLocalOnly(dispatcher, ns::UUID::random().UUIDString()));
    EXPECT_FALSE(EngineSDKV1_3::dispatchedWithLocalOnly(dispatcher, "local"));
    held->release();
}

// Whole numbers keep their low 32 bits, so signed, unsigned and wider forms of one error code end
// up equal. Fractions are dropped, and values that are not numbers count as 0.
TEST(EngineResultsNumbers, ErrorNumbersAreTakenAsTheir32BitValue) {
    struct Case {
        ns::Value number;
        uint32_t expected;
    };
    // Worked rows: 0x180070057 loses its bit 32 and becomes 0x80070057; -1.0 becomes 0xFFFFFFFF
    // like the largest 64-bit value; 2.5 becomes 2. 1e300 fits no integer type and is expected as
    // 0, so it must not go through a plain cast, which C++ leaves undefined.
    const Case cases[] = {
        {ns::Value(int64_t(0x80070057)), 0x80070057u},
        {ns::Value(int32_t(-2147024809)), 0x80070057u},
        {ns::Value(uint64_t(0x180070057)), 0x80070057u},
        {ns::Value(uint64_t(UINT64_MAX)), 0xFFFFFFFFu},
        {ns::Value(2.5), 2u},
        {ns::Value(1e300), 0u},
        {ns::Value(-1.0), 0xFFFFFFFFu},
        {ns::Value(true), 1u},
        {ns::Value(), 0u},
        {ns::Value("12"), 0u},
    };
    for (const Case& c : cases) EXPECT_EQ(EngineSDKV1_3::errorNumberValue(c.number), c.expected);
}
