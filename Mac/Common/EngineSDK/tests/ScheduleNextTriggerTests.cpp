/*
 * Pins down how a trigger type and an optional run date turn into coded fields and back, first in
 * direct calls and then across an in-process XPC connection. The direct tests encode, look at the
 * two fields and decode again, or damage one field at a time and expect a refusal. The connection
 * test has a service hand out a preset value, so a good and a damaged object travel the same path.
 * Class checks by name depend on EngineSDKProtocolv1_4Interface having run first, since it
 * registers the class with the coder.
 */
#include "Mac/Common/EngineSDK/ScheduleNextTrigger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"

namespace {

const ns::Date kEpoch = ns::Date::dateWithTimeIntervalSince1970(0);
// 2024-01-10T12:10:00Z
const ns::Date kJanuary = ns::Date::dateWithTimeIntervalSince1970(1704888600);

// Null for a value that is no coded object as well as for a missing key, so callers assert the
// pointer before reading through it. The result may point into `coded`, which must outlive it.
const ns::Value* field(const ns::Value& coded, std::string_view key) {
    return coded.object() ? coded.find(key) : nullptr;
}

// The ticks a date encodes as and the date the ticks decode to.
TEST(ScheduleNextTrigger, RunDatesEncodeAsTicksAndDecodeToTheSameInstant) {
    struct Case {
        const char* name;
        std::optional<ns::Date> runDate;
        uint64_t ticks;
    };
    // A tick is 100 ns, so a second is 10000000 ticks, counted from year 1. For January,
    // 1704888600 * 10000000 + 621355968000000000 = 638404854000000000; a day before 1970 takes
    // 864000000000 off. These tick counts are multiples of 128, which a double of this size holds
    // exactly, so the round trip can be compared with EXPECT_EQ.
    const std::vector<Case> cases{
        {"no date", std::nullopt, 0},
        {"1970-01-01", kEpoch, 621355968000000000ULL},
        {"2024-01-10T12:10:00Z", kJanuary, 638404854000000000ULL},
        {"before 1970", ns::Date::dateWithTimeIntervalSince1970(-86400), 621355968000000000ULL - 864000000000ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto trigger = ScheduleNextTrigger::initWithTrigger(c.runDate ? 1 : 0, c.runDate);
        EXPECT_EQ(trigger.runTicks(), c.ticks);
        const ns::Value coded = trigger.encode();
        ASSERT_TRUE(coded.object());
        EXPECT_EQ(coded.object()->className, "ScheduleNextTrigger");
        ASSERT_TRUE(field(coded, "nextRunDateTime"));
        EXPECT_EQ(field(coded, "nextRunDateTime")->uint64Value(), c.ticks);
        ASSERT_TRUE(field(coded, "nextTriggerType"));
        EXPECT_EQ(field(coded, "nextTriggerType")->int64Value(), c.runDate ? 1 : 0);

        const auto decoded = ScheduleNextTrigger::decode(coded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->triggerType(), c.runDate ? 1 : 0);
        // Compared before the date is read: 0 ticks have to come back as no date, not as a date in
        // year 1.
        ASSERT_EQ(decoded->runDate().has_value(), c.runDate.has_value());
        if (c.runDate) {
            EXPECT_EQ(*decoded->runDate(), *c.runDate);
        }
    }
    // Today's dates keep the time to the microsecond through the double of the ticks.
    const ns::Date now = ns::Date::now();
    const auto back = ScheduleNextTrigger::decode(ScheduleNextTrigger::initWithTrigger(1, now).encode());
    ASSERT_TRUE(back && back->runDate());
    // Present tick counts lie above 2^59, where neighbouring doubles are 128 apart. That is 12.8
    // microseconds, so an arbitrary time cannot be expected back exactly and the tolerance is 20.
    EXPECT_NEAR(back->runDate()->timeIntervalSince1970(), now.timeIntervalSince1970(), 2e-5);
    // Dates no tick count can hold name no run time rather than wrap.
    EXPECT_EQ(ScheduleNextTrigger::initWithTrigger(1, ns::Date::dateWithTimeIntervalSince1970(-7e10)).runTicks(), 0u);
}

// A field of the wrong kind is refused; within its kind a value is taken as it comes.
TEST(ScheduleNextTrigger, DecodingRefusesWrongKindsAndTakesRightKindsAsTheyCome) {
    EngineSDKProtocolv1_4Interface();  // registers the class with the coder
    // Copies the object out while the temporary value returned by encode() still exists; keeping
    // the pointer would leave it dangling after this statement.
    const ns::CodedObject good = *ScheduleNextTrigger::initWithTrigger(1, kEpoch).encode().object();
    EXPECT_TRUE(ns::valueConformsToClasses(ns::Value(good), {"ScheduleNextTrigger"}));
    // The type must be an integer that fits 32 bits: 1.0 is refused for being a real and 2^40 for
    // its size. The run date must be a number, so even a real date object is refused.
    const std::vector<std::pair<std::string, ns::Value>> wrong = {
        {"nextTriggerType", ns::Value("1")},
        {"nextTriggerType", ns::Value(1.0)},
        {"nextTriggerType", ns::Value(int64_t{1} << 40)},
        {"nextRunDateTime", ns::Value("621355968000000000")},
        {"nextRunDateTime", ns::Value(kEpoch)},
        {"nextRunDateTime", ns::Value(ns::Array{ns::Value(1)})},
    };
    for (const auto& [key, value] : wrong) {
        // A fresh copy for each case keeps one wrong field from hiding the effect of the next.
        ns::CodedObject bad = good;
        bad.fields[key] = value;
        SCOPED_TRACE(key + " = " + value.description());
        EXPECT_FALSE(ScheduleNextTrigger::decode(ns::Value(bad)));
        // The class check used by the coder must agree with decode, or a bad object could pass one
        // and fail the other.
        EXPECT_FALSE(ns::valueConformsToClasses(ns::Value(bad), {"ScheduleNextTrigger"}));
    }
    // Right fields are not enough: the class name has to match, and a plain dictionary of the same
    // fields has none.
    ns::CodedObject other = good;
    other.className = "OCDigest";
    EXPECT_FALSE(ScheduleNextTrigger::decode(ns::Value(other)));
    EXPECT_FALSE(ScheduleNextTrigger::decode(ns::Value(good.fields)));

    struct Taken {
        const char* name;
        ns::Dictionary fields;
        int32_t triggerType;
        std::optional<double> secondsSince1970;
    };
    // Missing keys fall back to type 0 and no date, and neither field constrains the other: type 0
    // may carry a date. Ticks may also come as a real, unlike the type: 621355968010000000.0 is
    // 10000000 ticks past 1970, hence 1.0 second. The bare 10000000 is one second into year 1,
    // hence -62135596800 + 1.
    const std::vector<Taken> taken{
        {"nothing", {}, 0, std::nullopt},
        {"a type of its own", {{"nextTriggerType", ns::Value(int64_t{-7})}}, -7, std::nullopt},
        {"a date with type 0",
         {{"nextTriggerType", ns::Value(0)}, {"nextRunDateTime", ns::Value(621355968000000000ULL)}},
         0,
         0.0},
        {"ticks as a real", {{"nextRunDateTime", ns::Value(621355968010000000.0)}}, 0, 1.0},
        {"ticks before year 1970", {{"nextRunDateTime", ns::Value(int64_t{10000000})}}, 0, -62135596799.0},
        {"an unknown key", {{"nextTriggerType", ns::Value(1)}, {"addedLater", ns::Value("x")}}, 1, std::nullopt},
    };
    for (const auto& t : taken) {
        SCOPED_TRACE(t.name);
        const auto decoded = ScheduleNextTrigger::decode(ns::Value(ns::CodedObject{"ScheduleNextTrigger", t.fields}));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->triggerType(), t.triggerType);
        ASSERT_EQ(decoded->runDate().has_value(), t.secondsSince1970.has_value());
        if (t.secondsSince1970) {
            EXPECT_DOUBLE_EQ(decoded->runDate()->timeIntervalSince1970(), *t.secondsSince1970);
        }
    }
}

// A schedule service that answers what the test set, as any value.
class TriggerService final : public EngineSDKProtocolv1_4, public ns::NSXPCListenerDelegate {
public:
    explicit TriggerService(ns::Value answer) : answer_(std::move(answer)) {}
    void getSchedules(uint32_t, ValueReply reply) override { reply(ns::Value(), nullptr); }
    void getScheduleNextTrigger(const std::string&, ValueReply reply) override { reply(answer_, nullptr); }
    void getNextMaintenanceWindow(WindowReply reply) override { reply(ns::Value(), ns::Value(), nullptr); }
    void getLogLevels(LogLevelsReply reply) override { reply(std::nullopt, std::nullopt); }
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        connection->setExportedInterface(EngineSDKProtocolv1_4Interface());
        // The connection gets its own service object with a copy of the answer, set up before
        // resume() lets messages in.
        connection->setExportedObject<EngineSDKProtocolv1_4>(std::make_shared<TriggerService>(answer_));
        connection->resume();
        return true;
    }

private:
    ns::Value answer_;
};

// `replied` tells a reply that carried a null value from no reply at all, which `value` alone
// could not show.
struct Answer {
    bool replied = false;
    ns::Value value;
    ns::ErrorPtr connectionError;
};

// Sends one request through a new listener and connection and reports what came back. The lambdas
// may capture the local `answer` by reference because the proxy is synchronous: the reply or the
// error handler has run by the time the call returns.
Answer askOverAConnection(const ns::Value& served) {
    auto service = std::make_shared<TriggerService>(served);
    auto listener = ns::NSXPCListener::anonymousListener();
    listener->setDelegate(service);
    // EXPECT, not ASSERT, because ASSERT macros need a function returning void.
    EXPECT_TRUE(listener->resume());
    auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(listener->endpoint());
    connection->setRemoteObjectInterface(EngineSDKProtocolv1_4Interface());
    connection->resume();
    Answer answer;
    auto proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_4>(
        [&](ns::ErrorPtr e) { answer.connectionError = std::move(e); });
    proxy->getScheduleNextTrigger("PollFWUpdate", [&](ns::Value value, ns::ErrorPtr) {
        answer.replied = true;
        answer.value = std::move(value);
    });
    connection->invalidate();
    listener->invalidate();
    return answer;
}

TEST(ScheduleNextTrigger, CrossesTheScheduleInterfaceAndAWrongKindNeverArrives) {
    EngineSDKProtocolv1_4Interface();
    EXPECT_TRUE(ns::isSecureCodingClassRegistered("ScheduleNextTrigger"));
    // The default-constructed trigger covers the case with nothing scheduled, which must arrive as
    // an object equal to it rather than as null.
    for (const auto& sent : {ScheduleNextTrigger::initWithTrigger(1, kJanuary), ScheduleNextTrigger()}) {
        const Answer answer = askOverAConnection(sent.encode());
        ASSERT_TRUE(answer.replied) << (answer.connectionError ? answer.connectionError->description() : "");
        const auto received = ScheduleNextTrigger::decode(answer.value);
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, sent);
    }

    // The service does answer with this object, so the missing reply shows that the text in place
    // of ticks was stopped on the way, and the caller learns of it through the connection's error
    // handler.
    ns::CodedObject bad = *ScheduleNextTrigger::initWithTrigger(1, kEpoch).encode().object();
    bad.fields["nextRunDateTime"] = ns::Value("tomorrow");
    const Answer refused = askOverAConnection(ns::Value(bad));
    EXPECT_FALSE(refused.replied);
    EXPECT_TRUE(refused.connectionError);
}

}  // namespace
