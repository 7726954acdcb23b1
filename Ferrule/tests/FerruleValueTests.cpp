// The MQTT value classes as the coder carries them: translation, round trips through the wire, the decoding
// rules class by class with their log lines, and the descriptions the daemon logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "Ferrule/QVMQTTProtocol.h"
#include "Ferrule/tests/FerruleTestValues.h"
#include "Frameworks/XPC/XPCWire.h"
#include "tests/support/StoreRecords.h"

namespace {

using ferruletest::url;

// A value as the peer receives it: encoded into a message, decoded from its bytes.
ns::Value throughWire(const ns::Value& value) {
    // The value travels as the single argument of a reply, so the tests cover the bytes of the
    // message and not just encode() and decode().
    ns::xpc::Message message;
    message.kind = ns::xpc::MessageKind::Reply;
    message.arguments.push_back(value);
    std::string error;
    auto bytes = ns::xpc::encodeMessage(message, &error);
    EXPECT_TRUE(bytes) << error;
    // EXPECT_TRUE records the failure but does not leave the function, so the missing bytes must
    // be handled here. The empty value returned then decodes to no object.
    if (!bytes) return {};
    auto decoded = ns::xpc::decodeMessage(*bytes, &error);
    EXPECT_TRUE(decoded) << error;
    return decoded ? decoded->arguments.at(0) : ns::Value();
}

// Gives an optional, which callers compare directly with the original: a decode that fails is
// unequal to any object, so the comparison also catches it.
template <class T>
std::optional<T> roundTrip(const T& object) {
    return T::decode(throughWire(object.encode()));
}

// The brokers' decoding lines this process has written to the default log since the mark.
std::vector<std::string> brokerLines(const bxtest::StoreMark& since) {
    std::vector<std::string> lines;
    // The process id keeps out lines that other processes wrote to the same store. rfind with
    // position 0 can match at the start of the message alone, so it serves as a prefix test. A
    // line at another level gets a suffix, which makes it differ from the expected text and shows
    // the reason in the test output.
    for (const oslog::Record& record : since.recordsSince([](const oslog::Record& r) {
             return r.pid == ::getpid() && r.message.rfind("Error decoding MQTTBroker", 0) == 0;
         }))
        lines.push_back(record.message + (record.type == oslog::Type::Error ? "" : " (not at error level)"));
    return lines;
}

// Replaces the field, or adds it when the key is new. The archive must hold a coded object, since
// object() is used without a check. It is passed by value because the tables derive many rows from
// the same full archive, which has to stay as it was.
ns::Value with(ns::Value archive, const std::string& key, ns::Value value) {
    archive.object()->fields.insert_or_assign(key, std::move(value));
    return archive;
}
// Erasing a key that is not there changes nothing, so a misspelt key would leave the archive whole
// and the row would test the full object.
ns::Value without(ns::Value archive, const std::string& key) {
    archive.object()->fields.erase(key);
    return archive;
}
// The fields stay as they are, so a refusal comes from the class name and not from a missing
// value.
ns::Value renamed(ns::Value archive, std::string_view className) {
    archive.object()->className = std::string(className);
    return archive;
}

// One row of a decoding table: an archive, whether it decodes, the broker lines it writes and a
// closer look at the object it gives.
template <class T>
struct DecodeCase {
    // The check may be left out. Rows that expect a refusal need none, because runCases() calls it
    // just for a decoded object.
    DecodeCase(std::string name, ns::Value archive, bool decodes, std::vector<std::string> lines,
               std::function<void(const T&)> check = nullptr)
        : name(std::move(name)),
          archive(std::move(archive)),
          decodes(decodes),
          lines(std::move(lines)),
          check(std::move(check)) {}
    std::string name;
    ns::Value archive;
    // Also the expected answer of the coder's class check, except for the nil archive.
    bool decodes;
    std::vector<std::string> lines;  // the brokers' lines it writes
    std::function<void(const T&)> check;
};

// Each archive decodes (or not) with exactly its lines, and the coder's class check agrees with it.
template <class T>
void runCases(const std::vector<DecodeCase<T>>& cases) {
    // Gives the coder the validators that the class check below is compared with.
    registerFerruleClasses();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the decoding and read before the class check. The validator decodes the
        // archive a second time, so reading the lines after that check would find a broker's error
        // twice.
        const bxtest::StoreMark mark;
        const std::optional<T> decoded = T::decode(c.archive);
        EXPECT_EQ(brokerLines(mark), c.lines);
        // Leaves the function on a mismatch, so the later rows of the table do not run; the trace
        // names the row that stopped it.
        ASSERT_EQ(decoded.has_value(), c.decodes);
        // The coder passes nil itself; it decodes to no object.
        EXPECT_EQ(ns::valueConformsToClasses(c.archive, {std::string(T::kClassName)}),
                  c.decodes || c.archive.isEmpty());
        if (decoded && c.check) c.check(*decoded);
    }
}

// ---- translation ----

TEST(MQTTConnectionFailureTest, TranslationToTheCommonCodes) {
    // Pairs of failure code and common code. Several codes share a result, as 10005, 10006 and
    // 10009 all give 102, and numbers without a translation of their own give 999. The last row is
    // 2^32 + 10001: cut to 32 bits it would be 10001 and give 101, so it proves that the whole
    // number is compared.
    const std::vector<std::pair<int64_t, int32_t>> table = {{0, 0},
                                                            {10001, 101},
                                                            {10002, 106},
                                                            {10004, 100},
                                                            {10005, 102},
                                                            {10006, 102},
                                                            {10009, 102},
                                                            {10007, 105},
                                                            {10008, 103},
                                                            {10010, 107},
                                                            {10011, 108},
                                                            {10000, 999},
                                                            {10003, 999},
                                                            {12345, 999},
                                                            {-1, 999},
                                                            {INT64_MIN, 999},
                                                            {int64_t(1) << 32 | 10001, 999}};
    // The static translation and the failure's own accessor must agree, so each pair goes through
    // both.
    for (const auto& [code, common] : table) {
        EXPECT_EQ(MQTTConnectionFailureTranslation::translateToCommonFailureCode(code), common) << code;
        EXPECT_EQ(MQTTConnectionFailure("s", code, false).platformAgnosticErrorCode(), common) << code;
    }
}

TEST(MQTTConnectionFailureTest, FailureCodesAreZeroAndTenThousandToTenThousandEleven) {
    // Zero, both ends of the upper range and one code inside it.
    for (int64_t code : {int64_t(0), int64_t(10000), int64_t(10006), int64_t(10011)})
        EXPECT_EQ(MQTTConnectionFailureCodeFromRawValue(code), MQTTConnectionFailureCode(code)) << code;
    // Neighbours of the valid codes: -1 and 1 around zero, 9999 and 10012 around the upper range,
    // and the largest integer.
    for (int64_t code : {int64_t(-1), int64_t(1), int64_t(9999), int64_t(10012), INT64_MAX})
        EXPECT_FALSE(MQTTConnectionFailureCodeFromRawValue(code)) << code;
    for (int64_t raw : {int64_t(1), int64_t(2), int64_t(3)})
        EXPECT_EQ(MQTTBrokerAuthenticationFromRawValue(raw), MQTTBrokerAuthentication(raw));
    // Zero and 4 lie just outside the valid 1 to 3; -2 shows that the sign is not dropped.
    for (int64_t raw : {int64_t(0), int64_t(4), int64_t(-2)}) EXPECT_FALSE(MQTTBrokerAuthenticationFromRawValue(raw));
}

// ---- round trips ----

TEST(MQTTValuesTest, EveryClassRoundTripsThroughTheWireWithAllValues) {
    // Holds two brokers: one with every value, and one without a token-service URL whose nil texts
    // the constructor made empty.
    const MQTTSettings settings = ferruletest::fullSettings();
    EXPECT_EQ(roundTrip(settings), settings);
    // The nested objects also travel on their own, so a failure points at the class that causes it
    // instead of at the settings as a whole.
    EXPECT_EQ(roundTrip(settings.config()), settings.config());
    EXPECT_EQ(roundTrip(*settings.config().environment()), *settings.config().environment());
    for (const MQTTBroker& broker : settings.brokers()) EXPECT_EQ(roundTrip(broker), broker);
    for (const MQTTConnectionFailure& failure : ferruletest::startFailures()) EXPECT_EQ(roundTrip(failure), failure);

    // Spot checks that equality is not the only witness: the values themselves survive.
    const auto decoded = roundTrip(settings);
    // Must be an ASSERT, since the lines below dereference the result.
    ASSERT_TRUE(decoded);
    // The first broker is the full one, which holds as long as the order of the list survives the
    // trip.
    const MQTTBroker& broker = decoded->brokers().at(0);
    EXPECT_EQ(broker.stsUri()->absoluteString(), "https://sts.example.com/oauth2/token");
    EXPECT_EQ(broker.authType(), 3);
    EXPECT_EQ(broker.password(), "hunter2");
    // The parentheses around the vector keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(decoded->config().topics()->at("agents/1/jobs"), (std::vector<std::string>{"json", "protobuf"}));
    // A topic without formats must come back with an empty list; at() would throw if the topic had
    // been dropped.
    EXPECT_TRUE(decoded->config().topics()->at("agents/1/empty").empty());
    EXPECT_EQ(decoded->config().environment()->agentId(), "agent-42");
}

TEST(MQTTValuesTest, EveryOptionalValueAbsentRoundTrips) {
    // Just the two required values, with 1 for anonymous.
    const MQTTBroker broker(std::nullopt, url("mqtt://b"), 1, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    // The constructor keeps nil texts as empty ones, and they travel as such.
    EXPECT_EQ(broker.username(), "");
    EXPECT_EQ(broker.certificate(), "");
    const auto decodedBroker = roundTrip(broker);
    ASSERT_TRUE(decodedBroker);
    EXPECT_EQ(*decodedBroker, broker);
    // The URL has no empty form to stand in for nil, so unlike the texts it comes back absent.
    EXPECT_FALSE(decodedBroker->stsUri());

    // The client id becomes an empty text, and that is what lets this config decode again, because
    // decode() demands the key.
    const MQTTConfig config(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(config.clientId(), "");
    EXPECT_EQ(roundTrip(config), config);
    const MQTTEnvironment environment(std::nullopt, std::nullopt);
    EXPECT_EQ(roundTrip(environment), environment);
    // An empty topic map and an environment without ids are both present values. Comparing the
    // optionals would fail if either came back as nil.
    const MQTTConfig withEmptyEnvironment("c", MQTTTopics{}, std::nullopt, environment);
    EXPECT_EQ(roundTrip(withEmptyEnvironment), withEmptyEnvironment);

    // An empty broker list is valid and must not be taken for a missing one.
    const MQTTSettings noBrokers({}, config);
    const auto decoded = roundTrip(noBrokers);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->brokers().empty());
    EXPECT_EQ(*decoded, noBrokers);
    // Nil values are left out of the archive rather than written as anything.
    EXPECT_EQ(config.encode().object()->fields.size(), 1u);
    // An environment has no required field, so nothing is left to write; the config above still
    // has its client id.
    EXPECT_EQ(environment.encode().object()->fields.size(), 0u);
}

TEST(MQTTValuesTest, AFailureMadeFromAURLKeepsItsAbsoluteText) {
    // The URL has a user, a port, a path and a query, so a constructor that dropped or rewrote one
    // of them would show up in the text.
    const MQTTConnectionFailure failure(url("mqtts://user@broker.example.com:8883/mqtt?x=1"), 10002, true);
    EXPECT_EQ(failure.server(), "mqtts://user@broker.example.com:8883/mqtt?x=1");
    EXPECT_EQ(failure.errorCode(), 10002);
    EXPECT_TRUE(failure.viaProxy());
    // 10002 translates to 106, as in the table of codes.
    EXPECT_EQ(failure.platformAgnosticErrorCode(), 106);
    EXPECT_EQ(roundTrip(failure), failure);
}

// ---- decoding, class by class ----

TEST(MQTTBrokerDecodingTest, Table) {
    // The rows start from this complete archive and alter little of it, so a refusal can be traced
    // to the change.
    const ns::Value full = ferruletest::fullBroker().encode();
    const std::string invalid = "Error decoding MQTTBroker: invalid authType ";
    const std::string noRpUri = "Error decoding MQTTBroker: rpUri missing or failed to decode";
    // Wrong types are judged by field: a text as rpUri refuses the broker, but a text as stsUri
    // reads as nil. The authType beyond 32 bits is 2^32 + 2, which would pass as 2 if it were cut
    // short. A text or a boolean there is no integer and is logged as 0, just like a missing key.
    // Rows with another class or no class expect no line, since the class is checked before
    // anything is logged.
    runCases<MQTTBroker>({
        {"all values", full, true, {}, [](const MQTTBroker& b) { EXPECT_EQ(b, ferruletest::fullBroker()); }},
        {"authType 0", with(full, "authType", int64_t(0)), false, {invalid + "0"}},
        {"authType 4", with(full, "authType", int64_t(4)), false, {invalid + "4"}},
        {"authType -1", with(full, "authType", int64_t(-1)), false, {invalid + "-1"}},
        {"authType beyond 32 bits", with(full, "authType", (int64_t(1) << 32) + 2), false, {invalid + "4294967298"}},
        {"authType beyond 64 signed bits",
         with(full, "authType", uint64_t(1) << 63),
         false,
         {invalid + "9223372036854775808"}},
        {"no authType", without(full, "authType"), false, {invalid + "0"}},
        {"authType a text", with(full, "authType", "2"), false, {invalid + "0"}},
        {"authType a boolean", with(full, "authType", true), false, {invalid + "0"}},
        {"no rpUri", without(full, "rpUri"), false, {noRpUri}},
        {"rpUri a text", with(full, "rpUri", "mqtts://b"), false, {noRpUri}},
        {"the rpUri is read before the authType",
         with(without(full, "rpUri"), "authType", int64_t(9)),
         false,
         {noRpUri}},
        {"no stsUri", without(full, "stsUri"), true, {}, [](const MQTTBroker& b) { EXPECT_FALSE(b.stsUri()); }},
        {"stsUri a text",
         with(full, "stsUri", "https://sts"),
         true,
         {},
         [](const MQTTBroker& b) { EXPECT_FALSE(b.stsUri()); }},
        {"texts absent or of another class",
         with(without(without(full, "username"), "tokenScope"), "password", 7),
         true,
         {},
         [](const MQTTBroker& b) {
             // Decoding keeps absent texts nil, where the public constructor would have made them
             // empty. The number stored as the password is dropped in the same way, and the
             // untouched certificate shows that one bad text does not affect the others.
             EXPECT_FALSE(b.username());
             EXPECT_FALSE(b.password());
             EXPECT_FALSE(b.tokenScope());
             EXPECT_EQ(b.certificate(), "-----BEGIN CERTIFICATE-----");
         }},
        {"a certificate that is an object",
         with(full, "certificate", MQTTEnvironment("t", "a").encode()),
         true,
         {},
         [](const MQTTBroker& b) { EXPECT_FALSE(b.certificate()); }},
        {"an extra key is ignored",
         with(full, "extra", ns::Array{ns::Value("x")}),
         true,
         {},
         [](const MQTTBroker& b) { EXPECT_EQ(b.encode(), ferruletest::fullBroker().encode()); }},
        {"another class", renamed(full, "MQTTEnvironment"), false, {}},
        {"the fields without a class", ns::Value(full.object()->fields), false, {}},
        {"nil", ns::Value(), false, {}},
    });
}

TEST(MQTTEnvironmentDecodingTest, Table) {
    const ns::Value full = MQTTEnvironment("t", "a").encode();
    // Neither id is required, so the class name alone decides whether the object decodes.
    runCases<MQTTEnvironment>({
        {"no keys at all",
         ns::Value(ns::CodedObject{"MQTTEnvironment", {}}),
         true,
         {},
         [](const MQTTEnvironment& e) {
             // An object without fields is a valid environment, not a failure.
             EXPECT_FALSE(e.tenantId());
             EXPECT_FALSE(e.agentId());
         }},
        {"ids of another class",
         with(with(full, "tenantId", int64_t(1)), "agentId", ns::Data{1}),
         true,
         {},
         [](const MQTTEnvironment& e) {
             // An integer and a data value stand where texts belong; both are dropped without
             // refusing the environment.
             EXPECT_FALSE(e.tenantId());
             EXPECT_FALSE(e.agentId());
         }},
        {"another class", renamed(full, "MQTTConfig"), false, {}},
    });
}

TEST(MQTTConfigDecodingTest, Table) {
    const ns::Value full = ferruletest::fullSettings().config().encode();
    // Checks the client id as well, which shows that bad topics are dropped alone and the rest of
    // the config is kept.
    const auto noTopics = [](const MQTTConfig& c) {
        EXPECT_FALSE(c.topics());
        EXPECT_EQ(c.clientId(), "client-1");
    };
    // Deeper than any topic list, within the coder's nesting bound.
    ns::Value deep = ns::Value("json");
    // Each pass wraps the value in one more array, giving 200 arrays around "json". The decoder
    // looks for texts directly inside a topic's array, finds another array there and gives up on
    // the topics without going deeper.
    for (int i = 0; i < 200; ++i) deep = ns::Array{deep};
    // The client id is the one field whose absence or wrong type refuses the config. Bad topics,
    // status topics and environments become nil instead. Even the refused rows expect no line,
    // because a config does not log. An empty dictionary of topics stays an empty map and is not
    // turned into nil.
    runCases<MQTTConfig>({
        {"no clientId", without(full, "clientId"), false, {}},
        {"clientId a number", with(full, "clientId", int64_t(1)), false, {}},
        {"topics to texts, not arrays",
         with(full, "topics", ns::Dictionary{{"t", ns::Value("json")}}),
         true,
         {},
         noTopics},
        {"topics an array", with(full, "topics", ns::Array{ns::Value("t")}), true, {}, noTopics},
        {"topics a text", with(full, "topics", "t"), true, {}, noTopics},
        {"a topic's formats holding a number",
         with(full, "topics", ns::Dictionary{{"t", ns::Array{"a", int64_t(1)}}}),
         true,
         {},
         noTopics},
        {"a topic's formats holding an environment",
         with(full, "topics", ns::Dictionary{{"t", ns::Array{MQTTEnvironment("t", "a").encode()}}}),
         true,
         {},
         noTopics},
        {"a topic's formats nested deep", with(full, "topics", ns::Dictionary{{"t", deep}}), true, {}, noTopics},
        {"empty topics",
         with(full, "topics", ns::Dictionary{}),
         true,
         {},
         [](const MQTTConfig& c) { EXPECT_EQ(c.topics(), MQTTTopics{}); }},
        {"no environment",
         without(full, "environment"),
         true,
         {},
         [](const MQTTConfig& c) {
             // A nil environment has to show in the description too, as (null) at its end.
             EXPECT_FALSE(c.environment());
             const std::string d = c.description();
             // Compares the end of the text, so the printed topics in the middle need not be
             // spelled out here.
             EXPECT_TRUE(d.ends_with("agents/1/status, environment: (null)")) << d;
         }},
        {"an environment of another class",
         with(full, "environment", ferruletest::fullBroker().encode()),
         true,
         {},
         [](const MQTTConfig& c) { EXPECT_FALSE(c.environment()); }},
        {"an environment without a class",
         with(full, "environment", ns::Dictionary{{"tenantId", ns::Value("t")}}),
         true,
         {},
         [](const MQTTConfig& c) { EXPECT_FALSE(c.environment()); }},
        {"deviceStatusTopic a number",
         with(full, "deviceStatusTopic", int64_t(3)),
         true,
         {},
         [](const MQTTConfig& c) { EXPECT_FALSE(c.deviceStatusTopic()); }},
        {"another class", renamed(full, "MQTTSettings"), false, {}},
    });
}

TEST(MQTTSettingsDecodingTest, Table) {
    // The check of the first row captures this by reference, which is valid because runCases()
    // finishes before the test returns.
    const MQTTSettings settings = ferruletest::fullSettings();
    const ns::Value full = settings.encode();
    // Kept apart from the settings so that rows can damage one broker or the config and put it
    // back into a full archive.
    const ns::Value broker = ferruletest::fullBroker().encode();
    const ns::Value config = settings.config().encode();
    // Brokers and config are both required, and one bad element refuses the whole settings. An
    // authType of 4 in the second broker still writes its line although the first broker was fine.
    // An environment or a text in the list writes none, because it fails the broker's class check
    // before any field is read. With a bad broker and no config, the broker's line proves which is
    // read first.
    runCases<MQTTSettings>({
        {"all values", full, true, {}, [&](const MQTTSettings& s) { EXPECT_EQ(s, settings); }},
        {"an empty broker array",
         with(full, "brokers", ns::Array{}),
         true,
         {},
         [](const MQTTSettings& s) { EXPECT_TRUE(s.brokers().empty()); }},
        {"a broker that does not decode",
         with(full, "brokers", ns::Array{broker, with(broker, "authType", int64_t(4))}),
         false,
         {"Error decoding MQTTBroker: invalid authType 4"}},
        {"brokers one broker, not an array", with(full, "brokers", broker), false, {}},
        {"brokers holding an environment",
         with(full, "brokers", ns::Array{broker, MQTTEnvironment("t", "a").encode()}),
         false,
         {}},
        {"brokers holding a text", with(full, "brokers", ns::Array{ns::Value("mqtts://b")}), false, {}},
        // The inner array is a Value first: a braced array of one array copies it in clang, nests it in g++.
        {"brokers holding an array of brokers",
         with(full, "brokers", ns::Array{ns::Value(ns::Array{broker})}),
         false,
         {}},
        {"brokers a dictionary", with(full, "brokers", ns::Dictionary{{"0", broker}}), false, {}},
        {"no brokers", without(full, "brokers"), false, {}},
        {"no config", without(full, "config"), false, {}},
        {"a config without a client id", with(full, "config", without(config, "clientId")), false, {}},
        {"a config of another class", with(full, "config", renamed(config, "MQTTEnvironment")), false, {}},
        {"brokers are read before the config",
         without(with(full, "brokers", ns::Array{without(broker, "rpUri")}), "config"),
         false,
         {"Error decoding MQTTBroker: rpUri missing or failed to decode"}},
        {"another class", renamed(full, "MQTTBroker"), false, {}},
    });
}

TEST(MQTTConnectionFailureDecodingTest, Table) {
    // The starting archive has the valid code 10004 and viaProxy true, so a row that expects false
    // or 0 cannot pass on an unchanged value.
    const ns::Value full = MQTTConnectionFailure("mqtts://b:8883", 10004, true).encode();
    // A missing value and one of the wrong type differ here: without errorCode the failure decodes
    // with 0, but a text there refuses it, and viaProxy follows the same rule with false. The
    // integer 1 counts as true. The server has no default: it must be a text, so a URL object is
    // refused, while an empty text passes. 10011 and 10012 sit on either side of the last valid
    // code.
    runCases<MQTTConnectionFailure>({
        {"errorCode 10012", with(full, "errorCode", int64_t(10012)), false, {}},
        {"errorCode -1", with(full, "errorCode", int64_t(-1)), false, {}},
        {"errorCode 10011",
         with(full, "errorCode", int64_t(10011)),
         true,
         {},
         [](const MQTTConnectionFailure& f) { EXPECT_EQ(f.platformAgnosticErrorCode(), 108); }},
        {"errorCode a text", with(full, "errorCode", "10004"), false, {}},
        {"no errorCode reads as 0",
         without(full, "errorCode"),
         true,
         {},
         [](const MQTTConnectionFailure& f) { EXPECT_EQ(f.errorCode(), 0); }},
        {"no viaProxy",
         without(full, "viaProxy"),
         true,
         {},
         [](const MQTTConnectionFailure& f) { EXPECT_FALSE(f.viaProxy()); }},
        {"viaProxy the integer 1",
         with(full, "viaProxy", int64_t(1)),
         true,
         {},
         [](const MQTTConnectionFailure& f) { EXPECT_TRUE(f.viaProxy()); }},
        {"viaProxy a text", with(full, "viaProxy", "true"), false, {}},
        {"no server", without(full, "server"), false, {}},
        {"server a URL", with(full, "server", url("mqtts://b")), false, {}},
        {"an empty server",
         with(full, "server", ""),
         true,
         {},
         [](const MQTTConnectionFailure& f) { EXPECT_EQ(f.server(), ""); }},
        {"another class", renamed(full, "MQTTEnvironment"), false, {}},
    });
}

TEST(MQTTValuesTest, LargeValuesStayWithinTheCodersBounds) {
    // A settings archive with many brokers and long texts crosses whole: nothing here adds a bound of its own.
    std::vector<MQTTBroker> brokers(5000, ferruletest::fullBroker());
    // The client id alone is 2^20 = 1048576 characters, on top of 5000 full brokers.
    const MQTTSettings many(brokers, MQTTConfig(std::string(1 << 20, 'c'), std::nullopt, std::nullopt, std::nullopt));
    const auto decoded = roundTrip(many);
    // Stops the test before the result is dereferenced.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->brokers().size(), 5000u);
    // The size is compared rather than the text, which keeps a failure from printing a megabyte.
    EXPECT_EQ(decoded->config().clientId().size(), size_t(1) << 20);
    // A certificate is described by its length however long it is.
    const MQTTBroker large(std::nullopt, url("mqtts://b"), 1, std::nullopt, std::nullopt, std::nullopt,
                           std::string(4 << 20, 'A'));
    // 4 << 20 is 4194304 letters "A", one UTF-16 unit each, so the length shown equals the number
    // of bytes. A description holding the certificate itself would differ at once.
    EXPECT_EQ(large.description(),
              "stsUri: (null), rpUri: mqtts://b, authType: anonymous, certificate: length 4194304");
}

// ---- descriptions ----

TEST(MQTTDescriptionTest, BrokersShowNoCredentialsAndTheCertificateAsItsLength) {
    // A broker and the exact text expected for it.
    struct Case {
        MQTTBroker broker;
        std::string description;
    };
    // An empty username is left out while the password "pw" shows as ****, so the text tells that
    // a credential is set but not its length. The token scope is printed in full. The full
    // broker's certificate is 5 + 17 + 5 = 27 characters. The last broker has authType 7, which
    // the constructor accepts, so the number is printed in place of a name.
    const std::vector<Case> cases = {
        {MQTTBroker(std::nullopt, url("mqtts://b.example:8883"), 2, std::string(), std::string("pw"), std::nullopt,
                    std::nullopt),
         "stsUri: (null), rpUri: mqtts://b.example:8883, authType: usernamePassword, password: ****"},
        {ferruletest::fullBroker(),
         "stsUri: https://sts.example.com/oauth2/token, rpUri: mqtts://broker.example.com:8883, authType: token, "
         "username: ****, password: ****, tokenScope: mqtt/publish, certificate: length 27"},
        {MQTTBroker(std::nullopt, url("mqtt://b"), 1, std::string("u"), std::nullopt, std::nullopt,
                    std::string("certificate!")),
         "stsUri: (null), rpUri: mqtt://b, authType: anonymous, username: ****, certificate: length 12"},
        // Counted as the platform's strings count: "é" one unit, "😀" two.
        {MQTTBroker(std::nullopt, url("mqtt://b"), 3, std::nullopt, std::nullopt, std::nullopt, std::string("é😀")),
         "stsUri: (null), rpUri: mqtt://b, authType: token, certificate: length 3"},
        {MQTTBroker(std::nullopt, url("mqtt://b"), 7, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
         "stsUri: (null), rpUri: mqtt://b, authType: 7"},
    };
    // Whole texts are compared, so a changed label, order or separator fails as well.
    for (const Case& c : cases) EXPECT_EQ(c.broker.description(), c.description);
    // Decoded brokers without the texts describe themselves the same way.
    const auto decoded =
        MQTTBroker::decode(without(without(ferruletest::fullBroker().encode(), "username"), "password"));
    // Neither text is required, so the broker must still decode before it can be described.
    ASSERT_TRUE(decoded);
    // Username and password are nil here rather than empty, and their labels disappear all the
    // same.
    EXPECT_EQ(decoded->description(),
              "stsUri: https://sts.example.com/oauth2/token, rpUri: mqtts://broker.example.com:8883, authType: token, "
              "tokenScope: mqtt/publish, certificate: length 27");
}

TEST(MQTTDescriptionTest, ConfigsEnvironmentsAndFailures) {
    EXPECT_EQ(MQTTEnvironment("tenant-7", "agent-42").description(), "tenantId: tenant-7, agentId: agent-42");
    // Nil ids print as (null), so both labels are there whatever the environment holds.
    EXPECT_EQ(MQTTEnvironment(std::nullopt, std::nullopt).description(), "tenantId: (null), agentId: (null)");
    // The nil client id was made empty by the constructor, so nothing follows its label, while the
    // other three stay nil and print (null).
    EXPECT_EQ(MQTTConfig(std::nullopt, std::nullopt, std::nullopt, std::nullopt).description(),
              "clientId: , topics: (null), lastwillTopic: (null), environment: (null)");
    // agents/1/empty comes before agents/1/jobs although fullSettings() names them the other way
    // round: topics are listed in key order, while the formats of a topic keep their own order.
    // The topics span several lines, so a logged config is not a single line of text.
    EXPECT_EQ(ferruletest::fullSettings().config().description(),
              "clientId: client-1, topics: {\n    agents/1/empty = (\n    );\n    agents/1/jobs = (\n        json,\n"
              "        protobuf\n    );\n}, lastwillTopic: agents/1/status, environment: tenantId: tenant-7, agentId: "
              "agent-42");
    EXPECT_EQ(MQTTConnectionFailure("s", 10004, false).description(), "server: s, error: 10004, viaProxy: false");
    // An empty server leaves its label with nothing after it, and not (null), because the server
    // is a text that cannot be nil.
    EXPECT_EQ(MQTTConnectionFailure("", 10011, true).description(), "server: , error: 10011, viaProxy: true");
    // The constructor takes codes that decoding would refuse, and the description prints such a
    // number unchanged, here -5.
    EXPECT_EQ(MQTTConnectionFailure("s", -5, false).description(), "server: s, error: -5, viaProxy: false");
}

// Built only by their constructors or by decoding.
static_assert(!std::is_default_constructible_v<MQTTBroker> && !std::is_default_constructible_v<MQTTSettings> &&
              !std::is_default_constructible_v<MQTTConfig> && !std::is_default_constructible_v<MQTTEnvironment> &&
              !std::is_default_constructible_v<MQTTConnectionFailure>);

}  // namespace
