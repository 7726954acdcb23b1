// The telemetry event and how the data manager hands it on.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "tests/support/TelemetryRecorder.h"

namespace ak::diagnostics {
namespace {

using Properties = CAppInsightsEvent::Properties;

TEST(AppInsightsEvent, ConstructorsAndPropertiesKeepTheirOrder) {
    CAppInsightsEvent bare("Agent Started");
    EXPECT_EQ(bare.GetName(), "Agent Started");
    EXPECT_TRUE(bare.GetProperties().empty());
    EXPECT_FALSE(bare.GetTime());

    CAppInsightsEvent one("qvagentupdater recertify", "statechange", "NewAgentCertificateRequest");
    EXPECT_EQ(one.GetProperties(), (Properties{{"statechange", "NewAgentCertificateRequest"}}));

    CAppInsightsEvent many(Properties{{"b", "1"}, {"a", "2"}}, "diag::error");
    many.AddProperty("count", std::numeric_limits<uint64_t>::max());
    many.AddProperty("b", "again");
    EXPECT_EQ(many.GetName(), "diag::error");
    EXPECT_EQ(many.GetProperties(),
              (Properties{{"b", "1"}, {"a", "2"}, {"count", "18446744073709551615"}, {"b", "again"}}));
}

TEST(AppInsightsEvent, TimePropertyIsRoundTripTextWithOrWithoutZone) {
    const auto utc = pk::CUtcDateTime::FromRoundTripString("2024-01-10T12:00:00.1234567Z");
    EXPECT_EQ(CAppInsightsEvent("qvagentd rebooted", "lastboottrigger", utc).GetProperties(),
              (Properties{{"lastboottrigger", "2024-01-10T12:00:00.1234567Z"}}));
    const auto local = pk::CUtcDateTime::FromRoundTripString("2024-01-10T13:00:00");
    EXPECT_EQ(CAppInsightsEvent("e", "at", local).GetProperties(), (Properties{{"at", "2024-01-10T13:00:00.0000000"}}));
}

TEST(TelemetryDataManager, StampsTheTimeWhenUnsetAndKeepsAGivenOne) {
    bxtest::TelemetryRecorder recorder;
    const auto before = pk::CUtcDateTime::Now();
    CTelemetryDataManager::AddEvent(CAppInsightsEvent("first"));
    const auto after = pk::CUtcDateTime::Now();
    CAppInsightsEvent dated("second");
    dated.SetTime(pk::CUtcDateTime::FromRoundTripString("2020-02-02T02:02:02Z"));
    CTelemetryDataManager::AddEvent(dated);
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].GetName(), "first");
    ASSERT_TRUE(events[0].GetTime());
    EXPECT_LE(before, *events[0].GetTime());
    EXPECT_LE(*events[0].GetTime(), after);
    EXPECT_EQ(events[1].GetTime()->ToDotNetRoundTripString(), "2020-02-02T02:02:02.0000000Z");
}

class ThrowingStore final : public ITelemetryEventStore {
public:
    void Append(const CAppInsightsEvent&) override { throw std::runtime_error("disk full"); }
};

TEST(TelemetryDataManager, FailuresOfTheStoreAndAMissingStoreAreNotThrown) {
    ThrowingStore throwing;
    ITelemetryEventStore* previous = CTelemetryDataManager::SetEventStore(&throwing);
    EXPECT_NO_THROW(CTelemetryDataManager::AddEvent(CAppInsightsEvent("lost")));
    CTelemetryDataManager::SetEventStore(nullptr);
    EXPECT_NO_THROW(CTelemetryDataManager::AddEvent(CAppInsightsEvent("nowhere")));
    EXPECT_EQ(CTelemetryDataManager::SetEventStore(previous), nullptr);
    {
        bxtest::TelemetryRecorder outer;
        {
            bxtest::TelemetryRecorder inner;
            CTelemetryDataManager::AddEvent(CAppInsightsEvent("inner"));
            EXPECT_EQ(inner.Events().size(), 1u);
        }
        CTelemetryDataManager::AddEvent(CAppInsightsEvent("outer"));
        EXPECT_EQ(outer.Events().size(), 1u);
    }
}

}  // namespace
}  // namespace ak::diagnostics
