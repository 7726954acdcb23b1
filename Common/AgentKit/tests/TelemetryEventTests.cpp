// The telemetry event: its properties, its two JSON forms and its connection.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/tests/TelemetryTestSupport.h"
#include "Common/PlatformKit/build/BuildInfo.h"
#include "Common/PlatformKit/core/Exception.h"

namespace ak::diagnostics {
namespace {

using Properties = CAppInsightsEvent::Properties;

class AppInsightsEvent : public testing::TelemetryTest {
protected:
    static Properties AgentInfo() {
        return {{"agent id", testing::kAgentId},
                {"console id", ""},
                {"platform version", "5.2.1"},
                {"sdk version", pk::build::GetVersionString()},
                {"api version", pk::build::GetAfApiVersionString()},
                {"brand", "Brellix Agent"}};
    }
    static Properties With(Properties own) {
        for (auto& pair : AgentInfo()) own.push_back(pair);
        return own;
    }
};

TEST_F(AppInsightsEvent, EveryConstructorEndsWithTheAgentInformation) {
    const auto connection = CAppInsightsEvent::GetAgentAppInsightsConnectionString();
    EXPECT_EQ(CAppInsightsEvent("Agent Started").GetProperties(), AgentInfo());
    EXPECT_EQ(CAppInsightsEvent(Properties{{"b", "1"}, {"a", "2"}}, "n").GetProperties(),
              With({{"b", "1"}, {"a", "2"}}));
    const auto utc = pk::CUtcDateTime::FromRoundTripString("2024-01-10T12:00:00.1234567Z");
    const CAppInsightsEvent pairs("qvagentd rebooted", "lastboottrigger", utc, "count", "3");
    EXPECT_EQ(pairs.GetProperties(), With({{"lastboottrigger", "2024-01-10T12:00:00.1234567Z"}, {"count", "3"}}));
    EXPECT_EQ(pairs.GetConnection(), connection);
    EXPECT_FALSE(pairs.GetTime());

    const CAppInsightsEvent keyed(Properties{}, "n", "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(keyed.GetConnection().instrumentationKey, "11111111-2222-3333-4444-555555555555");
    EXPECT_EQ(keyed.GetConnection().ingestionUri, CAppInsightsEvent::DirectReportUri());
    EXPECT_THROW(CAppInsightsEvent(Properties{}, "n", "InstrumentationKey=k;x=y"), pk::CArgumentException);

    const CAppInsightsEvent::ConnectionString own{"https://in.example.com/v2/track", "k"};
    EXPECT_EQ(CAppInsightsEvent("n", Properties{{"p", "v"}}, own).GetConnection(), own);

    EXPECT_EQ(connection.instrumentationKey.size(), 36u);
    EXPECT_TRUE(connection.ingestionUri.starts_with("https://"));
    EXPECT_TRUE(connection.ingestionUri.ends_with("/v2/track"));
    EXPECT_TRUE(CAppInsightsEvent::DirectReportUri().starts_with("https://"));
    EXPECT_TRUE(CAppInsightsEvent::DirectReportUri().ends_with("/v2/track"));
}

TEST_F(AppInsightsEvent, AddPropertyReplacesEveryPairOfItsKeyAtTheEnd) {
    CAppInsightsEvent event(Properties{{"b", "1"}, {"a", "2"}, {"b", "3"}}, "diag::error");
    event.AddProperty("b", "again");
    event.AddProperty("count", 4294967295u);
    event.AddProperty("text", "literal");
    Properties expected = With({{"a", "2"}});
    expected.insert(expected.end(), {{"b", "again"}, {"count", "4294967295"}, {"text", "literal"}});
    EXPECT_EQ(event.GetProperties(), expected);
}

TEST_F(AppInsightsEvent, TheStoredFormReadsBackTheSameEvent) {
    CAppInsightsEvent event("diag::error", Properties{{"k", "v"}, {"k", "w"}},
                            {"https://in.example.com/v2/track", "ik"});
    event.SetTime(pk::CUtcDateTime::FromRoundTripString("2024-03-05T14:07:09.1234567Z"));
    const pk::CJsonObject stored = event.ToJson();
    EXPECT_EQ(stored.at("Destination").as_string(), "AppInsights");
    EXPECT_EQ(stored.at("time").as_string(), "2024-03-05T14:07:09.1234567Z");
    EXPECT_EQ(stored.at("Key Values").as_array().at(1).as_object().at("Value").as_string(), "w");

    const CAppInsightsEvent back(pk::CJsonObject(stored.Serialize()));
    EXPECT_EQ(back.GetName(), event.GetName());
    EXPECT_EQ(back.GetConnection(), event.GetConnection());
    EXPECT_EQ(back.GetProperties(), event.GetProperties());  // the agent information is not added twice
    EXPECT_EQ(back.GetTime()->ToDotNetRoundTripString(), "2024-03-05T14:07:09.1234567Z");

    event.SetTime(pk::CUtcDateTime::FromRoundTripString("2024-03-05T14:07:09"));
    EXPECT_EQ(event.ToJson().at("time").as_string(), "2024-03-05T14:07:09.0000000");
}

TEST_F(AppInsightsEvent, StoredFormsOfOtherKindsOrWithoutAnEndpoint) {
    const CAppInsightsEvent other(pk::CJsonObject(R"({"Destination":"Console","name":"x"})"));
    EXPECT_EQ(other.GetName(), "");
    EXPECT_TRUE(other.GetProperties().empty());

    const CAppInsightsEvent direct(pk::CJsonObject(
        R"({"Destination":"AppInsights","iKey":"k","time":"2024-01-01T00:00:00Z","name":"n","Key Values":[]})"));
    EXPECT_EQ(direct.GetConnection().ingestionUri, CAppInsightsEvent::DirectReportUri());
    EXPECT_EQ(direct.GetName(), "n");

    const char* bad[] = {
        R"({"iKey":"k"})",
        R"({"Destination":"AppInsights","time":"2024-01-01T00:00:00Z","name":"n","Key Values":[]})",
        R"({"Destination":"AppInsights","iKey":"k","time":"yesterday","name":"n","Key Values":[]})",
        R"({"Destination":"AppInsights","iKey":"k","time":"2024-01-01T00:00:00Z","name":7,"Key Values":[]})",
        R"({"Destination":"AppInsights","iKey":"k","time":"2024-01-01T00:00:00Z","name":"n","Key Values":[{"Key":"a"}]})",
        R"({"Destination":"AppInsights","iKey":"k","time":"2024-01-01T00:00:00Z","name":"n","Key Values":{}})",
    };
    for (const char* text : bad) EXPECT_THROW(CAppInsightsEvent{pk::CJsonObject(text)}, pk::CException) << text;
}

TEST_F(AppInsightsEvent, TheTrackForm) {
    CAppInsightsEvent event(Properties{{"k", "1"}, {"k", "2"}}, "diag::info::success");
    event.SetTime(pk::CUtcDateTime::FromRoundTripString("2024-03-05T14:07:09.5Z"));
    const pk::CJsonObject track = event.ToAppInsightsJson();
    EXPECT_EQ(track.at("name").as_string(), "Event");
    EXPECT_EQ(track.at("iKey").as_string(), event.GetConnection().instrumentationKey);
    EXPECT_EQ(track.at("time").as_string(), "2024-03-05T14:07:09.5000000Z");
    const pk::CJsonValue tags = track.at("tags");
    EXPECT_EQ(tags.at("ai.operation.name").as_string(), "diag::info::success");
    EXPECT_EQ(tags.at("ai.device.os").as_string(), "Mac");
    EXPECT_EQ(tags.at("ai.device.model").as_string(), "Mac");
    EXPECT_TRUE(tags.at("ai.device.osVersion").as_string().starts_with("macOS "));
    const pk::CJsonValue data = track.at("data");
    EXPECT_EQ(data.at("baseType").as_string(), "EventData");
    const pk::CJsonValue base = data.at("baseData");
    EXPECT_EQ(base.at("name").as_string(), "diag::info::success");
    EXPECT_EQ(base.at("ver").type(), pk::CJsonValue::ValueType::String);
    EXPECT_EQ(base.at("ver").as_string(), "2");
    EXPECT_EQ(base.at("properties").at("k").as_string(), "2");
    EXPECT_EQ(base.at("properties").at("agent id").as_string(), testing::kAgentId);

    const pk::CJsonValue body = CAppInsightsEventCollection::ToAppInsightsJson({event, event});
    ASSERT_EQ(body.type(), pk::CJsonValue::ValueType::Array);
    EXPECT_EQ(body.as_array().Size(), 2u);
    EXPECT_EQ(CAppInsightsEventCollection::ToAppInsightsJson({}).as_array().Serialize(), "[]");
}

TEST(AppInsightsConnectionString, ParsesKeysAndConnectionStrings) {
    struct Case {
        const char* text;
        const char* uri;  // null: DirectReportUri
        const char* key;
    };
    const Case cases[] = {
        {"abc", nullptr, "abc"},
        {"", nullptr, ""},
        {"InstrumentationKey=k", nullptr, "InstrumentationKey=k"},
        {"InstrumentationKey=k;IngestionEndpoint=https://in.example.com/other/path", "https://in.example.com/v2/track",
         "k"},
        {"IngestionEndpoint=https://a.example.com/;InstrumentationKey=k1;InstrumentationKey=k2;Other=x;",
         "https://a.example.com/v2/track", "k2"},
        {"InstrumentationKey=k;IngestionEndpoint=https://a.example.com/;IngestionEndpoint=https://b.example.com/x=y",
         "https://a.example.com/v2/track", "k"},
    };
    for (const Case& c : cases) {
        const auto parsed = CAppInsightsEvent::ParseInstrumentationKeyOrConnectionString(c.text);
        EXPECT_EQ(parsed.ingestionUri, c.uri ? c.uri : CAppInsightsEvent::DirectReportUri()) << c.text;
        EXPECT_EQ(parsed.instrumentationKey, c.key) << c.text;
    }

    const std::pair<const char*, const char*> failures[] = {
        {"InstrumentationKey=k;Unrelated=1", "Missing 'IngestionEndpoint' in connection string"},
        {"IngestionEndpoint=https://a.example.com/;x", "Missing 'InstrumentationKey' in connection string"},
        {";", "Missing 'InstrumentationKey' in connection string"},
    };
    for (const auto& [text, message] : failures) {
        try {
            CAppInsightsEvent::ParseInstrumentationKeyOrConnectionString(text);
            ADD_FAILURE() << text;
        } catch (const pk::CArgumentException& e) {
            EXPECT_NE(e.GetErrorMessage().find(message), std::string::npos) << e.GetErrorMessage();
            EXPECT_NE(e.GetErrorMessage().find("instrumentationKeyOrConnectionString"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace ak::diagnostics
