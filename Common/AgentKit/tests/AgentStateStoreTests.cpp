// The status and certification topics, and the whole document, in a client program of the signed-policy
// fixture (the secure store service holds the certificates and the configuration).
#include <gtest/gtest.h>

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
    nlohmann::json State(const std::string& topics, std::vector<std::string>* lines = nullptr) {
        const auto answer = Run("state\t" + topics);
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
    for (const char* filled : {"certification", "diagnostics", "metadata", "platform", "status"})
        EXPECT_TRUE(json.at(filled).is_object()) << filled;
    for (const char* pending : {"commSettings", "rebootControl", "rebootSettings", "resultQueues", "scheduler"}) {
        EXPECT_TRUE(json.at(pending).is_null()) << pending;
        EXPECT_EQ(CountLogged(lines, std::string("Error collecting agent status topic '") + pending + "'"), 1u);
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
