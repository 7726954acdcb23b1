// Telemetry for engines: version 1.2 in process against a recording telemetry queue and a clock the test
// moves, and over a connection to the engine SDK test daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "qvagentd/EngineSDK/EngineSDKV1_2.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/TelemetryRecorder.h"
#include "tests/support/TraceLines.h"

namespace {

using ak::diagnostics::CAppInsightsEvent;

// Used bare as a key and also inside a connection string. Both forms must end up as the key half
// of the event's connection.
const std::string kEngineKey = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kCritical = BXTelemetryEventNameCriticalError;
const std::string kInfo = BXTelemetryEventNameInfoSuccess;
// Held in 64 bits, the code stays positive, 2147942487. It would not equal the same bits read as a
// negative 32-bit number.
constexpr int64_t kInvalidArgument = 0x80070057;

// One reply of a submission. The count matters because a held-back event and a stored one both
// answer with an empty value and no error.
struct Submitted {
    int calls = 0;
    ns::Value value;
    ns::ErrorPtr error;
};

// Returns the first property of that name, or nothing when it is absent, so a missing property
// never equals an expected empty text.
std::optional<std::string> propertyOf(const CAppInsightsEvent& event, const std::string& key) {
    for (const auto& [name, value] : event.GetProperties())
        if (name == key) return value;
    return std::nullopt;
}

// Options is left out of the dictionary when none are given, so such an event is sent without the
// key instead of with an empty value under it.
ns::Value builtinData(const std::string& text, const std::string& origin, ns::Value options = {}) {
    ns::Dictionary data{{"EventText", text}, {"Origin", origin}};
    if (!options.isEmpty()) data["Options"] = std::move(options);
    return ns::Value(std::move(data));
}

// Both parts are plain values, not text and number, so the tests can also pass kinds that the
// service must ignore. An omitted interval leaves its key out altogether.
ns::Value limit(ns::Value identifier, ns::Value interval = {}) {
    ns::Dictionary options{{"Identifier", std::move(identifier)}};
    if (!interval.isEmpty()) options["MinReportingInterval"] = std::move(interval);
    return ns::Value(std::move(options));
}

// Each submission uses a new service object, but all of them share one report table and one
// recorder. That is what lets a rate limit last from one call to the next.
class EngineTelemetry : public ::testing::Test {
protected:
    Submitted Submit(const std::optional<std::string>& key, const std::string& name, const ns::Value& data) {
        Submitted submitted;
        // The service is a temporary and the block writes into a local, so the reply has to run
        // before this statement ends.
        EngineSDKV1_2(reports_, telemetry_.Manager())
            .SubmitAppInsightsEvent(key, name, data, [&](ns::Value v, ns::ErrorPtr e) {
                ++submitted.calls;
                submitted.value = std::move(v);
                submitted.error = std::move(e);
            });
        return submitted;
    }
    // The load and the store are separate steps, which is enough because only the test body moves
    // the clock.
    void Advance(double seconds) { seconds_ = seconds_.load() + seconds; }

    // The clock starts at 2023-11-14 22:13:20 UTC, the time the rate limit test looks for in the
    // log. It is declared before the table whose clock function reads it.
    std::atomic<double> seconds_{1700000000.0};
    std::shared_ptr<BuiltinEventReports> reports_ = std::make_shared<BuiltinEventReports>(
        [this] { return ns::Date::dateWithTimeIntervalSince1970(seconds_.load()); });
    bxtest::TelemetryRecorder telemetry_;
};

// What each submission adds to the telemetry queue, or the error it answers with nothing added.
TEST_F(EngineTelemetry, EachSubmissionBecomesItsEventOrItsError) {
    const auto agentDefault = CAppInsightsEvent::GetAgentAppInsightsConnectionString();
    struct Case {
        const char* name;
        std::optional<std::string> key;
        std::string eventName;
        ns::Value data;
        // The event stored, when one is.
        std::optional<std::string> storedName;
        // These are the properties that must lead the event's list, in this order. More may follow
        // them without failing the case.
        std::vector<std::pair<std::string, std::string>> properties;
        // Left empty when the case does not check where the event is sent.
        std::optional<CAppInsightsEvent::ConnectionString> connection;
        // Or the error: domain "com.brellix.agent", its code and description.
        std::optional<std::pair<int64_t, std::string>> error;
    };
    const std::string marker = enginesdk::defaultKeyMarker();
    // The key decides how a name is read. Under the default marker a built-in name becomes a
    // "diag::" event, with Origin and EventText renamed and origin first. Under an engine's own
    // key the same name is custom, so its data passes unchanged and a missing Origin is no error.
    // A bare key goes with the direct report address, while a connection string supplies its own
    // endpoint, extended by "v2/track". Every custom property must be text, and a missing key
    // fails for built-in and custom names alike.
    const std::vector<Case> cases{
        {"built-in info success",
         marker,
         kInfo,
         builtinData("unlocked again", "Keyhold::Unlock"),
         "diag::info::success",
         {{"diag origin", "Keyhold::Unlock"}, {"diag message", "unlocked again"}},
         agentDefault,
         std::nullopt},
        {"built-in critical state",
         marker,
         kCritical,
         builtinData("cannot unlock", "Keyhold::Unlock"),
         "diag::error::critical",
         {{"diag origin", "Keyhold::Unlock"}, {"diag message", "cannot unlock"}},
         agentDefault,
         std::nullopt},
        {"a built-in name under another key is custom",
         kEngineKey,
         kInfo,
         ns::Value(ns::Dictionary{{"EventText", "x"}}),
         kInfo,
         {{"EventText", "x"}},
         CAppInsightsEvent::ConnectionString{CAppInsightsEvent::DirectReportUri(), kEngineKey},
         std::nullopt},
        {"diagnostics spelled right is custom under the default key",
         marker,
         "builtin:diagnostics:InfoSuccess",
         ns::Value(ns::Dictionary{{"Origin", "o"}}),
         "builtin:diagnostics:InfoSuccess",
         {{"Origin", "o"}},
         agentDefault,
         std::nullopt},
        {"a connection string",
         "InstrumentationKey=" + kEngineKey + ";IngestionEndpoint=https://ingest.example.test/",
         "Engine Started",
         ns::Value(ns::Dictionary{{"phase", "1"}, {"zone", "b"}}),
         "Engine Started",
         {{"phase", "1"}, {"zone", "b"}},
         CAppInsightsEvent::ConnectionString{"https://ingest.example.test/v2/track", kEngineKey},
         std::nullopt},
        {"custom without data", kEngineKey, "Bare", ns::Value(), "Bare", {}, std::nullopt, std::nullopt},
        {"another built-in name",
         marker,
         "builtin:diagostics:Warning",
         builtinData("t", "o"),
         std::nullopt,
         {},
         std::nullopt,
         std::pair{kInvalidArgument,
                   "'Invalid builtin diagnostics event type builtin:diagostics:Warning': parameter name: 'eventType'"}},
        {"no origin",
         marker,
         kCritical,
         ns::Value(ns::Dictionary{{"EventText", "t"}}),
         std::nullopt,
         {},
         std::nullopt,
         std::pair{kInvalidArgument, "'Origin missing': parameter name: 'eventData'"}},
        {"a text that is no text",
         marker,
         kInfo,
         ns::Value(ns::Dictionary{{"EventText", 5}, {"Origin", "o"}}),
         std::nullopt,
         {},
         std::nullopt,
         std::pair{kInvalidArgument, "'EventText is not a string': parameter name: 'eventData'"}},
        {"a custom property that is no text",
         kEngineKey,
         "Engine Started",
         ns::Value(ns::Dictionary{{"count", 3}}),
         std::nullopt,
         {},
         std::nullopt,
         std::pair{kInvalidArgument, "'count is not a string': parameter name: 'eventData'"}},
        {"a connection string without an endpoint",
         "InstrumentationKey=" + kEngineKey + ";Region=north",
         "E",
         ns::Value(ns::Dictionary{}),
         std::nullopt,
         {},
         std::nullopt,
         std::pair{kInvalidArgument,
                   "'Missing 'IngestionEndpoint' in connection string': parameter name: "
                   "'instrumentationKeyOrConnectionString'"}},
        {"no key",
         std::nullopt,
         kCritical,
         builtinData("t", "o"),
         std::nullopt,
         {},
         std::nullopt,
         std::pair{int64_t{-50}, "missing instrumentation key"}},
        {"no key for a custom name",
         std::nullopt,
         "Engine Started",
         ns::Value(ns::Dictionary{}),
         std::nullopt,
         {},
         std::nullopt,
         std::pair{int64_t{-50}, "missing instrumentation key"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one event or none, so whatever the previous case queued must
        // be gone before this one submits.
        telemetry_.Read(true);
        const Submitted submitted = Submit(c.key, c.eventName, c.data);
        EXPECT_EQ(submitted.calls, 1);
        EXPECT_TRUE(submitted.value.isEmpty());
        const auto events = telemetry_.Events();
        if (c.error) {
            ASSERT_TRUE(submitted.error);
            EXPECT_EQ(submitted.error->domain(), "com.brellix.agent");
            EXPECT_EQ(submitted.error->code(), c.error->first);
            EXPECT_EQ(submitted.error->localizedDescription(), c.error->second);
            // A rejected submission must leave nothing behind in the queue, not even a partial
            // event.
            EXPECT_TRUE(events.empty());
            continue;
        }
        // The streamed text is evaluated only when the check fails, and then the error is not
        // null.
        EXPECT_FALSE(submitted.error) << submitted.error->description();
        ASSERT_EQ(events.size(), 1u);
        // Cases without an error all name a stored event, so the optional can be dereferenced
        // here.
        EXPECT_EQ(events[0].GetName(), *c.storedName);
        for (const auto& [key, value] : c.properties) EXPECT_EQ(propertyOf(events[0], key), value) << key;
        if (c.connection) {
            EXPECT_EQ(events[0].GetConnection(), *c.connection);
        }
        // The event's own properties come first, in the order the data holds them.
        for (size_t i = 0; i < c.properties.size() && i < events[0].GetProperties().size(); ++i)
            EXPECT_EQ(events[0].GetProperties()[i].first, c.properties[i].first);
    }
}

// The rate limit per identifier, step by step on the test clock: each step says whether its event is stored.
TEST_F(EngineTelemetry, BuiltinEventsAreRateLimitedPerIdentifier) {
    bxtest::TraceLines lines;
    struct Step {
        const char* name;
        // Counted from the previous step, not from the start, so inserting or removing a step
        // shifts the time of those after it.
        double advance;  // seconds before the step
        std::string eventName;
        ns::Value data;
        // False covers both an event that is held back and one that is rejected. The log counts
        // after the loop tell which of them were held.
        bool stored;
    };
    const ns::Value hourly = limit("X", 3600);
    // X is stored at 0 s and held at 1800 and 1801. It is stored again at 3600, because a gap
    // equal to the interval is enough and held events do not restart it. Y is stored at 3601 and
    // 3611 without an interval, yet both times are recorded, so asking for 60 s at 3621 holds it.
    // Z starts at 3621, is held at 3651 and passes at 3682, 61 s later. An interval of the wrong
    // kind, or an identifier that is no text, switches the limit off for that event.
    const std::vector<Step> steps{
        {"first of X", 0, kCritical, builtinData("a", "o", hourly), true},
        {"X within the hour", 1800, kCritical, builtinData("b", "o", hourly), false},
        {"X under another name, same identifier", 1, kInfo, builtinData("c", "o", hourly), false},
        {"X exactly an hour after", 1799, kCritical, builtinData("d", "o", hourly), true},
        {"X a second later", 1, kCritical, builtinData("e", "o", hourly), false},
        {"Y without an interval", 0, kCritical, builtinData("f", "o", limit("Y")), true},
        {"Y again without an interval", 10, kCritical, builtinData("g", "o", limit("Y")), true},
        {"Y with an interval, measured from the last", 10, kCritical, builtinData("h", "o", limit("Y", 60)), false},
        {"Z every 60 as text", 0, kInfo, builtinData("i", "o", limit("Z", "60")), true},
        {"Z 30 s later", 30, kInfo, builtinData("j", "o", limit("Z", "60")), false},
        {"Z 31 s after that", 31, kInfo, builtinData("k", "o", limit("Z", " 60 ")), true},
        {"an array interval is ignored", 0, kCritical, builtinData("l", "o", limit("X", ns::Value(ns::Array{}))), true},
        {"a text that is no number is ignored", 0, kCritical, builtinData("m", "o", limit("X", "soon")), true},
        {"an identifier that is no text", 0, kCritical, builtinData("n", "o", limit(7, 3600)), true},
        {"the same again", 0, kCritical, builtinData("p", "o", limit(7, 3600)), true},
        {"options that are no dictionary", 0, kCritical, builtinData("q", "o", ns::Value("X")), true},
        {"a failed event of W", 0, kCritical,
         ns::Value(ns::Dictionary{{"EventText", "r"}, {"Options", limit("W", 3600)}}), false},
        {"W is not recorded by the failure", 1, kCritical, builtinData("s", "o", limit("W", 3600)), true},
    };
    // The queue is not emptied between steps, so its size is compared with a running total. A held
    // or rejected event must leave it unchanged.
    size_t stored = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        Advance(step.advance);
        const Submitted submitted = Submit(enginesdk::defaultKeyMarker(), step.eventName, step.data);
        // A held-back event is still answered once, so an engine never waits for a reply that does
        // not come.
        EXPECT_EQ(submitted.calls, 1);
        if (step.stored) ++stored;
        EXPECT_EQ(telemetry_.Events().size(), stored);
    }
    // A held-back event answers without an error and says why at debug level.
    const std::string held = " last reported was within reporting interval on ";
    // The time in the line is that of the last stored report, not of the attempt. "b" and "c" both
    // point to the start, under their two names, and "e" points to one hour later. Y and Z are
    // held with other times, 23:13:31 and 23:13:41, so they do not add to these counts.
    EXPECT_EQ(lines.CountContaining("Not reporting event " + kCritical + ":" + held + "2023-11-14 22:13:20 +0000"), 1u);
    EXPECT_EQ(lines.CountContaining("Not reporting event " + kInfo + ":" + held + "2023-11-14 22:13:20 +0000"), 1u);
    EXPECT_EQ(lines.CountContaining("Not reporting event " + kCritical + ":" + held + "2023-11-14 23:13:20 +0000"), 1u);
    EXPECT_EQ(lines.CountContaining("invalid options param type for MinReportingInterval: NSArray"), 1u);
    // Only "soon" is counted. The texts "60" and " 60 " are read as numbers, spaces included, and
    // leave no such line.
    EXPECT_EQ(lines.CountContaining("invalid options param type for MinReportingInterval: NSString"), 1u);
    // One line for each of the two events whose identifier is the number 7.
    EXPECT_EQ(lines.CountContaining("invalid options param type for Identifier: NSNumber"), 2u);
}

// The table keeps the 4,096 most recently reported identifiers; a report refreshes an identifier's place.
TEST_F(EngineTelemetry, TheLastReportTableDropsTheLeastRecentlyReportedIdentifier) {
    // Fills the table exactly, with id-0 the oldest. The clock stands still during this test, so
    // each interval given below is far from over.
    for (size_t i = 0; i < BuiltinEventReports::kCapacity; ++i) reports_->record(ns::Value("id-" + std::to_string(i)));
    EXPECT_EQ(reports_->size(), 4096u);
    // Recording id-0 again adds no entry but makes it the newest, leaving id-1 the oldest. The
    // next record needs room and therefore drops id-1.
    reports_->record(ns::Value("id-0"));
    reports_->record(ns::Value("newest"));
    EXPECT_EQ(reports_->size(), 4096u);
    EXPECT_TRUE(reports_->lastReport("id-0"));
    EXPECT_FALSE(reports_->lastReport("id-1"));
    // Looking up id-2 must not refresh its place. It stays the oldest and is the one dropped when
    // id-1 is recorded again below. If a lookup counted as use, id-3 would go instead and its
    // submission would be stored.
    EXPECT_TRUE(reports_->lastReport("id-2"));

    // Through the call: the dropped identifier reports again at once, the kept one does not.
    const auto once = [&](const std::string& identifier) {
        // Clears earlier events so that the returned size is 1 or 0 for this submission alone.
        telemetry_.Read(true);
        Submit(enginesdk::defaultKeyMarker(), kCritical, builtinData("t", "o", limit(identifier, 3600)));
        return telemetry_.Events().size();
    };
    EXPECT_EQ(once("id-1"), 1u);
    // Its report from the filling loop is still in the table and no time has passed, so the limit
    // of 3600 seconds holds it back.
    EXPECT_EQ(once("id-3"), 0u);
    EXPECT_EQ(reports_->size(), 4096u);
    // A text identifier and another kind with the same description never meet.
    reports_->record(ns::Value(int64_t{12}));
    // The number 12 was recorded just above, but looking up the text "12" must find nothing, or
    // one engine's number could hold back another's text.
    EXPECT_FALSE(reports_->lastReport("12"));
}

// Version 1.2 of the daemon object over a connection: a built-in event arrives as the secure store service
// sends it, and a nil key crosses as nil and is answered, not dropped.
TEST(EngineTelemetryOverXPC, ABuiltinEventAndANilKeyCrossTheConnection) {
    enginesdktest::EngineSDKTestDaemon daemon;
    ns::ErrorPtr connectionError;
    auto proxy = daemon.proxy<EngineSDKProtocolv1_2>("EngineSDKV1_2", &connectionError);
    Submitted sent;
    // Serves both calls below. The count adds up over them, hence 1 and then 2, while the value
    // and error are those of the latest reply.
    const auto record = [&](ns::Value v, ns::ErrorPtr e) {
        ++sent.calls;
        sent.value = std::move(v);
        sent.error = std::move(e);
    };
    // The interval is a whole day, but nothing has been reported under this identifier yet, so the
    // first event goes through.
    proxy->SubmitAppInsightsEvent(enginesdk::defaultKeyMarker(), kCritical,
                                  builtinData("Failed to unlock private keychain", "Keyhold::UnlockKeychain",
                                              limit("Keyhold::UnlockKeychain::Critical", 86400)),
                                  record);
    ASSERT_EQ(sent.calls, 1) << (connectionError ? connectionError->description() : "");
    EXPECT_FALSE(sent.error);
    const auto events = daemon.telemetry().Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].GetName(), "diag::error::critical");
    EXPECT_EQ(propertyOf(events[0], "diag origin"), "Keyhold::UnlockKeychain");

    proxy->SubmitAppInsightsEvent(std::nullopt, kCritical, builtinData("t", "o"), record);
    ASSERT_EQ(sent.calls, 2);
    ASSERT_TRUE(sent.error);
    EXPECT_EQ(sent.error->code(), -50);
    EXPECT_EQ(sent.error->localizedDescription(), "missing instrumentation key");
    // Still the one event from the first call: the submission without a key added nothing.
    EXPECT_EQ(daemon.telemetry().Events().size(), 1u);
    // The missing key is reported in the reply and leaves the connection itself without an error.
    EXPECT_FALSE(connectionError);
}

}  // namespace
