// The status and certification topics, and the whole document, in a client program of the signed-policy
// fixture (the secure store service holds the certificates and the configuration).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Common/PlatformKit/environment/Environment.h"
#include "tests/support/PolicyContainerTest.h"

namespace {

class AgentStateStoreTest : public policytest::PolicyContainerTest {
protected:
    AgentStateStoreTest() : PolicyContainerTest(AGENT_STATE_TEST_CLIENT) {}

    // The document of the tab-separated topics; the answer's lines, log lines included, when asked.
    nlohmann::json State(const std::string& topics, std::vector<std::string>* lines = nullptr,
                         const char* command = "state") {
        const auto answer = Run(command + ("\t" + topics));
        if (lines) *lines = answer;
        for (const auto& line : answer)
            if (line.rfind("JSON ", 0) == 0) return nlohmann::json::parse(line.substr(5));
        ADD_FAILURE() << "no document for " << topics;
        return nlohmann::json::object();
    }

    static constexpr const char* kStateAgentId = "5D3C2B1A-0F9E-4D8C-8B7A-6A5B4C3D2E1F";
};

TEST_F(AgentStateStoreTest, WithoutAPolicyThePolicyMembersAreNullAndTheRestIsFilled) {
    const auto status = State("Status").at("status");  // any letter case
    for (const char* member : {"policyId", "policyName", "policyVersion", "policyVersionGuid", "maintenanceWindow",
                               "lastCheckinTime", "ipAddress", "macAddress"}) {
        ASSERT_TRUE(status.contains(member)) << member;
        EXPECT_TRUE(status.at(member).is_null()) << member;
    }
    // No stored agent id: the computed one.
    EXPECT_EQ(status.at("agentId"), pk::CEnvironment().ComputeAgentId());
    EXPECT_EQ(status.at("registrationState"), "Not registered");
    EXPECT_EQ(status.at("consoleId"), kConsoleId);
}

TEST_F(AgentStateStoreTest, APolicyTheStoredValuesAndAProvisionalRegistration) {
    Commit(policytest::MandatoryParts());
    auto spec = testpki::specFor(kStateAgentId);
    spec.serial = {0x52};
    const testpki::Cert selfIssued = testpki::makeCert(spec, testpki::rsaKey(1024, 42));
    ASSERT_EQ(Result("setslot\tCertificate-Agent\t" + policytest::Base64Of(selfIssued)), "YES");
    Run(std::string("set\tagentId\t") + kStateAgentId);
    Run("reset");
    Run("set\tlastSuccessfulCheckIn\t2026-03-01T10:20:30.1234567Z");
    Run("set\tlastKnownIPAddress\t192.0.2.7");
    Run("set\tlastKnownMacAddress\t00:11:22:33:44:55");
    Run("window\t2026-03-02T01:00:00.0000000Z\t2026-03-02T03:30:00.0000000Z");

    const auto status = State("status").at("status");
    EXPECT_EQ(status, nlohmann::json::parse(R"({
        "agentId": "5D3C2B1A-0F9E-4D8C-8B7A-6A5B4C3D2E1F",
        "registrationState": "Provisionally registered",
        "lastCheckinTime": "2026-03-01T10:20:30.1234567Z",
        "consoleId": "6F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9",
        "policyId": "00000000-0000-0000-0000-0000000000A1",
        "policyName": "Base",
        "policyVersion": 1,
        "policyVersionGuid": "00000000-0000-0000-0000-000000000000",
        "maintenanceWindow": {"start": "2026-03-02T01:00:00.0000000Z", "end": "2026-03-02T03:30:00.0000000Z"},
        "ipAddress": "192.0.2.7",
        "macAddress": "00:11:22:33:44:55"})"));
}

TEST_F(AgentStateStoreTest, AllCollectsEveryTopicAndIgnoresOtherNames) {
    std::vector<std::string> lines;
    const auto json = State("status\tALL\tbogus", &lines);
    std::vector<std::string> keys;
    for (const auto& member : json.items()) keys.push_back(member.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"certification", "commSettings", "diagnostics", "metadata", "platform",
                                        "rebootControl", "rebootSettings", "resultQueues", "scheduler", "status"}));
    for (const char* filled : {"certification", "diagnostics", "metadata", "platform", "rebootSettings", "status"})
        EXPECT_TRUE(json.at(filled).is_object()) << filled;
    // No platform part (the live records) and no policy (the communication settings): null, and no error.
    for (const char* absent : {"commSettings", "rebootControl", "resultQueues", "scheduler"}) {
        EXPECT_TRUE(json.at(absent).is_null()) << absent;
        EXPECT_EQ(CountLogged(lines, std::string("Error collecting agent status topic '") + absent + "'"), 0u);
    }

    // Without "all" an unknown name fails the request, also after a known one.
    EXPECT_EQ(Result("state\tstatus\tbogus"), "THROW Argument 'Invalid topic: 'bogus'': parameter name: 'topics'");
}

TEST_F(AgentStateStoreTest, TheCertificationTopicDescribesTheStoredCertificates) {
    std::vector<std::string> lines;
    const auto certification = State("certification", &lines).at("certification");
    const auto& console = certification.at("consoleCertificate");
    EXPECT_EQ(console.at("subjectName"), kConsoleId);
    EXPECT_EQ(console.at("thumbprint").get<std::string>().size(), 40u);
    EXPECT_EQ(console.at("notAfter").get<std::string>().back(), 'Z');
    EXPECT_TRUE(console.at("subjectAltNames").is_array());
    EXPECT_TRUE(certification.at("agentCertificate").is_object());
    // This platform keeps no chain: the warning, and an empty list.
    EXPECT_EQ(certification.at("consoleCertificateChain"), nlohmann::json::array());
    EXPECT_EQ(CountLogged(lines, "Error fetching console certificate chain: "), 1u);
    EXPECT_TRUE(certification.at("state").is_string());
    EXPECT_NE(certification.at("state"), "Unknown");
}

// What the policy prescribes, restated: reboot levels in the policy's order with their options, and the
// communication settings with only the servers a list refers to.
TEST_F(AgentStateStoreTest, ThePolicysRebootAndCommunicationSettings) {
    // The policy's reader refuses manifest settings without a URI and a trust rule without root text, so the
    // fallback to the own manifest URI shows only without manifest settings.
    const std::string root =
        policytest::Base64Of(testpki::makeCert(testpki::specFor("Manifest Root"), testpki::rsaKey(1024, 7)));
    auto parts = policytest::MandatoryParts(
        "", "",
        "<agentCommunications vendorOnly=\"false\" vendorAsBackup=\"true\" peerDownload=\"ClientOnly\" "
        "proxyCredentialId=\"proxy-1\" allowedLanUtilizationPercent=\"40\" multicastPort=\"5353\" "
        "manifestUri=\"https://dl.example.com/manifest.svc\">"
        "<distributionServer id=\"2\" name=\"two\" uri=\"https://ds2.example.com/\" readCredentialId=\"c2\" "
        "authenticate=\"true\" flat=\"false\"/>"
        "<distributionServer id=\"5\" name=\"five\" uri=\"https://ds5.example.com/\"/>"
        "<distributionServer id=\"9\" name=\"nobody's\" uri=\"https://ds9.example.com/\"/>"
        "<ipRange lower=\"10.0.0.1\" upper=\"10.0.0.9\"><server id=\"2\"/><server id=\"7\"/></ipRange>"
        "<orderedDistributionServers><server id=\"5\"/><server id=\"2\"/></orderedDistributionServers>"
        "<manifestSettings uri=\"https://manifest.example.com/m\"><trustRule subject=\"CN=Signer\">"
        "<issuerRootCert>" +
            root +
            "</issuerRootCert></trustRule></manifestSettings>"
            "</agentCommunications>");
    std::string levels;
    for (const char* level :
         {"<level criticality=\"3\" action=\"always\"><rebootOptions shutdownDialogSeconds=\"90.5\" "
          "targetPowerState=\"restart\" interactionType=\"onLogOff\" customIcon=\"icon\"/></level>",
          "<level criticality=\"1\"><rebootOptions/></level>"})
        levels += level;
    std::string reboot = "<agentRebootSettings>";
    for (const char* deviceType : {"workstation", "server"})
        reboot += std::string("<rebootSettings deviceType=\"") + deviceType + "\" minimumLevel=\"2\">" + levels +
                  "</rebootSettings>";
    parts["agentRebootSettingsV2.xml"] = policytest::BytesOf(reboot + "</agentRebootSettings>");
    Commit(parts);

    std::vector<std::string> lines;
    const auto json = State("rebootSettings\tcommSettings", &lines);
    EXPECT_EQ(CountLogged(lines, "Error collecting agent status topic"), 0u);
    const auto& settings = json.at("rebootSettings");
    EXPECT_EQ(settings.at("minimumLevel"), 2);
    ASSERT_EQ(settings.at("levels").size(), 2u);
    EXPECT_EQ(settings.at("levels")[0].at("criticality"), 3);
    EXPECT_EQ(settings.at("levels")[1].at("criticality"), 1);
    EXPECT_EQ(settings.at("levels")[0].at("rebootOptions"), nlohmann::json::parse(R"({"action": "always",
        "extendIncrementSeconds": 60, "isShutdown": false, "isExtendAllowed": true, "isCancelAllowed": true,
        "preReboot": false, "initialCountdownSeconds": 3600, "timeoutSeconds": 86400, "interactionType": "onLogOff",
        "shutdownDialogDurationSeconds": 90, "targetPowerState": "restart", "interactiveCutoff": null,
        "customStrings": null, "customIcon": "icon"})"));
    EXPECT_EQ(settings.at("levels")[1].at("rebootOptions").at("action"), "never");

    auto comm = json.at("commSettings");
    ASSERT_EQ(comm.at("manifestTrustRules").size(), 1u);
    const auto rule = comm.at("manifestTrustRules")[0];
    EXPECT_EQ(rule.at("signingSubject"), "CN=Signer");
    EXPECT_EQ(rule.at("signerRoot").at("thumbprint").get<std::string>().size(), 40u);
    EXPECT_NE(rule.at("signerRoot").at("subject").get<std::string>().find("Manifest Root"), std::string::npos);
    comm["manifestTrustRules"] = "checked above";
    EXPECT_EQ(comm, nlohmann::json::parse(R"({
        "distributionServers": [
            {"id": 2, "name": "two", "serverUri": "https://ds2.example.com/", "credId": "c2",
             "mustAuthenticate": true, "isFlat": false},
            {"id": 5, "name": "five", "serverUri": "https://ds5.example.com/", "credId": "",
             "mustAuthenticate": false, "isFlat": true}],
        "ipRanges": [{"lower": "10.0.0.1", "upper": "10.0.0.9", "serverIds": [2, 7]}],
        "fallbackServerIds": [5, 2], "serverIds": [5, 2],
        "useVendorOnly": false, "useIPRange": true, "useVendorAsBackup": true,
        "availableCredentialIds": [], "proxyCredId": "proxy-1", "peerDownloadControl": "ClientOnly",
        "percentLanUtilization": 40, "percentWanUtilization": 100,
        "ipv4MulticastAddress": null, "ipv6MulticastAddress": null, "multicastPort": 5353,
        "manifestUri": "https://manifest.example.com/m",
        "manifestTrustRules": "checked above"})"));

    // Without manifest settings: the own manifest URI, no rule.
    const auto withSettings = parts["agentSettings.xml"];
    std::string text(withSettings.begin(), withSettings.end());
    text.erase(text.find("<manifestSettings"), text.find("</manifestSettings>") + 19 - text.find("<manifestSettings"));
    parts["agentSettings.xml"] = policytest::BytesOf(text);
    Commit(parts);
    const auto plain = State("commSettings").at("commSettings");
    EXPECT_EQ(plain.at("manifestUri"), "https://dl.example.com/manifest.svc");
    EXPECT_EQ(plain.at("manifestTrustRules"), nlohmann::json::array());

    // A trust rule whose root text is no certificate fails the section alone, with one line.
    parts["agentSettings.xml"] = policytest::BytesOf(
        "<agentSettings><agentCommunications><manifestSettings uri=\"https://m.example.com/\"><trustRule "
        "subject=\"CN=Signer\">"
        "<issuerRootCert>MIIA</issuerRootCert></trustRule></manifestSettings></agentCommunications></agentSettings>");
    Commit(parts);
    const auto damaged = State("commSettings\trebootSettings", &lines);
    EXPECT_TRUE(damaged.at("commSettings").is_null());
    EXPECT_TRUE(damaged.at("rebootSettings").is_object());
    EXPECT_EQ(CountLogged(lines, "Error collecting agent status topic 'commSettings': "), 1u);
    EXPECT_EQ(CountLogged(lines, "Error collecting agent status topic"), 1u);
}

// The collectors of one request share one lookup of the policy, the reboot record's included: one validation
// of the signed container, whose failure every collector then sees.
TEST_F(AgentStateStoreTest, OneRequestLooksThePolicyUpOnce) {
    auto parts = policytest::MandatoryParts();
    std::string reboot = "<agentRebootSettings>";
    for (const char* deviceType : {"workstation", "server"})
        reboot += std::string("<rebootSettings deviceType=\"") + deviceType +
                  "\" minimumLevel=\"2\"><level criticality=\"3\"><rebootOptions/></level><level "
                  "criticality=\"1\"><rebootOptions/></level></rebootSettings>";
    parts["agentRebootSettingsV2.xml"] = policytest::BytesOf(reboot + "</agentRebootSettings>");
    Commit(parts);
    const auto json = State("all", nullptr, "stateparts");
    EXPECT_EQ(json.at("rebootControl").at("minimumCriticality"), 2);
    EXPECT_EQ(json.at("rebootControl").at("criticalityLevels"), nlohmann::json::parse("[3, 1]"));
    EXPECT_EQ(json.at("rebootSettings").at("minimumLevel"), 2);
    EXPECT_EQ(json.at("status").at("policyName"), "Base");

    // The committed file replaced behind the store's back: no policy in force, found out once.
    std::filesystem::remove(m_data / "Policy.zip");
    std::ofstream(m_data / "Policy.zip") << "not a container";
    std::vector<std::string> lines;
    const auto damaged = State("all", &lines, "stateparts");
    EXPECT_EQ(CountLogged(lines, "Invalid container: "), 1u);
    EXPECT_EQ(damaged.at("rebootControl").at("minimumCriticality"), 4294967295u);
    EXPECT_EQ(damaged.at("rebootControl").at("criticalityLevels"), nlohmann::json::array());
    EXPECT_EQ(damaged.at("rebootSettings").at("minimumLevel"), 0);
    EXPECT_TRUE(damaged.at("commSettings").is_null());
    EXPECT_TRUE(damaged.at("status").at("policyName").is_null());
    EXPECT_EQ(CountLogged(lines, "Error collecting agent status topic"), 0u);
}

// No console certificate stored at all.
class AgentStateWithoutConsoleTest : public policytest::PolicyBundleTest {
protected:
    AgentStateWithoutConsoleTest() : PolicyBundleTest(AGENT_STATE_TEST_CLIENT) {}
};

TEST_F(AgentStateWithoutConsoleTest, TheConsoleMembersAreNullWithTheirTraceLines) {
    const auto lines = Run("state\tcertification\tstatus");
    const auto results = Results("state\tcertification\tstatus");
    ASSERT_EQ(results.size(), 1u);
    ASSERT_EQ(results.at(0).rfind("JSON ", 0), 0u) << results.at(0);
    const auto json = nlohmann::json::parse(results.at(0).substr(5));
    EXPECT_TRUE(json.at("certification").at("consoleCertificate").is_null());
    EXPECT_TRUE(json.at("certification").at("agentCertificate").is_object());
    EXPECT_EQ(json.at("certification").at("consoleCertificateChain"), nlohmann::json::array());
    EXPECT_TRUE(Logged(lines, "Error fetching console certificate info: ", "Empty console certificate."));
    EXPECT_TRUE(json.at("status").at("consoleId").is_null());
    EXPECT_TRUE(Logged(lines, "Could not retrieve console id: ", "Empty console certificate."));
}

}  // namespace
