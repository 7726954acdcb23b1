// The expanded MQTT settings: placeholders, the order of the subscriptions, the message formats, and where
// the settings come from.
#include <gtest/gtest.h>

#include <fstream>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/mqtt/ExpandedSettings.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/TempDir.h"

namespace {

using ak::mqtt::CMqttExpandedSettings;
using ak::mqtt::CMqttIdentity;
using ak::mqtt::CMqttMessageParser;
using ak::policy::CMqttSettings;

// The spellings are chosen against the expected results: the upper-case first and third ids come
// out in lower case and ab12 comes out as AB12, so a lost case conversion makes a test fail.
const CMqttIdentity kIdentity{"0A0B0C0D-1A1B-2C2D-3E3F-4A4B5C5D6E6F", "ab12", "00000000-0000-0000-0000-0000000000A1"};

CMqttSettings Settings(const std::string& tenantId, const std::string& clientId) {
    CMqttSettings settings;
    settings.tenantId = tenantId;
    settings.clientId = clientId;
    return settings;
}

// The tenant is filled in two steps. A placeholder inside the tenant id is replaced by the first
// id of the identity, and the lower-case result then replaces the placeholder in the text. So the
// tenant "Pre-[tenantid]" gives "pre-0a0b..." at both places of "[tenantid]/[tenantid]".
TEST(MqttExpandedSettingsTest, PlaceholdersAreFilledWhereverTheyOccur) {
    struct Case {
        std::string tenantId, text, expected;
    } cases[] = {
        {"[tenantid]", "agt-[tenantid]-[agentid]", "agt-0a0b0c0d-1a1b-2c2d-3e3f-4a4b5c5d6e6f-AB12"},
        {"TenantX", "[tenantid]", "tenantx"},
        {"Pre-[tenantid]", "[tenantid]/[tenantid]",
         "pre-0a0b0c0d-1a1b-2c2d-3e3f-4a4b5c5d6e6f/"
         "pre-0a0b0c0d-1a1b-2c2d-3e3f-4a4b5c5d6e6f"},
        {"t", "p/[policyid]/[agentid]/[agentid]", "p/00000000-0000-0000-0000-0000000000a1/AB12/AB12"},
        // Placeholders are lower case: another spelling stays as written.
        {"t", "[TenantId]-[AGENTID]", "[TenantId]-[AGENTID]"},
        {"t", "", ""},
    };
    // One text serves as client id, status topic and subscription topic, so all three must follow
    // the same expansion rules.
    for (const auto& c : cases) {
        CMqttSettings settings = Settings(c.tenantId, c.text);
        settings.deviceStatusTopic = c.text;
        settings.subscriptions.emplace_back(c.text, "json");
        const CMqttExpandedSettings expanded(settings, kIdentity);
        EXPECT_EQ(expanded.clientId, c.expected) << c.tenantId << " " << c.text;
        EXPECT_EQ(expanded.deviceStatusTopic, c.expected) << c.text;
        // The last case has an empty topic, so this also requires that such a subscription is kept
        // and not dropped.
        ASSERT_EQ(expanded.subscriptions.size(), 1u);
        EXPECT_EQ(expanded.subscriptions[0].topic, c.expected) << c.text;
        // The source is kept as it was.
        EXPECT_EQ(expanded.settings.clientId, c.text);
    }
}

// The third case tells a stable sort from an alphabetical one: "c/d" and "a/b" have equal lengths
// and must stay in that order.
TEST(MqttExpandedSettingsTest, SubscriptionsAreOrderedLongestFirstAndEqualLengthsKeepTheirOrder) {
    struct Case {
        std::vector<std::string> topics, expected;
    } cases[] = {
        {{"a/b", "a/bcd/e", "x"}, {"a/bcd/e", "a/b", "x"}},
        {{"x", "a/b", "c/d", "a/bcd/e", "y"}, {"a/bcd/e", "a/b", "c/d", "x", "y"}},
        {{"c/d", "a/b"}, {"c/d", "a/b"}},
        // Lengths after expansion count: the agent id is longer than its placeholder.
        {{"[agentid]", "0123456"}, {"0123456", "[agentid]"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        CMqttSettings settings = Settings("t", "c");
        for (const auto& topic : c.topics) settings.subscriptions.emplace_back(topic, "json");
        const CMqttExpandedSettings expanded(settings, kIdentity);
        std::vector<std::string> topics;
        for (const auto& subscription : expanded.subscriptions) topics.push_back(subscription.topic);
        std::vector<std::string> expected = c.expected;
        // The table names the expanded topic by its placeholder. AB12 has 4 characters and goes
        // after the 7 of "0123456"; sorted by the 9 characters of the placeholder, it would come
        // first.
        for (auto& topic : expected)
            if (topic == "[agentid]") topic = "AB12";
        EXPECT_EQ(topics, expected);
    }
}

// An empty format must stay in the list as an entry of its own, not vanish when the formats are
// split and joined.
TEST(MqttExpandedSettingsTest, FormatsAreStoredInLowerCasePartsAndGivenBackJoined) {
    CMqttSettings settings = Settings("t", "c");
    settings.subscriptions.emplace_back("a", "JSON/Base64");
    settings.subscriptions.back().formats.push_back("Text");
    settings.subscriptions.back().formats.push_back("");
    const CMqttExpandedSettings expanded(settings, kIdentity);
    ASSERT_EQ(expanded.subscriptions.size(), 1u);
    EXPECT_EQ(expanded.subscriptions[0].parser.GetMessageFormats(),
              (std::vector<std::string>{"json/base64", "text", ""}));
}

// The slashes at the start, at the end and doubled make empty parts, which the join must restore
// exactly. Repeated formats stay repeated, and no formats give back an empty list.
TEST(MqttMessageParserTest, FormatsSurviveTheSplitAndTheJoin) {
    const std::vector<std::string> table[] = {
        {"json/base64"},
        {"a//b", "/", "x/"},
        {},
        {"one", "two", "one"},
    };
    for (const auto& formats : table) {
        CMqttMessageParser parser(formats);
        EXPECT_EQ(parser.GetMessageFormats(), formats);
    }
    CMqttMessageParser parser({"a/b"});
    // Setting a format replaces the list from the constructor: "a/b" must be gone afterwards, not
    // followed by "c".
    parser.SetIncomingMessageFormat({"c"});
    EXPECT_EQ(parser.GetMessageFormats(), std::vector<std::string>{"c"});
}

class MqttSourceSettingsTest : public ::testing::Test {
protected:
    // Puts the temporary folder into the default environment, so that the bare name mqtt.json in
    // the test leads to a file there. The folder is a member and therefore exists before this
    // runs.
    void SetUp() override {
        ak::CAgentEnvironment::ResetDefault(std::make_shared<const ak::CAgentEnvironment>(
            "", m_folder.path().string(), "", "", pk::CUrl(""), pk::CUrl(""), "/", pk::CBrandingInfo()));
    }
    bxtest::TempDir m_folder{"mqtt-source"};
};

TEST_F(MqttSourceSettingsTest, TheOverrideFileWinsOverThePolicyAndNeitherIsMissingSettings) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below.
    std::ofstream(m_folder.path() / "mqtt.json") << R"({"clientid": "from-file"})";
    const CMqttSettings policy = Settings("t", "from-policy");

    EXPECT_EQ(CMqttExpandedSettings::SourceSettings(policy, {}).clientId, "from-policy");
    EXPECT_EQ(CMqttExpandedSettings::SourceSettings(policy, pk::CJsonValue(std::string("mqtt.json"))).clientId,
              "from-file");
    // The file is enough by itself, without settings from the policy.
    EXPECT_EQ(CMqttExpandedSettings::SourceSettings({}, pk::CJsonValue(std::string("mqtt.json"))).clientId,
              "from-file");
    // A plain try block is used because the message and the function name are checked too. FAIL
    // records the failure and returns, so the handler below can't hide it.
    try {
        CMqttExpandedSettings::SourceSettings({}, {});
        FAIL() << "no settings were accepted";
    } catch (const pk::CInvalidOperationException& e) {
        EXPECT_EQ(e.GetMessage(), "Missing MQTT settings");
        // The failure carries the name of the class, not that of the static method called above.
        EXPECT_EQ(e.GetFunctionName(), "CMqttExpandedSettings");
    }
}

}  // namespace
