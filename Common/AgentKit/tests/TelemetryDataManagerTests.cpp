// The data manager over a private telemetry queue, and the diagnostic events it is given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/policy/MqttSettings.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/tests/TelemetryTestSupport.h"
#include "Common/PlatformKit/core/Convert.h"
#include "tests/support/TelemetryRecorder.h"

namespace ak::diagnostics {
namespace {

using Properties = CAppInsightsEvent::Properties;

// Sends events through a data manager into a queue backed by a file and reads them back, checking
// order, time stamps, the age limit and how damaged entries are handled. The fixture's base
// supplies the manager, its queue and the file path. Reading is destructive, so each test takes
// the result once and compares that copy. The later tests build diagnostic events with the free
// helper functions and capture them in a recorder, where only name, connection and the event's own
// properties matter.
class TelemetryDataManager : public testing::TelemetryTest {
protected:
    // Cuts the last six properties, which follow the event's own. It needs at least six to be
    // there: the size is unsigned, so with fewer the subtraction would wrap to a huge count.
    static Properties Own(const CAppInsightsEvent& event) {
        Properties own = event.GetProperties();
        own.resize(own.size() - 6);  // the agent information
        return own;
    }
    // Bypasses the queue and writes at the end of its file, leaving earlier entries alone. The
    // stream closes on return, so the text is out before the next step, and binary mode keeps the
    // line ending as given.
    void AppendLine(const std::string& line) {
        std::ofstream out(FilePath(), std::ios::app | std::ios::binary);
        out << line;
    }
    // Wraps text in the encoding of a queue line, so that a test entry can be well encoded and
    // still wrong inside.
    static std::string Base64(const std::string& text) {
        return pk::CConvert::ToBase64String(std::vector<uint8_t>(text.begin(), text.end()));
    }
};

TEST_F(TelemetryDataManager, StoresStampsAndReadsBackInOrderThenTheQueueIsEmpty) {
    // Lower bound for the stamp of the first event, which is added without a time. Together with
    // the current time after the read it brackets the value that was filled in.
    const auto before = pk::CUtcDateTime::Now();
    manager_.Add(CAppInsightsEvent("first", "k", "v"));
    CAppInsightsEvent dated("second");
    // An hour back is well within the age limit, yet far enough from now to show that a time
    // already set is kept and not replaced by the moment of adding.
    dated.SetTime(pk::CUtcDateTime::Now() - std::chrono::hours(1));
    const std::string datedText = dated.GetTime()->ToDotNetRoundTripString();
    manager_.Add(dated);

    const auto events = manager_.DestructiveRead();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].GetName(), "first");
    EXPECT_EQ(Own(events[0]), (Properties{{"k", "v"}}));
    ASSERT_TRUE(events[0].GetTime());
    EXPECT_TRUE(events[0].GetTime()->IsUtc());
    EXPECT_LE(before, *events[0].GetTime());
    EXPECT_LE(*events[0].GetTime(), pk::CUtcDateTime::Now());
    EXPECT_EQ(events[1].GetTime()->ToDotNetRoundTripString(), datedText);
    EXPECT_EQ(events[1].GetConnection(), CAppInsightsEvent::GetAgentAppInsightsConnectionString());

    // The read takes the file away with the entries, and a second read of the missing file gives
    // an empty result instead of an error.
    EXPECT_FALSE(std::filesystem::exists(FilePath()));
    EXPECT_TRUE(manager_.DestructiveRead().empty());
}

// A manager keeps to the queue it was built with: nothing process-wide joins two of them.
TEST_F(TelemetryDataManager, TwoManagersKeepToTheirOwnQueues) {
    // Declared before the queue that writes into it, so it is destroyed after that queue.
    bxtest::TempDir otherFolder{"telemetry-other"};
    TelemetryQueue otherQueue{(otherFolder.path() / "Telemetry.txt").string()};
    const CTelemetryDataManager other(otherQueue);
    manager_.Add(CAppInsightsEvent("mine"));
    other.Add(CAppInsightsEvent("theirs"));

    const auto mine = manager_.DestructiveRead();
    const auto theirs = other.DestructiveRead();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].GetName(), "mine");
    ASSERT_EQ(theirs.size(), 1u);
    EXPECT_EQ(theirs[0].GetName(), "theirs");
}

TEST_F(TelemetryDataManager, EventsOfMoreThanADayAgoAreDropped) {
    const auto now = pk::CUtcDateTime::Now();
    // The limit is tested from both sides. An age of exactly 24 hours is already too old, and the
    // entry one minute younger leaves the test time to run before it expires. The local-time rows
    // check that the age is taken from the instant and not from the clock digits, which would be
    // off by the zone's offset.
    const std::pair<pk::CUtcDateTime, bool> cases[] = {
        {now - std::chrono::hours(24), false},
        {now - std::chrono::hours(25), false},
        {(now - std::chrono::hours(24)).ToLocalTime(), false},
        {now - std::chrono::hours(24) + std::chrono::minutes(1), true},
        {(now - std::chrono::hours(23)).ToLocalTime(), true},
    };
    for (const auto& [time, kept] : cases) {
        // Each event is named after its own time, so the names that come back tell which rows
        // survived.
        CAppInsightsEvent event(time.ToDotNetRoundTripString());
        event.SetTime(time);
        manager_.Add(event);
    }
    std::vector<std::string> names;
    for (const auto& event : manager_.DestructiveRead()) names.push_back(event.GetName());
    std::vector<std::string> expected;
    // Built in table order, so the comparison also proves that dropping entries does not reorder
    // the rest.
    for (const auto& [time, kept] : cases)
        if (kept) expected.push_back(time.ToDotNetRoundTripString());
    EXPECT_EQ(names, expected);
}

TEST_F(TelemetryDataManager, ADamagedEntryCostsOnlyItself) {
    manager_.Add(CAppInsightsEvent("before"));
    // The queued entry has to reach the file before lines are appended by hand, or "before" might
    // not come first.
    queue_.flushWithTimeout(30);
    // Each of the four lines breaks at a different stage: valid Base64 around text that is no
    // JSON, text that is no Base64, an object without a key and name, and an object with an
    // unreadable time.
    AppendLine(Base64("not json") + "\n");
    AppendLine("%%% not base64 %%%\n");
    AppendLine(Base64(R"({"Destination":"AppInsights","time":"2024-01-01T00:00:00Z"})") + "\n");
    AppendLine(Base64(R"({"Destination":"AppInsights","iKey":"k","time":"bad","name":"n","Key Values":[]})") + "\n");
    manager_.Add(CAppInsightsEvent("after"));

    // The entries on both sides of the damage come back in order, and the file is removed even
    // though some of its lines could not be used.
    const auto events = manager_.DestructiveRead();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].GetName(), "before");
    EXPECT_EQ(events[1].GetName(), "after");
    EXPECT_FALSE(std::filesystem::exists(FilePath()));
}

// A backend where both writing and reading fail, so an error that the manager let through would
// reach the test.
class ThrowingQueue final : public pk::IDataCacheBackend {
public:
    void Write(const std::string&) override { throw std::runtime_error("disk full"); }
    std::vector<std::string> Read(bool) override { throw std::runtime_error("disk gone"); }
};

TEST_F(TelemetryDataManager, FailuresAreNotThrownAndARecorderTakesTheQueuesPlace) {
    ThrowingQueue throwing;
    // The event is lost and the caller hears nothing of it: adding telemetry must not break the
    // work that reports it.
    EXPECT_NO_THROW(CTelemetryDataManager(throwing).Add(CAppInsightsEvent("lost")));
    {
        bxtest::TelemetryRecorder recorder;
        recorder.Manager().Add(CAppInsightsEvent("recorded"));
        ASSERT_EQ(recorder.Events().size(), 1u);
        EXPECT_TRUE(recorder.Events()[0].GetTime());
    }
    // Neither the failed event nor the recorded one ended up in the fixture's own queue.
    EXPECT_TRUE(manager_.DestructiveRead().empty());
}

TEST_F(TelemetryDataManager, DiagnosticEventsNameTheirOriginFirst) {
    // One helper call with the event name and properties it must produce. The call is wrapped in a
    // function so that helpers with different parameters fit in one table.
    struct Case {
        std::function<void(const CTelemetryDataManager&)> add;
        const char* name;
        Properties own;
    };
    // The properties are compared in order, with the origin first although several helpers take
    // the message first. The framework upgrade failure is the easiest to mix up: its arguments are
    // the current version "1.0" and then the new "2.0", but the event lists version 2.0 before
    // currentversion 1.0.
    const Case cases[] = {
        {[](const CTelemetryDataManager& t) { AddCriticalStateEvent("crash", "engine x", t); },
         "diag::error::critical",
         {{"diag origin", "engine x"}, {"diag message", "crash"}}},
        {[](const CTelemetryDataManager& t) { AddInfoSuccessEvent("fine", "engine y", t); },
         "diag::info::success",
         {{"diag origin", "engine y"}, {"diag message", "fine"}}},
        {[](const CTelemetryDataManager& t) { AddCheckInFailureEvent("no route", t); },
         "diag::error",
         {{"diag origin", "checkin"}, {"diag message", "no route"}}},
        {[](const CTelemetryDataManager& t) { t.AddCheckInFailureEvent("again"); },
         "diag::error",
         {{"diag origin", "checkin"}, {"diag message", "again"}}},
        {[](const CTelemetryDataManager& t) { AddGenericUpdaterFailureEvent("m", t); },
         "diag::error",
         {{"diag origin", "updater"}, {"diag message", "m"}}},
        {[](const CTelemetryDataManager& t) { AddFrameworkUpgradeSuccessEvent("2.0", t); },
         "diag::info::success",
         {{"diag origin", "updater::framework::upgrade"}, {"version", "2.0"}}},
        {[](const CTelemetryDataManager& t) { AddFrameworkUpgradeFailureEvent("m", "1.0", "2.0", t); },
         "diag::error",
         {{"diag origin", "updater::framework::upgrade"},
          {"diag message", "m"},
          {"version", "2.0"},
          {"currentversion", "1.0"}}},
        {[](const CTelemetryDataManager& t) { AddPackageInstallSuccessEvent("p", "3", t); },
         "diag::info::success",
         {{"diag origin", "updater::package::install"}, {"package", "p"}, {"version", "3"}}},
        {[](const CTelemetryDataManager& t) { AddPackageInstallFailureEvent("m", "p", "3", t); },
         "diag::error",
         {{"diag origin", "updater::package::install"}, {"diag message", "m"}, {"package", "p"}, {"version", "3"}}},
        {[](const CTelemetryDataManager& t) { AddPackageUninstallSuccessEvent("p", "3", t); },
         "diag::info::success",
         {{"diag origin", "updater::package::uninstall"}, {"package", "p"}, {"version", "3"}}},
        {[](const CTelemetryDataManager& t) { AddPackageUninstallFailureEvent("m", "p", "3", t); },
         "diag::error",
         {{"diag origin", "updater::package::uninstall"}, {"diag message", "m"}, {"package", "p"}, {"version", "3"}}},
    };
    bxtest::TelemetryRecorder recorder;
    // One event per row in table order, so the index below pairs each event with its row; the
    // count is asserted before that pairing is relied on.
    for (const Case& c : cases) c.add(recorder.Manager());
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), std::size(cases));
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].GetName(), cases[i].name) << i;
        EXPECT_EQ(Own(events[i]), cases[i].own) << i;
        EXPECT_EQ(events[i].GetConnection(), CAppInsightsEvent::GetAgentAppInsightsConnectionString());
    }
}

TEST_F(TelemetryDataManager, MqttFailureNamesThePolicyAndTheServersWithoutTheirQueries) {
    policy::CPolicyInformation information;
    information.name = "Office";
    information.id = pk::CGuid("6f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    // The largest unsigned 32-bit number; printed as signed it would come out as -1.
    information.ver = 4294967295u;
    // Only the URL differs between the servers, since it is the one part expected in the event.
    const auto server = [](const char* url) {
        return policy::CMqttServer("s", pk::CUrl("https://sts.example.com/"), "scope", pk::CUrl(url),
                                   policy::AuthType::Token, "", qvstd::zeromemory_string(), "");
    };
    bxtest::TelemetryRecorder recorder;
    // The first URL carries a query with a secret, which must not leave in telemetry. The expected
    // text ends that URL at /mqtt, while the port and trailing slash of the second stay.
    AddMqttConnectionFailureEvent(
        "refused", information, {server("wss://a.example.com/mqtt?sig=secret"), server("mqtts://b.example.com:8883/")},
        recorder.Manager());
    AddMqttConnectionFailureEvent("refused", information, {}, recorder.Manager());
    const auto events = recorder.Events();
    ASSERT_EQ(events.size(), 2u);
    // The id was given in lower case and is expected in upper case, without braces.
    const std::string policyText =
        "policyname=Office,policyid=6F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0,policyvers=4294967295";
    EXPECT_EQ(Own(events[0]), (Properties{{"diag origin", "mqtt"},
                                          {"diag message", "refused"},
                                          {"policyinfo", policyText},
                                          {"mqttservers", "wss://a.example.com/mqtt,mqtts://b.example.com:8883/"}}));
    // With no servers the property is still present, as an empty string in last place, so the
    // event keeps the same shape.
    EXPECT_EQ(Own(events[1]).back(), (std::pair<std::string, std::string>{"mqttservers", ""}));
}

}  // namespace
}  // namespace ak::diagnostics
