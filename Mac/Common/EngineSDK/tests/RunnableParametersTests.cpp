/*
 * Tests the record that describes an engine's task: its status texts, the cancel rule, its coding,
 * its trip over a real connection and its locking. A fully filled record from one helper feeds the
 * coding and connection tests, which compare snapshots rather than the shared objects themselves.
 * A small protocol, proxy and service defined here carry the record, and building their interface
 * also registers the class for coding. The final test runs writers against readers to show that a
 * grouped update is seen whole.
 */
#include "Mac/Common/EngineSDK/RunnableParameters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"

namespace {

// Sets all 14 properties that get encoded, so a round trip that loses one shows up in the
// comparison.
RunnableParameters::Values fullValues() {
    RunnableParameters::Values v;
    v.jobId = ns::UUID::fromString("11111111-2222-3333-4444-555555555555");
    v.engineId = ns::UUID::fromString("B443F8A1-8AF5-4F43-8537-467648FECC4C");
    v.operationId = ns::UUID::random();
    v.taskId = ns::UUID::random();
    v.engineFolder = ns::URL::fileURLWithPath("/Library/Agent/Engines/Check In");
    v.engineName = "Check-in";
    v.engineType = RunnableParameters::kRPC;
    v.status = RunnableParameters::kRunning;
    v.engineData = ns::Data{0, 1, 2, 0xff};
    v.taskDescription = "Checking in";
    // The two escaped bytes are one UTF-8 character, so the text checks that non-ASCII content
    // survives coding.
    v.resultDescription = "r\xC3\xA9sult";
    v.startTime = ns::Date::dateWithTimeIntervalSince1970(1700000000);
    // The half second would be lost if dates were cut to whole seconds.
    v.endTime = ns::Date::dateWithTimeIntervalSince1970(1700000060.5);
    v.localOnly = true;
    return v;
}

TEST(RunnableParameters, StatusTexts) {
    // 0 to 7 have their own texts; 8, -1 and the largest value check both sides of that range.
    const std::vector<std::pair<int64_t, std::string>> cases = {
        {0, "Unknown"}, {1, "Not Runnable"}, {2, "Cancelled"},      {3, "Succeeded"},
        {4, "Pending"}, {5, "Running"},      {6, "Failed"},         {7, "Cancel Pending"},
        {8, "Invalid"}, {-1, "Invalid"},     {INT64_MAX, "Invalid"}};
    for (const auto& [status, text] : cases) EXPECT_EQ(RunnableParameters::statusMessage(status), text) << status;
}

TEST(RunnableParameters, StatusFromText) {
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"Cancelled", 2},
        {"cancelled", 2},
        {"Cancel Pending", 7},
        {"cancelpending", 7},
        {"Failed", 6},
        {"failed", 6},
        {"Not Runnable", 1},
        {"notrunnable", 1},
        {"Pending", 4},
        {"pending", 4},
        {"Running", 5},
        {"running", 5},
        {"Succeeded", 3},
        {"succeeded", 3},
        // Anything else is Unknown: other spellings, the fallback's own text and "Invalid" included.
        {"not runnable", 0},
        {"cancel pending", 0},
        {"RUNNING", 0},
        {"Running ", 0},
        {"Unknown", 0},
        {"Invalid", 0},
        {"", 0}};
    // Two spellings are accepted per status: the display text, and the lower-case form without
    // spaces. So "cancelpending" gives 7, while "cancel pending" falls back to 0.
    for (const auto& [text, status] : cases) EXPECT_EQ(RunnableParameters::statusFromString(text), status) << text;
    // Every status text but Unknown's reads back as its number.
    for (int64_t s = 1; s <= 7; ++s)
        EXPECT_EQ(RunnableParameters::statusFromString(RunnableParameters::statusMessage(s)), s);
}

TEST(RunnableParameters, CanCancelOnlyPendingOrRunningTasksOfRpcAndServiceEngines) {
    for (int64_t type = 0; type <= 4; ++type) {
        for (int64_t status = 0; status <= 8; ++status) {
            RunnableParameters p;
            p.setEngineType(type);
            p.setStatus(status);
            // The loops try 45 combinations, and four may be cancelled: types 2 and 3 with
            // statuses 4 and 5. Status 8 checks that an invalid number does not count as
            // cancellable.
            const bool expected = (type == 2 || type == 3) && (status == 4 || status == 5);
            EXPECT_EQ(p.canCancel(), expected) << "type " << type << " status " << status;
        }
    }
}

TEST(RunnableParameters, EncodesEveryPropertyUnderItsNameAndDecodesBack) {
    const auto p = RunnableParameters::create(fullValues());
    const ns::Value encoded = p->encode();
    ASSERT_TRUE(encoded.object());
    EXPECT_EQ(encoded.object()->className, "RunnableParameters");
    EXPECT_EQ(encoded.object()->fields.size(), 14u);
    EXPECT_EQ(*encoded.find("engineName")->string(), "Check-in");
    EXPECT_EQ(encoded.find("engineType")->int64Value(), 2);
    auto decoded = RunnableParameters::decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->snapshot(), p->snapshot());

    // nil properties are left out and stay nil.
    const auto empty = RunnableParameters::create();
    // These three are plain values without a nil state, so they are written even when nothing was
    // set.
    EXPECT_EQ(empty->encode().object()->fields.size(), 3u);  // engineType, status, localOnly
    EXPECT_EQ(RunnableParameters::decode(empty->encode())->snapshot(), RunnableParameters::Values{});
}

TEST(RunnableParameters, DecodingRefusesOtherClassesAndWrongKinds) {
    // Copied within the statement, while the temporary value returned by encode() still exists.
    ns::CodedObject good = *RunnableParameters::create(fullValues())->encode().object();
    // Values that look convertible are refused too: UUID text for a UUID, 2.0 for an integer,
    // seconds for a date.
    const std::vector<std::pair<std::string, ns::Value>> wrong = {
        {"jobId", ns::Value("11111111-2222-3333-4444-555555555555")},
        {"engineFolder", ns::Value("/Library")},
        {"engineType", ns::Value(2.0)},
        {"status", ns::Value("Running")},
        {"engineData", ns::Value("bytes")},
        {"taskDescription", ns::Value(int64_t{1})},
        {"startTime", ns::Value(1700000000.0)},
        {"localOnly", ns::Value("yes")},
    };
    for (const auto& [key, value] : wrong) {
        // Starting from a fresh copy leaves one wrong field per round, so a refusal can be traced
        // to the key that is printed.
        ns::CodedObject bad = good;
        bad.fields[key] = value;
        EXPECT_FALSE(RunnableParameters::decode(ns::Value(bad))) << key;
    }
    ns::CodedObject other = good;
    other.className = "ScheduleNextTrigger";
    EXPECT_FALSE(RunnableParameters::decode(ns::Value(other)));
    // The same fields in a plain dictionary are refused, because the class name is missing.
    EXPECT_FALSE(RunnableParameters::decode(ns::Value(good.fields)));
    ns::CodedObject extra = good;
    // An unknown key is ignored, so a sender that adds a property can still be read by this
    // decoder.
    extra.fields["addedLater"] = ns::Value("ignored");
    EXPECT_TRUE(RunnableParameters::decode(ns::Value(extra)));
}

// The record as an argument and a reply of a real connection.
class ParametersProtocol {
public:
    virtual ~ParametersProtocol() = default;
    virtual void finish(std::shared_ptr<RunnableParameters> parameters,
                        std::function<void(std::shared_ptr<RunnableParameters>)> reply) = 0;
};

class ParametersProtocolProxy final : public ParametersProtocol, public ns::NSXPCProxy {
public:
    using NSXPCProxy::NSXPCProxy;
    void finish(std::shared_ptr<RunnableParameters> p,
                std::function<void(std::shared_ptr<RunnableParameters>)> r) override {
        // The selector must match the one given to addMethod() in parametersInterface(). The reply
        // block goes before the ordinary argument here, although finish() takes it last.
        invoke("finish:withReply:", std::move(r), p);
    }
};

std::shared_ptr<ns::NSXPCInterface> parametersInterface() {
    // Runs again each time an interface is built, so registration has to tolerate repeats.
    RunnableParameters::registerForXPC();
    auto i =
        ns::NSXPCInterface::interfaceWithProtocol<ParametersProtocol, ParametersProtocolProxy>("ParametersProtocol");
    i->addMethod("finish:withReply:", &ParametersProtocol::finish);
    return i;
}

// Marks the task succeeded and sends it back.
class ParametersService : public ParametersProtocol, public ns::NSXPCListenerDelegate {
public:
    void finish(std::shared_ptr<RunnableParameters> p,
                std::function<void(std::shared_ptr<RunnableParameters>)> reply) override {
        // A null record is a valid argument and is sent back as null.
        if (p) p->setStatus(RunnableParameters::kSucceeded);
        reply(p);
    }
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(parametersInterface());
        // The connection gets a service object of its own; the one given to the listener acts as
        // its delegate.
        connection->setExportedObject<ParametersProtocol>(std::make_shared<ParametersService>());
        connection->resume();
        return true;
    }
};

TEST(RunnableParameters, CrossesAnXPCConnectionBothWays) {
    // Called for its registration, which the next line checks; the returned interface is dropped.
    parametersInterface();
    EXPECT_TRUE(ns::isSecureCodingClassRegistered("RunnableParameters"));
    auto service = std::make_shared<ParametersService>();
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->setDelegate(service);
    ASSERT_TRUE(listener->resume());
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(parametersInterface());
    connection->resume();

    ns::ErrorPtr error;
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<ParametersProtocol>(
        [&](ns::ErrorPtr e) { error = e; });
    const RunnableParameters::Values values = fullValues();
    const auto sent = RunnableParameters::create(values);
    std::shared_ptr<RunnableParameters> received;
    bool replied = false;
    proxy->finish(sent, [&](std::shared_ptr<RunnableParameters> p) {
        received = std::move(p);
        replied = true;
    });
    ASSERT_TRUE(replied) << (error ? error->description() : "no reply");
    ASSERT_TRUE(received);
    auto expected = values;
    expected.status = RunnableParameters::kSucceeded;
    EXPECT_EQ(received->snapshot(), expected);
    // Both ends run in this process, so a shared pointer passed straight through would have shown
    // the service's change here.
    EXPECT_EQ(sent->status(), RunnableParameters::kRunning);  // a copy travelled, not the record

    replied = false;
    proxy->finish(nullptr, [&](std::shared_ptr<RunnableParameters> p) {
        received = std::move(p);
        replied = true;
    });
    EXPECT_TRUE(replied);
    // The variable still held the first call's record, so an empty pointer proves the null came
    // back.
    EXPECT_FALSE(received);
    connection->invalidate();
    listener->invalidate();
}

// Writers change pairs of properties together; every snapshot and encoding must show a pair that belongs
// together. Under the sanitizers this also catches any unsynchronised access.
TEST(RunnableParameters, ConcurrentWritersAndReadersSeeWholeChanges) {
    const auto p = RunnableParameters::create();
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        // The writer number is captured by value, because the loop changes and then ends its
        // variable while the thread runs.
        threads.emplace_back([&, w] {
            for (int i = 0; i < 4000; ++i) {
                // Writer 0 uses 0 to 3999 and writer 1 uses 100000 to 103999, so their texts never
                // coincide and a pair mixed from both is detected.
                const std::string text = std::to_string(w * 100000 + i);
                // The two texts are set inside one update() call, which is what must make them
                // appear together; two separate setters would let a reader see the gap.
                p->update([&](RunnableParameters::Values& v) {
                    v.taskDescription = text;
                    v.resultDescription = text;
                    v.status = RunnableParameters::kRunning;
                    v.endTime = std::nullopt;
                });
                // Single setters run between the grouped updates but leave the compared pair
                // alone.
                p->setStatus(RunnableParameters::kPending);
                p->setEngineType(i % 4);
                p->setEngineName("engine " + text);
            }
        });
    }
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                const auto v = p->snapshot();
                if (v.taskDescription != v.resultDescription) ++torn;
                const ns::Value e = p->encode();
                const ns::Value* t = e.find("taskDescription");
                const ns::Value* d = e.find("resultDescription");
                // Before the first update both keys are absent, which is fine. One key without the
                // other, or two different texts, counts as torn.
                if ((t == nullptr) != (d == nullptr) || (t && !(*t == *d))) ++torn;
                (void)p->canCancel();
                (void)p->engineName();
            }
        });
    }
    // The writers are the first two threads and end by themselves. The readers loop until stop is
    // set, so joining them before that would hang.
    for (int w = 0; w < 2; ++w) threads[w].join();
    stop = true;
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
