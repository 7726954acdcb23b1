// Telemetry events of engines: what the C form sends (against a recording double of version 1.2) and where
// the event lands (the engine SDK test daemon's telemetry store).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "bxEngineSDK/AppInsights.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "bxEngineSDK/tests/RegistrationSupport.h"
#include "bxEngineSDK/tests/SdkTestSupport.h"
#include "tests/support/EngineSDKTestDaemon.h"

namespace {

using sdktest::cText;

struct Recorded {
    std::shared_ptr<sdktest::RecordingTelemetry> telemetry = std::make_shared<sdktest::RecordingTelemetry>();
    sdktest::Served<EngineSDKProtocolv1_2> served{telemetry, EngineSDKProtocolv1_2Interface()};
    sdktest::PublishedServices services{{{"EngineSDKProtocolv1_2", served.delegate()}}};
};

}  // namespace

TEST(AppInsights, TheDefaultKeyMarkerIsTheDaemons) {
    EXPECT_EQ(std::string(QV_DEFAULT_INSTRUMENTATION_KEY), enginesdk::defaultKeyMarker());
}

// Pairs with a NULL part are skipped (the key looked at first); a later pair of the same key wins; no pairs
// is an event without properties; a NULL key or name sends nothing.
TEST(AppInsights, ThePairsBecomeTheEventsPropertiesAndNullsAreRefusedOrSkipped) {
    Recorded recorded;
    char a[] = "a", one[] = "1", two[] = "2", b[] = "b";
    struct Case {
        const char* name;
        std::vector<QVKeyValuePair> pairs;
        ns::Dictionary expected;
    };
    const std::vector<Case> cases{
        {"second value NULL", {{a, one}, {b, nullptr}}, {{"a", "1"}}},
        {"first key NULL", {{nullptr, one}, {b, two}}, {{"b", "2"}}},
        {"same key twice", {{a, one}, {a, two}}, {{"a", "2"}}},
        {"no pairs", {}, {}},
    };
    const std::string nullValue = "invalid key-value pair #1: value is NULL";
    const bxtest::StoreMark mark;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<QVKeyValuePair> pairs = c.pairs;
        const QVKeyValuePairArray properties{pairs.size(), pairs.empty() ? nullptr : pairs.data()};
        const size_t before = recorded.telemetry->events().size();
        EXPECT_EQ(SubmitAppInsightsEvent(cText(QV_DEFAULT_INSTRUMENTATION_KEY), cText("Sample Event"), properties), 0u);
        const auto events = recorded.telemetry->events();
        ASSERT_EQ(events.size(), before + 1);
        EXPECT_EQ(events.back().key, QV_DEFAULT_INSTRUMENTATION_KEY);
        EXPECT_EQ(events.back().name, "Sample Event");
        EXPECT_EQ(events.back().data, ns::Value(c.expected));
    }
    // Only the first case had a NULL value as its second pair.
    EXPECT_TRUE(sdktest::eventually([&] { return sdktest::ownLogLines(nullValue, mark) == 1; }));
    const size_t sent = recorded.telemetry->events().size();
    const QVKeyValuePairArray none{0, nullptr};
    EXPECT_EQ(SubmitAppInsightsEvent(cText(QV_DEFAULT_INSTRUMENTATION_KEY), nullptr, none), 87u);
    EXPECT_EQ(SubmitAppInsightsEvent(nullptr, cText("Sample Event"), none), 87u);
    EXPECT_EQ(recorded.telemetry->events().size(), sent);
}

// The event is stored with the agent's telemetry; with the daemon stopped the connection's error is the answer.
TEST(AppInsights, TheEventLandsInTheDaemonsTelemetryOrTheConnectionsErrorComesBack) {
    {
        enginesdktest::EngineSDKTestDaemon daemon;
        sdktest::PublishedServices services({{"EngineSDKProtocolv1_2", daemon.delegate("EngineSDKV1_2")}});
        char key[] = "step", value[] = "one";
        QVKeyValuePair pair{key, value};
        EXPECT_EQ(
            SubmitAppInsightsEvent(cText(QV_DEFAULT_INSTRUMENTATION_KEY), cText("Sample Engine Event"), {1, &pair}),
            0u);
        const auto events = daemon.telemetry().Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].GetName(), "Sample Engine Event");
        bool found = false;
        for (const auto& [name, text] : events[0].GetProperties()) found = found || (name == "step" && text == "one");
        EXPECT_TRUE(found);
    }
    sdktest::PublishedServices stopped({});
    const ns::ErrorPtr error =
        bxEngineSDK::submitAppInsightsEvent(QV_DEFAULT_INSTRUMENTATION_KEY, "Sample Event", ns::Dictionary{});
    ASSERT_TRUE(error);
    EXPECT_EQ(SubmitAppInsightsEvent(cText(QV_DEFAULT_INSTRUMENTATION_KEY), cText("Sample Event"), {0, nullptr}),
              uint32_t(int64_t(error->code())));
    EXPECT_NE(uint32_t(int64_t(error->code())), 0u);
}
