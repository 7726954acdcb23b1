// The agent-state document: topic selection, the collection loop's failure rules, the platform part and the
// JSON text, on the topics that need no secure store (the others run in the test bundle, AgentStateStoreTests).
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/AgentStatus.h"
#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TextShape.h"
#include "tests/support/TraceLines.h"

namespace ak::AgentState {
namespace {

using OrderedJson = nlohmann::ordered_json;

class AgentStateDocumentTest : public ::testing::Test {
protected:
    AgentStateDocumentTest() {
        CAgentEnvironment::ResetDefault(std::make_shared<const CAgentEnvironment>(
            "AGENT-STATE-ID", "/data", "", "", pk::CUrl(""), pk::CUrl(""), "/",
            pk::CBrandingInfo("Mac64", "5.2.1", "Brellix Agent for Mac", false)));
    }

    // The root's member names in the order the text writes them.
    static std::vector<std::string> RootKeys(const std::string& text) {
        const OrderedJson root = OrderedJson::parse(text);
        std::vector<std::string> keys;
        for (const auto& member : root.items()) keys.push_back(member.key());
        return keys;
    }

    // Records the topics it is called for and adds a manufacturer, or throws; its live records are those of
    // the fields below, or it throws for them (a core whose parts fail).
    class RecordingImpl final : public Impl {
    public:
        void AddAgentStatePlatformValues(const std::string& topic, AgentState& document) override {
            topics.push_back(topic);
            if (fail) throw std::runtime_error("no manufacturer");
            if (topic == "platform" && document.platform) document.platform->manufacturer = "Maker";
        }
        RebootControlState GetRebootControlState() const override {
            if (!reboot) throw std::runtime_error("no reboot control");
            return *reboot;
        }
        ResultQueues GetResultQueues() const override {
            if (!queues) throw std::runtime_error("no result queue");
            return *queues;
        }
        SchedulerState GetSchedulerState() const override {
            if (!scheduler) throw std::runtime_error("no scheduler");
            return *scheduler;
        }
        std::vector<std::string> topics;
        bool fail = false;
        std::optional<RebootControlState> reboot;
        std::optional<ResultQueues> queues;
        std::optional<SchedulerState> scheduler;
    };

    bxtest::MemoryConfigurationStore store_;
    bxtest::TraceLines traces_;
};

TEST_F(AgentStateDocumentTest, TheNineTopicsComeInCaseInsensitiveOrder) {
    EXPECT_EQ(GetAgentStateTopics(),
              (std::vector<std::string>{"certification", "commSettings", "diagnostics", "platform", "rebootControl",
                                        "rebootSettings", "resultQueues", "scheduler", "status"}));
}

TEST_F(AgentStateDocumentTest, TheRootHoldsMetadataAndTheRequestedTopicsInByteOrder) {
    struct Case {
        std::vector<std::string> topics;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {{}, {"metadata"}},
        {{"Diagnostics"}, {"diagnostics", "metadata"}},
        {{"diagnostics", "DIAGNOSTICS"}, {"diagnostics", "metadata"}},
        // Failed collections stay as null; unrequested ones go.
        {{"scheduler", "platform", "rebootControl"}, {"metadata", "platform", "rebootControl", "scheduler"}},
        {{"commSettings", "resultQueues", "rebootSettings"},
         {"commSettings", "metadata", "rebootSettings", "resultQueues"}},
    };
    for (const Case& c : cases) {
        const std::string text = GetAgentStateAsJson(c.topics, nullptr, store_.Stores());
        EXPECT_EQ(RootKeys(text), c.keys) << text;
    }
}

TEST_F(AgentStateDocumentTest, AnUnknownNameFailsTheWholeRequestAndNamesItAsWritten) {
    try {
        GetAgentState({"diagnostics", "Bogus"}, nullptr, store_.Stores());
        FAIL() << "no exception";
    } catch (const pk::CArgumentException& e) {
        EXPECT_EQ(e.GetMessage(), "Invalid topic: 'Bogus'");
        EXPECT_EQ(e.GetParameterName(), "topics");
        EXPECT_EQ(e.GetFunctionName(), "GetAgentState");
    }
    EXPECT_THROW(GetAgentStateAsJson({"all "}, nullptr, store_.Stores()), pk::CArgumentException);
}

TEST_F(AgentStateDocumentTest, AFailingTopicIsNullAndOneErrorLineNamesItAsTheCallerWroteIt) {
    RecordingImpl impl;
    const std::string text = GetAgentStateAsJson({"REBOOTCONTROL", "diagnostics"}, &impl, store_.Stores());
    const auto json = nlohmann::json::parse(text);
    EXPECT_TRUE(json.at("rebootControl").is_null());
    EXPECT_TRUE(json.at("diagnostics").is_object());
    EXPECT_EQ(traces_.CountContaining("Error collecting agent status topic 'REBOOTCONTROL': "), 1u);
    EXPECT_EQ(traces_.CountContaining("Error collecting agent status topic"), 1u);
}

TEST_F(AgentStateDocumentTest, ThePlatformSection) {
    const auto json = nlohmann::json::parse(GetAgentStateAsJson({"platform"}, nullptr, store_.Stores())).at("platform");
    EXPECT_EQ(json.at("osType"), "Mac");
    EXPECT_EQ(json.at("osName").get<std::string>().rfind("macOS ", 0), 0u);
    EXPECT_TRUE(bxtest::isDottedVersion(json.at("osVersion").get<std::string>()));
    EXPECT_EQ(json.at("version"), "5.2.1");
    EXPECT_EQ(json.at("description"), "Brellix Agent for Mac");
    EXPECT_EQ(json.at("afapiVersion"), "1.7.0");
    EXPECT_FALSE(json.at("sdkVersion").get<std::string>().empty());
    EXPECT_EQ(json.at("architecture"), "");
    // Without a platform part nobody fills the manufacturer.
    EXPECT_TRUE(json.at("manufacturer").is_null());
    EXPECT_TRUE(json.at("manufacturerId").is_null());
}

TEST_F(AgentStateDocumentTest, ThePlatformPartRunsAfterEachCollectedTopicUnderTheTablesName) {
    RecordingImpl impl;
    const AgentState document = GetAgentState({"PLATFORM", "scheduler", "diagnostics"}, &impl, store_.Stores());
    EXPECT_EQ(impl.topics, (std::vector<std::string>{"platform", "diagnostics"}));
    ASSERT_TRUE(document.platform);
    EXPECT_EQ(document.platform->manufacturer, "Maker");
    EXPECT_EQ(traces_.CountContaining("Error collecting agent status topic 'scheduler': "), 1u);

    // A failing platform part leaves the section as its collector made it.
    impl.fail = true;
    const AgentState failed = GetAgentState({"platform"}, &impl, store_.Stores());
    ASSERT_TRUE(failed.platform);
    EXPECT_FALSE(failed.platform->manufacturer);
    EXPECT_EQ(traces_.CountContaining("Error collecting agent status topic 'platform': no manufacturer"), 1u);
}

TEST_F(AgentStateDocumentTest, TheDiagnosticsInTableOrder) {
    auto json = nlohmann::json::parse(GetAgentStateAsJson({"diagnostics"}, nullptr, store_.Stores()));
    EXPECT_EQ(json.at("diagnostics"), nlohmann::json::parse(R"({"values": []})"));

    diagnostics::AgentStatus::UpdateDiagnostics(diagnostics::DiaFailureType::DIA_MQTT_NOT_CONNECTED, "{}",
                                                store_.Low());
    diagnostics::AgentStatus::UpdateDiagnostics(diagnostics::DiaFailureType::DIA_MANIFEST_INVALID, "bad", store_.Low());
    json = nlohmann::json::parse(GetAgentStateAsJson({"diagnostics"}, nullptr, store_.Stores()));
    const auto& values = json.at("diagnostics").at("values");
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0],
              nlohmann::json::parse(R"({"key": "DIA_MANIFEST_INVALID", "code": 1011, "description": "bad"})"));
    EXPECT_EQ(values[1],
              nlohmann::json::parse(R"({"key": "DIA_MQTT_NOT_CONNECTED", "code": 1070, "description": "{}"})"));
}

TEST_F(AgentStateDocumentTest, TheTextIsIndentedRawUtf8AndTheReportDateHasMicroseconds) {
    const std::string empty = GetAgentStateAsJson({}, nullptr, store_.Stores());
    ASSERT_TRUE(
        bxtest::hasShape(empty, "{\n  \"metadata\": {\n    \"reportDate\": \"9999-99-99T99:99:99.9999990Z\"\n  }\n}"))
        << empty;

    diagnostics::AgentStatus::UpdateDiagnostics(diagnostics::DiaFailureType::DIA_MANIFEST_INVALID, "Caf\xC3\xA9",
                                                store_.Low());
    EXPECT_NE(GetAgentStateAsJson({"diagnostics"}, nullptr, store_.Stores()).find("\"description\": \"Caf\xC3\xA9\""),
              std::string::npos);

    // Text that is not UTF-8 ends the request.
    diagnostics::AgentStatus::RemoveDiagnostics({diagnostics::DiaFailureType::DIA_MANIFEST_INVALID}, store_.Low());
    diagnostics::AgentStatus::UpdateDiagnostics(diagnostics::DiaFailureType::DIA_MANIFEST_INVALID, "bad \xFF",
                                                store_.Low());
    EXPECT_THROW(GetAgentStateAsJson({"diagnostics"}, nullptr, store_.Stores()), std::exception);
}

// The status reads what the agent keeps in the store it is given, and nothing of another store.
TEST_F(AgentStateDocumentTest, TheStatusReadsTheStoreItIsGiven) {
    const auto at = pk::CUtcDateTime::FromRoundTripString("2026-03-04T05:06:07.0000000Z");
    const auto until = pk::CUtcDateTime::FromRoundTripString("2026-03-04T07:06:07.0000000Z");
    store_.Low().SetValue("lastKnownIPAddress", "10.1.2.3");
    store_.Low().SetValue("lastKnownMacAddress", "aa:bb:cc:dd:ee:ff");
    store_.Low().SetValue("lastSuccessfulCheckIn", at.ToDotNetRoundTripString());
    MaintenanceWindowStore::SetStartStopPeriod(at, until, store_.Low());

    const AgentState document = GetAgentState({"status"}, nullptr, store_.Stores());
    ASSERT_TRUE(document.status);
    EXPECT_EQ(document.status->agentId, "AGENT-STATE-ID");
    EXPECT_EQ(document.status->ipAddress, std::optional<std::string>("10.1.2.3"));
    EXPECT_EQ(document.status->macAddress, std::optional<std::string>("aa:bb:cc:dd:ee:ff"));
    EXPECT_EQ(document.status->lastCheckinTime, std::optional<pk::CUtcDateTime>(at));
    ASSERT_TRUE(document.status->maintenanceWindow);
    EXPECT_EQ(document.status->maintenanceWindow->start, at);
    EXPECT_EQ(document.status->maintenanceWindow->end, until);

    bxtest::MemoryConfigurationStore other;
    const AgentState empty = GetAgentState({"status"}, nullptr, other.Stores());
    ASSERT_TRUE(empty.status);
    EXPECT_FALSE(empty.status->ipAddress);
    EXPECT_FALSE(empty.status->macAddress);
    EXPECT_FALSE(empty.status->lastCheckinTime);
    EXPECT_FALSE(empty.status->maintenanceWindow);
}

// Without a policy and without a platform part: the live members are null, the reboot settings empty, the
// communication settings null, and nothing of it is an error.
TEST_F(AgentStateDocumentTest, WithoutAPolicyOrPlatformPartNothingIsAnError) {
    const auto json = nlohmann::json::parse(GetAgentStateAsJson(
        {"rebootControl", "scheduler", "resultQueues", "rebootSettings", "commSettings"}, nullptr, store_.Stores()));
    for (const char* member : {"rebootControl", "scheduler", "resultQueues", "commSettings"}) {
        ASSERT_TRUE(json.contains(member)) << member;
        EXPECT_TRUE(json.at(member).is_null()) << member;
    }
    EXPECT_EQ(json.at("rebootSettings"), nlohmann::json::parse(R"({"levels": [], "minimumLevel": 0})"));
    EXPECT_EQ(traces_.CountContaining("Error collecting agent status topic"), 0u);

    // What the defaults of the core's seams answer without a policy.
    RecordingImpl impl;
    impl.reboot = RebootControlWithoutLocks();
    impl.queues = NoResultQueues();
    const auto live =
        nlohmann::json::parse(GetAgentStateAsJson({"rebootControl", "resultQueues"}, &impl, store_.Stores()));
    EXPECT_EQ(live.at("rebootControl"), nlohmann::json::parse(R"({"minimumCriticality": 4294967295,
        "criticalityLevels": [], "preventLocks": [], "controlLocks": [], "pendingReboots": []})"));
    EXPECT_EQ(live.at("resultQueues"),
              nlohmann::json::parse(R"({"startTime": "-27258-04-19T21:11:54.5224192Z", "values": []})"));
    EXPECT_EQ(traces_.CountContaining("Error reading reboot settings from policy"), 0u);
}

// Every member of the three live records under its own key, absent values as null.
TEST_F(AgentStateDocumentTest, TheLiveRecordsAreWrittenMemberByMember) {
    const auto at = pk::CUtcDateTime::FromRoundTripString("2026-05-06T07:08:09.1000000Z");
    RecordingImpl impl;
    RebootControlState reboot;
    reboot.minimumCriticality = 2;
    reboot.criticalityLevels = {3, 1};
    RebootLock prevent;
    prevent.lockId = "00000000-0000-0000-0000-0000000000B1";
    prevent.lockLifeTimeSeconds = 600;
    prevent.lockExpirationTime = at;
    reboot.preventLocks.push_back(prevent);
    RebootLock control;
    control.lockId = "00000000-0000-0000-0000-0000000000B2";
    control.reason = "patching";
    control.criticality = 3;
    control.lockPending = true;
    control.controlLockUpdated = false;
    control.lockWaitEndTime = at;
    control.lockLifeTimeSeconds = 60;
    reboot.controlLocks.push_back(control);
    reboot.pendingReboots.push_back(RebootRequest{"update", 1, std::nullopt, at, true});
    impl.reboot = reboot;

    ResultQueues queues;
    queues.startTime = at;
    QueueDetail queue;
    queue.resultType = "Mqtt";
    queue.destination = "topic/a";
    queue.queueName = "mqtt";
    queue.sent = 5;
    queue.removed = 1;
    queue.queued = 18446744073709551615ull;
    queues.values.push_back(queue);
    impl.queues = queues;

    SchedulerState scheduler;
    scheduler.running = true;
    SchedulerState::ItemInfo bare{"no trigger", "0A0B", std::nullopt, {}};
    SchedulerState::TaskInfo task;
    task.engineId = pk::CGuid("00000000-0000-0000-0000-0000000000E1");
    task.operationId = pk::CGuid("00000000-0000-0000-0000-0000000000F1");
    task.dataId = "data";
    task.requestor = "Remote";
    bare.tasks.push_back(task);
    scheduler.items.push_back(bare);
    SchedulerState::TriggerInfo trigger;
    trigger.type = "7";
    trigger.name = "t";
    trigger.startBoundary = at;
    trigger.lastTrigger = at;
    scheduler.items.push_back(SchedulerState::ItemInfo{"triggered", "", trigger, {}});
    impl.scheduler = scheduler;

    const auto json = nlohmann::json::parse(
        GetAgentStateAsJson({"rebootControl", "resultQueues", "scheduler"}, &impl, store_.Stores()));
    EXPECT_EQ(json.at("rebootControl"), nlohmann::json::parse(R"({"minimumCriticality": 2, "criticalityLevels": [3, 1],
        "preventLocks": [{"lockId": "00000000-0000-0000-0000-0000000000B1", "reason": null, "criticality": null,
            "lockPending": false, "controlLockUpdated": null, "lockWaitEndTime": null, "lockLifeTimeSeconds": 600,
            "lockExpirationTime": "2026-05-06T07:08:09.1000000Z"}],
        "controlLocks": [{"lockId": "00000000-0000-0000-0000-0000000000B2", "reason": "patching", "criticality": 3,
            "lockPending": true, "controlLockUpdated": false, "lockWaitEndTime": "2026-05-06T07:08:09.1000000Z",
            "lockLifeTimeSeconds": 60, "lockExpirationTime": null}],
        "pendingReboots": [{"reason": "update", "criticality": 1, "commandLine": null,
            "estimatedRebootTime": "2026-05-06T07:08:09.1000000Z", "requestUpdated": true}]})"));
    EXPECT_EQ(json.at("resultQueues"), nlohmann::json::parse(R"({"startTime": "2026-05-06T07:08:09.1000000Z",
        "values": [{"resultType": "Mqtt", "destination": "topic/a", "queueName": "mqtt", "lastSent": null,
            "success": false, "sent": 5, "removed": 1, "queued": 18446744073709551615}]})"));
    const auto& items = json.at("scheduler").at("items");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].at("trigger").is_null());
    EXPECT_EQ(items[0].at("tasks"), nlohmann::json::parse(R"([{"engineId": "00000000-0000-0000-0000-0000000000E1",
        "operationId": "00000000-0000-0000-0000-0000000000F1", "dataId": "data", "requestor": "Remote",
        "localOnly": false}])"));
    EXPECT_EQ(items[1].at("trigger").at("type"), "7");
    EXPECT_EQ(items[1].at("trigger").at("lastTrigger"), "2026-05-06T07:08:09.1000000Z");
    EXPECT_TRUE(items[1].at("trigger").at("nextTrigger").is_null());
    EXPECT_EQ(items[1].at("tasks"), nlohmann::json::array());
    EXPECT_EQ(json.at("scheduler").at("running"), true);
}

// The scheduler's section is written straight as text: it must be the serialiser's own text, byte for byte,
// for any content, and text that is not UTF-8 still ends the request.
TEST_F(AgentStateDocumentTest, TheSchedulerSectionIsTheSerialisersText) {
    const auto at = pk::CUtcDateTime::FromRoundTripString("2026-05-06T07:08:09.1000000Z");
    SchedulerState scheduler;
    scheduler.inMaintenanceWindowPeriod = true;
    scheduler.maintenanceWindow = TimePeriod{at, at};
    scheduler.lastTimeZoneInfo = std::numeric_limits<int64_t>::min();
    scheduler.items.push_back(SchedulerState::ItemInfo{"", "", std::nullopt, {}});
    SchedulerState::TriggerInfo trigger;
    trigger.type = "Time";
    trigger.name = std::string("quote \" back \\ tab \t nul ") + '\0' + " del \x7F unit \x1F Caf\xC3\xA9";
    trigger.enabled = true;
    trigger.repetitionIntervalSeconds = std::numeric_limits<int64_t>::max();
    trigger.delaySeconds = -1;
    trigger.nextTrigger = at;
    SchedulerState::TaskInfo task;
    task.dataId = "line\nbreak";
    task.requestor = "LocalElevated";
    task.localOnly = true;
    scheduler.items.push_back(SchedulerState::ItemInfo{"\xE2\x82\xAC item", "FF00", trigger, {task, task}});

    RecordingImpl impl;
    impl.scheduler = scheduler;
    for (const std::vector<std::string>& topics :
         {std::vector<std::string>{"scheduler"}, std::vector<std::string>{"status", "scheduler", "platform"},
          std::vector<std::string>{"all"}}) {
        SCOPED_TRACE(topics.front());
        const std::string text = GetAgentStateAsJson(topics, &impl, store_.Stores());
        const auto json = nlohmann::json::parse(text);
        EXPECT_EQ(text, json.dump(2, ' ', false));
        const auto& items = json.at("scheduler").at("items");
        ASSERT_EQ(items.size(), 2u);
        EXPECT_EQ(items[0], nlohmann::json::parse(R"({"hash": "", "name": "", "tasks": [], "trigger": null})"));
        EXPECT_EQ(items[1].at("trigger").at("name"), trigger.name);
        EXPECT_EQ(items[1].at("trigger").at("repetitionIntervalSeconds"), std::numeric_limits<int64_t>::max());
        EXPECT_EQ(items[1].at("tasks").size(), 2u);
        EXPECT_EQ(items[1].at("tasks")[1].at("dataId"), "line\nbreak");
        EXPECT_EQ(json.at("scheduler").at("lastTimeZoneInfo"), std::numeric_limits<int64_t>::min());
        EXPECT_EQ(json.at("scheduler").at("maintenanceWindow").at("end"), "2026-05-06T07:08:09.1000000Z");
    }
    // Empty, the section is two brackets, as the serialiser writes it.
    impl.scheduler = SchedulerState{};
    const std::string empty = GetAgentStateAsJson({"scheduler"}, &impl, store_.Stores());
    EXPECT_EQ(empty, nlohmann::json::parse(empty).dump(2, ' ', false));
    EXPECT_NE(empty.find("\"items\": []"), std::string::npos);

    impl.scheduler->items.push_back(SchedulerState::ItemInfo{"bad \xFF", "", std::nullopt, {}});
    EXPECT_THROW(GetAgentStateAsJson({"scheduler"}, &impl, store_.Stores()), std::exception);
}

// Without a maintenance window both sections write null (the scheduler holds the highest start and the lowest
// end then, which used to be written as dates tens of thousands of years away); with one, both write it.
TEST_F(AgentStateDocumentTest, AMissingMaintenanceWindowIsNullInTheStatusAndTheScheduler) {
    RecordingImpl impl;
    impl.scheduler = SchedulerState{};
    const std::string noneText = GetAgentStateAsJson({"status", "scheduler"}, &impl, store_.Stores());
    const auto none = nlohmann::json::parse(noneText);
    EXPECT_EQ(noneText, none.dump(2, ' ', false));
    EXPECT_TRUE(none.at("status").at("maintenanceWindow").is_null()) << none.dump();
    EXPECT_TRUE(none.at("scheduler").at("maintenanceWindow").is_null()) << none.dump();

    // Half a window is none either: the same rule as the store's.
    const auto at = pk::CUtcDateTime::FromRoundTripString("2026-05-06T07:00:00.0000000Z");
    const auto until = pk::CUtcDateTime::FromRoundTripString("2026-05-06T09:00:00.0000000Z");
    for (const TimePeriod half :
         {TimePeriod{at, pk::CUtcDateTime::MinValue()}, TimePeriod{pk::CUtcDateTime::MaxValue(), until}}) {
        impl.scheduler->maintenanceWindow = half;
        const auto json = nlohmann::json::parse(GetAgentStateAsJson({"scheduler"}, &impl, store_.Stores()));
        EXPECT_TRUE(json.at("scheduler").at("maintenanceWindow").is_null()) << json.dump();
    }

    MaintenanceWindowStore::SetStartStopPeriod(at, until, store_.Low());
    impl.scheduler->maintenanceWindow = TimePeriod{at, until};
    const std::string text = GetAgentStateAsJson({"status", "scheduler"}, &impl, store_.Stores());
    const auto window = nlohmann::json::parse(text);
    const auto expected =
        nlohmann::json::parse(R"({"start": "2026-05-06T07:00:00.0000000Z", "end": "2026-05-06T09:00:00.0000000Z"})");
    EXPECT_EQ(window.at("status").at("maintenanceWindow"), expected);
    EXPECT_EQ(window.at("scheduler").at("maintenanceWindow"), expected);
    EXPECT_EQ(text, window.dump(2, ' ', false));
}

// The hand checks above stand for expressions; each must refuse what its expression refused.
TEST(TextShapeTest, FormsMatchAsTheirExpressionsDid) {
    const std::string time = "9999-99-99T99:99:99.9999999Z";
    EXPECT_TRUE(bxtest::hasShape("2026-12-17T05:40:00.1234567Z", time));
    for (const char* text :
         {"2026-12-17T05:40:00.123456Z", "2026-12-17T05:40:00.12345678Z", "2026-12-17 05:40:00.1234567Z",
          "2026-12-17T05:40:00.123456xZ", "2026-12-17T05:40:00.1234567z", ""})
        EXPECT_FALSE(bxtest::hasShape(text, time)) << text;

    EXPECT_TRUE(bxtest::isUpperCaseGuid("0123ABCD-EF01-2345-6789-ABCDEF012345"));
    for (const char* text : {"0123abcd-ef01-2345-6789-abcdef012345", "0123ABCD-EF01-2345-6789-ABCDEF01234G",
                             "0123ABCDEEF01-2345-6789-ABCDEF012345", "{0123ABCD-EF01-2345-6789-ABCDEF012345}"})
        EXPECT_FALSE(bxtest::isUpperCaseGuid(text)) << text;

    for (const char* text : {"14.2.1", "0.0.0", "100.20.3000"}) EXPECT_TRUE(bxtest::isDottedVersion(text)) << text;
    for (const char* text : {"", "14", "14.2", "14.2.", ".2.1", "14..1", "14.2.1.0", "14.2.1 ", "v14.2.1", "14.2.a"})
        EXPECT_FALSE(bxtest::isDottedVersion(text)) << text;
}

}  // namespace
}  // namespace ak::AgentState
