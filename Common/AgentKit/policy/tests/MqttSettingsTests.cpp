// The MQTT settings: broker acceptance, subscriptions, the diagnostic JSON file and the settings digest.
#include <gtest/gtest.h>

#include <fstream>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/MqttSettings.h"
#include "Common/PlatformKit/core/Exception.h"
#include "PartReading.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceLines.h"

namespace {

using ak::policy::AuthType;
using ak::policy::CMqttSettings;

CMqttSettings ReadXml(const std::string& document) { return policytest::ReadPart<CMqttSettings>(document, true); }

const char* kRefusedSts = "Mqtt server configuration refused. stsUri is empty.";
const char* kRefusedRp = "Mqtt server configuration refused. rpUri is empty.";
const char* kRefusedScheme = "Mqtt server configuration refused. rpUri doesn't have the scheme 'wss' or 'mqtts'.";

// The placeholders stay in the text as they are; reading does not fill them in. A self-closed
// element without attributes leaves the hash empty, while the second document, which names both
// ids but has no content, gets one of 32 elements.
TEST(MqttSettingsTest, AnEmptyElementHasTheIdentityDefaultsAndNoHash) {
    const auto settings = ReadXml("<mqttSettings/>");
    EXPECT_EQ(settings.tenantId, "[tenantid]");
    EXPECT_EQ(settings.clientId, "agt-[tenantid]-[agentid]");
    EXPECT_TRUE(settings.servers.empty());
    EXPECT_TRUE(settings.hash.empty());
    const auto named = ReadXml("<mqttSettings tenantId=\"t-1\" clientId=\"c-1\"></mqttSettings>");
    EXPECT_EQ(named.tenantId, "t-1");
    EXPECT_EQ(named.clientId, "c-1");
    EXPECT_EQ(named.hash.size(), 32u);
}

TEST(MqttSettingsTest, BrokersAreAcceptedByTheirTokenServiceAndBrokerUrl) {
    struct Case {
        const char* attributes;
        const char* rpUri;  // nullptr: refused
        std::vector<const char*> warnings;
    };
    // The short name \"rp\" takes an https address and turns it into mqtts, keeping port and path,
    // whereas \"rpUri\" must already have the right scheme. The checks do not stop at the first
    // problem, so a server can bring two warnings. A missing broker address is reported as empty
    // only, without a scheme warning on top.
    const std::vector<Case> cases = {
        {"sts=\"https://sts.example.com/\" rp=\"https://broker.example.com:8883/mqtt\"",
         "mqtts://broker.example.com:8883/mqtt",
         {}},
        {"sts=\"https://sts.example.com/\" rpUri=\"https://broker.example.com/\"", nullptr, {kRefusedScheme}},
        {"sts=\"https://sts.example.com/\" rpUri=\"wss://broker.example.com/\"", "wss://broker.example.com/", {}},
        {"rpUri=\"wss://broker.example.com/\"", nullptr, {kRefusedSts}},
        {"name=\"x\"", nullptr, {kRefusedSts, kRefusedRp}},
        {"rpUri=\"https://broker.example.com/\"", nullptr, {kRefusedSts, kRefusedScheme}},
        // The long names win over the short ones in either order.
        {"rp=\"https://other.example.com/\" rpUri=\"mqtts://broker.example.com/\" sts=\"https://sts.example.com/\"",
         "mqtts://broker.example.com/",
         {}},
    };
    for (const auto& c : cases) {
        bxtest::TraceLines lines;
        const auto settings = ReadXml(std::string("<mqttSettings><server ") + c.attributes + "/></mqttSettings>");
        if (c.rpUri) {
            ASSERT_EQ(settings.servers.size(), 1u) << c.attributes;
            EXPECT_EQ(settings.servers[0].rpUri.ToString(), c.rpUri) << c.attributes;
        } else {
            EXPECT_TRUE(settings.servers.empty()) << c.attributes;
        }
        // Goes through the three possible warnings, not just the expected ones, so that an
        // unexpected warning fails the case too.
        for (const char* warning : {kRefusedSts, kRefusedRp, kRefusedScheme}) {
            // The search compares pointers, not text. It works because table and loop use the same
            // three constants; a literal typed into the table with equal text might not be found.
            const bool expected = std::find(c.warnings.begin(), c.warnings.end(), warning) != c.warnings.end();
            EXPECT_EQ(lines.Count(warning), expected ? 1u : 0u) << c.attributes << " / " << warning;
        }
    }
    // The two servers differ only in the order of the long and the short attribute, so neither the
    // first nor the last one read may simply win.
    const auto both = ReadXml(
        "<mqttSettings><server stsUri=\"https://long.example.com/\" sts=\"https://short.example.com/\" "
        "rpUri=\"wss://b.example.com/\"/><server sts=\"https://short.example.com/\" "
        "stsUri=\"https://long.example.com/\" "
        "rpUri=\"wss://b.example.com/\"/></mqttSettings>");
    ASSERT_EQ(both.servers.size(), 2u);
    EXPECT_EQ(both.servers[0].stsUri.GetHostName(), "long.example.com");
    EXPECT_EQ(both.servers[1].stsUri.GetHostName(), "long.example.com");
}

TEST(MqttSettingsTest, BrokerDefaultsAndNamesCountRefusedEntries) {
    // The first server has no token service and is refused, the second relies on defaults, the
    // third sets nearly everything but a name, and the fourth has a name of its own.
    const auto settings = ReadXml(
        "<mqttSettings>"
        "<server rpUri=\"wss://refused.example.com/\"/>"
        "<server sts=\"https://sts.example.com/\" rpUri=\"wss://a.example.com/\"/>"
        "<server sts=\"https://sts.example.com/\" rpUri=\"wss://b.example.com/\" authtype=\"UsernamePassword\" "
        "username=\"u\" password=\"secret\" serverCertificate=\"MIIC\" tokenRequestScope=\"mqtt\"/>"
        "<server name=\"named\" sts=\"https://sts.example.com/\" rpUri=\"wss://c.example.com/\" "
        "authtype=\"Anonymous\"/>"
        "</mqttSettings>");
    ASSERT_EQ(settings.servers.size(), 3u);
    const auto& first = settings.servers[0];
    // Default names count from zero over the entries in the document. The refused one used up
    // \"server0\", so the first accepted server is \"server1\".
    EXPECT_EQ(first.name, "server1");
    EXPECT_EQ(first.authType, AuthType::Token);
    // With no auth type given the server uses a token, and the user name is then filled with
    // \"Bearer\" instead of being left empty.
    EXPECT_EQ(first.username, "Bearer");
    EXPECT_TRUE(first.password.empty());
    EXPECT_EQ(first.tokenRequestScope, "agent_support");
    const auto& second = settings.servers[1];
    EXPECT_EQ(second.name, "server2");
    EXPECT_EQ(second.authType, AuthType::UsernamePassword);
    // The password is held in a string type of its own, so it is copied character by character
    // into a std::string for the comparison.
    EXPECT_EQ(std::string(second.password.begin(), second.password.end()), "secret");
    EXPECT_EQ(second.serverCertificate, "MIIC");
    EXPECT_EQ(second.tokenRequestScope, "mqtt");
    EXPECT_EQ(settings.servers[2].name, "named");
    EXPECT_EQ(settings.servers[2].authType, AuthType::Anonymous);

    // An unknown auth type ends the whole read with an exception, unlike a missing address, which
    // only skips that server. This server lacks both addresses too, and the exception still comes.
    EXPECT_THROW(ReadXml("<mqttSettings><server authtype=\"token\"/></mqttSettings>"),
                 pk::CArgumentOutOfRangeException);
}

TEST(MqttSettingsTest, SubscriptionsOfOneTopicGatherTheirFormats) {
    const auto settings = ReadXml(
        "<mqttSettings><subscription value=\"t/1\" format=\"A\"/><subscription value=\"t/2\"/>"
        "<subscription value=\"t/1\" format=\"B\"/><other><subscription value=\"t/1\" format=\"A\"/></other>"
        "<devicestatus topic=\"status/[agentid]\"/></mqttSettings>");
    // Entries with the same topic share one subscription, placed where the topic first appeared.
    ASSERT_EQ(settings.subscriptions.size(), 2u);
    EXPECT_EQ(settings.subscriptions[0].value, "t/1");
    // Repeated formats are kept, hence the second \"A\". It comes from a subscription nested in an
    // unknown element, which is read like the others.
    EXPECT_EQ(settings.subscriptions[0].formats, (std::vector<std::string>{"A", "B", "A"}));
    // A subscription without a format attribute gets this default layout and not an empty text.
    EXPECT_EQ(
        settings.subscriptions[1].formats,
        std::vector<std::string>{"protocol-version/tenantid/direction/agentid/engineid/operationid/operation-version"});
    EXPECT_EQ(settings.deviceStatusTopic, "status/[agentid]");
}

// Settings built field by field, to change one at a time.
CMqttSettings Sample() {
    // The hash is left uncomputed: a test first changes its field and then calls ComputeHash,
    // since changing a field does not update the hash.
    CMqttSettings settings;
    settings.tenantId = "tenant";
    settings.clientId = "client";
    settings.deviceStatusTopic = "status";
    // Exactly one server and one subscription with one format, because the tests below change
    // element 0 of each list.
    settings.servers.emplace_back("server0", pk::CUrl("https://sts.example.com/"), "agent_support",
                                  pk::CUrl("wss://broker.example.com/"), AuthType::UsernamePassword, "user",
                                  qvstd::zeromemory_string("password"), "");
    settings.subscriptions.emplace_back("topic", "format");
    return settings;
}

TEST(MqttSettingsTest, TheHashFollowsEveryFieldButTheBrokersName) {
    auto base = Sample();
    base.ComputeHash();
    ASSERT_EQ(base.hash.size(), 32u);

    // The name of a broker is only a label, so renaming it must not make the settings look
    // changed.
    auto renamed = Sample();
    renamed.servers[0].name = "another";
    renamed.ComputeHash();
    EXPECT_EQ(renamed.hash, base.hash);

    // Each entry changes a single field to a value that Sample does not use, so a field left out
    // of the hash shows up under its own name. The last entry appends a format equal to the
    // existing one: the number of formats has to count, not just the distinct ones. A new field
    // that belongs in the hash needs an entry here.
    const std::vector<std::pair<const char*, std::function<void(CMqttSettings&)>>> changes = {
        {"tenant", [](CMqttSettings& s) { s.tenantId = "other"; }},
        {"client", [](CMqttSettings& s) { s.clientId = "other"; }},
        {"status topic", [](CMqttSettings& s) { s.deviceStatusTopic = "other"; }},
        {"auth type", [](CMqttSettings& s) { s.servers[0].authType = AuthType::Token; }},
        {"certificate", [](CMqttSettings& s) { s.servers[0].serverCertificate = "MIIC"; }},
        {"password", [](CMqttSettings& s) { s.servers[0].password = "other"; }},
        {"broker url", [](CMqttSettings& s) { s.servers[0].rpUri = pk::CUrl("wss://other.example.com/"); }},
        {"token service", [](CMqttSettings& s) { s.servers[0].stsUri = pk::CUrl("https://other.example.com/"); }},
        {"scope", [](CMqttSettings& s) { s.servers[0].tokenRequestScope = "other"; }},
        {"user", [](CMqttSettings& s) { s.servers[0].username = "other"; }},
        {"topic", [](CMqttSettings& s) { s.subscriptions[0].value = "other"; }},
        {"format", [](CMqttSettings& s) { s.subscriptions[0].formats[0] = "other"; }},
        {"second format", [](CMqttSettings& s) { s.subscriptions[0].formats.push_back("format"); }},
    };
    for (const auto& [name, change] : changes) {
        // Starts from a fresh sample each time; otherwise the changes would pile up and an earlier
        // one could hide a field the hash ignores.
        auto changed = Sample();
        change(changed);
        changed.ComputeHash();
        EXPECT_NE(changed.hash, base.hash) << name;
    }
}

TEST(MqttSettingsTest, PiecesThatJoinToTheSameTextHashDifferently) {
    // Joined without separators both give "clientstatustenant".
    auto a = Sample();
    a.clientId = "client";
    a.deviceStatusTopic = "status";
    auto b = Sample();
    // \"client\" and \"status\" against \"clientstat\" and \"us\": the letters are the same and
    // only the boundary moves, so the hash must take in where each piece ends.
    b.clientId = "clientstat";
    b.deviceStatusTopic = "us";
    a.ComputeHash();
    b.ComputeHash();
    EXPECT_NE(a.hash, b.hash);

    // A password moved into the user name: "user" + "" versus "" + "user" around the same neighbours.
    auto c = Sample();
    // The pair varied here is certificate and password: nothing and \"xy\" against \"x\" and
    // \"y\". Run together both give \"xy\", so again only the boundary tells them apart.
    c.servers[0].serverCertificate = "";
    c.servers[0].password = "xy";
    auto d = Sample();
    d.servers[0].serverCertificate = "x";
    d.servers[0].password = "y";
    c.ComputeHash();
    d.ComputeHash();
    EXPECT_NE(c.hash, d.hash);
}

// Gives each test a temporary folder of its own and makes it the place where settings files are
// looked up, so the tests can pass bare file names to Read.
class MqttConfigurationFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Replaces the default environment of the process, which is how Read learns of the folder.
        // This has to happen before a test reads, and the folder already exists by then because
        // members are built before SetUp runs.
        ak::CAgentEnvironment::ResetDefault(std::make_shared<const ak::CAgentEnvironment>(
            "", m_folder.path().string(), "", "", pk::CUrl(""), pk::CUrl(""), "/", pk::CBrandingInfo()));
    }
    void Write(const std::string& name, const std::string& text) {
        // Opening truncates a file of the same name, so a test can write one name repeatedly. The
        // stream closes on return, and the text is complete on disk before the test reads it.
        std::ofstream out(m_folder.path() / name, std::ios::binary);
        out << text;
    }
    bxtest::TempDir m_folder{"mqtt"};
};

TEST_F(MqttConfigurationFileTest, AFileOfEveryKeyIsReadWithTheXmlRules) {
    Write("mqtt.json", R"({"clientid": "client-7",
        "subscriptions": [{"value": "t/1", "format": "A"}, {"value": "t/1"}, {"format": "B"}],
        "servers": [{"rpUri": "wss://refused.example.com/"},
                    {"sts": "https://sts.example.com/", "rp": "https://b.example.com/", "authtype": "UsernamePassword",
                     "username": "u", "password": "p", "serverCertificate": "MIIC", "tokenRequestScope": "s"},
                    {"name": "n", "stsUri": "https://sts.example.com/", "rpUri": "mqtts://c.example.com/"}],
        "devicestatus": {"topic": "status"}})");
    CMqttSettings settings;
    // Takes a name, not a path; the folder comes from the environment set up by the fixture.
    settings.Read("mqtt.json");
    // The file has no tenant id, so the same default applies as for XML.
    EXPECT_EQ(settings.tenantId, "[tenantid]");
    EXPECT_EQ(settings.clientId, "client-7");
    ASSERT_EQ(settings.subscriptions.size(), 2u);
    // Here JSON differs from XML: a subscription without a format adds an empty text instead of
    // the default layout.
    EXPECT_EQ(settings.subscriptions[0].formats, (std::vector<std::string>{"A", ""}));
    // An entry without a topic is not skipped; it becomes a subscription with an empty one.
    EXPECT_EQ(settings.subscriptions[1].value, "");
    ASSERT_EQ(settings.servers.size(), 2u);
    // Numbering counts the refused first entry, as it does for XML, and the https address under
    // the short name becomes mqtts in the same way.
    EXPECT_EQ(settings.servers[0].name, "server1");
    EXPECT_EQ(settings.servers[0].rpUri.ToString(), "mqtts://b.example.com/");
    EXPECT_EQ(std::string(settings.servers[0].password.begin(), settings.servers[0].password.end()), "p");
    EXPECT_EQ(settings.servers[1].name, "n");
    EXPECT_EQ(settings.deviceStatusTopic, "status");
    EXPECT_EQ(settings.hash.size(), 32u);
}

TEST_F(MqttConfigurationFileTest, AMissingOrBadFileIsTracedAndLeavesNoHash) {
    {
        bxtest::TraceLines lines;
        CMqttSettings settings;
        settings.Read("absent.json");
        EXPECT_EQ(lines.Count("QA configfile " + (m_folder.path() / "absent.json").string() + " doesn't exists"), 1u);
        // A missing file returns before the identity defaults are set, so the client id is still
        // empty. A file that exists but cannot be used does leave the defaults.
        EXPECT_EQ(settings.clientId, "");  // unchanged
    }
    struct Case {
        const char* text;
        const char* clientId;
        size_t subscriptions;
    };
    // What was read before the error is kept. In the second row the client id and the subscription
    // survive, and the read fails at servers, which is an object and not a list. The third row has
    // a number as client id and keeps the default. The wrong auth type in the last row is traced
    // here, while the XML read throws for it.
    for (const Case& c : {Case{"{not json", "agt-[tenantid]-[agentid]", 0},
                          Case{R"({"clientid": "c", "subscriptions": [{"value": "t"}], "servers": {"a": 1}})", "c", 1},
                          Case{R"({"clientid": 7})", "agt-[tenantid]-[agentid]", 0},
                          Case{R"({"clientid": "c", "servers": [{"authtype": "token"}]})", "c", 0}}) {
        Write("bad.json", c.text);
        bxtest::TraceLines lines;
        CMqttSettings settings;
        settings.Read("bad.json");
        EXPECT_EQ(lines.CountContaining("Exception reading Mqtt configuration: ["), 1u) << c.text;
        // The hash comes last, so an error on the way leaves it empty even where other fields were
        // filled. An empty hash thus marks settings that were not read to the end.
        EXPECT_TRUE(settings.hash.empty()) << c.text;
        EXPECT_EQ(settings.clientId, c.clientId) << c.text;
        EXPECT_EQ(settings.subscriptions.size(), c.subscriptions) << c.text;
    }
}

TEST_F(MqttConfigurationFileTest, AFileThatCannotBeOpenedKeepsTheIdentityDefaultsOnly) {
    // A folder passes the check for existence but cannot be read as a file, which reaches the path
    // between a missing file and one with bad content.
    std::filesystem::create_directory(m_folder.path() / "folder.json");  // there, but no file to read
    bxtest::TraceLines lines;
    CMqttSettings settings;
    settings.Read("folder.json");
    EXPECT_EQ(settings.clientId, "agt-[tenantid]-[agentid]");
    EXPECT_EQ(settings.tenantId, "[tenantid]");
    EXPECT_TRUE(settings.hash.empty());
    // Failing to open is handled without an exception, so the line that the bad contents above
    // produce must not appear.
    EXPECT_EQ(lines.CountContaining("Exception reading Mqtt configuration"), 0u);
    EXPECT_EQ(lines.Count("doesn't exists"), 0u);
}

}  // namespace
