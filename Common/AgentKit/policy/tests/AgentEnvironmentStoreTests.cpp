// The agent environment as it reads the configuration store and the certificate store.
#include <gtest/gtest.h>

#include <algorithm>

#include "Common/PlatformKit/core/Url.h"
#include "tests/support/PolicyTestBundle.h"

namespace {

using namespace policytest;

// Serves both as the stored agent id and as the name the test certificates are made for, so the
// two agree in the mode tests.
const std::string kAgentId = "5D3C2B1A-0F9E-4D8C-8B7A-6A5B4C3D2E1F";

// The tests send tab-separated commands: Run gives all the output lines and Result a single
// answer. The class adds nothing to its base but gives the suite its name and RegistrationModeTest
// something to derive from.
class AgentEnvironmentStoreTest : public PolicyBundleTest {};

TEST_F(AgentEnvironmentStoreTest, TheSnapshotHoldsTheStoredValuesAndTheirDefaults) {
    // Taken from CUrl itself, so the test does not depend on how an empty URL is printed.
    const std::string empty = pk::CUrl("").ToString();
    // Even with nothing stored, the data directory is filled in and the API base path is "/". The
    // other fields are empty.
    EXPECT_EQ(Result("env"), "ENV\t\t" + m_data.string() + "\t\t\t" + empty + "\t" + empty + "\t/");

    Run("set\tagentId\t" + kAgentId);
    Run("set\tenginesDirectory\t/agent/Engines");
    Run("set\tlogServerDirectory\t/agent/Logs");
    Run("set\tcloudRegistrationUri\thttps://register.example.com/api");
    Run("set\tcloudWebPortalUri\tportal.example.com");
    Run("set\tapiBasePath\t/v2/");
    // A snapshot never changes: the stored values show only in a new one.
    EXPECT_EQ(Result("env"), "ENV\t\t" + m_data.string() + "\t\t\t" + empty + "\t" + empty + "\t/");
    // Drops the current snapshot, so that the next "env" is built from the values stored above.
    Run("reset");
    EXPECT_EQ(Result("env"), "ENV\t" + kAgentId + "\t" + m_data.string() +
                                 "\t/agent/Engines\t/agent/Logs\thttps://register.example.com/api\t" +
                                 pk::CUrl("portal.example.com").ToString() + "\t/v2/");
}

TEST_F(AgentEnvironmentStoreTest, AResetShowsANewAgentIdWhileAnEarlierSnapshotKeepsTheOld) {
    // The hold must come before the id is stored, so that the held snapshot is one without an
    // agent id.
    Run("hold");
    Run("set\tagentId\t" + kAgentId);
    Run("reset");
    EXPECT_EQ(Result("env").substr(0, 4 + kAgentId.size()), "ENV\t" + kAgentId);
    // Nothing follows the space because the held agent id is still empty.
    EXPECT_EQ(Result("held"), "AGENT ");
}

// Unlike the snapshot values, this one goes back to the store each time. Storing unusable text
// succeeds, and the failure comes only when the time is read.
TEST_F(AgentEnvironmentStoreTest, TheLastCheckInTimeIsReadAtEveryCall) {
    EXPECT_EQ(Result("lastcheckin"), "NONE");
    Run("set\tlastSuccessfulCheckIn\t2026-03-01T10:20:30.1234567Z");
    EXPECT_EQ(Result("lastcheckin"), "TIME 2026-03-01T10:20:30.1234567Z");  // no reset needed
    Run("set\tlastSuccessfulCheckIn\tyesterday");
    // A find from the end limited to position 0 is a starts-with test.
    EXPECT_EQ(Result("lastcheckin").rfind("THROW", 0), 0u);
    EXPECT_NE(Result("lastcheckin").find("Unsupported date-time format: 'yesterday'"), std::string::npos);
}

// The registration mode for each kind of agent certificate.
enum class AgentCertificate { None, SelfIssued, IssuedByConsole, PendingSelfIssued, WithoutCommonName };

struct ModeCase {
    const char* name;
    bool agentId;
    AgentCertificate certificate;
    int mode;
    const char* warning;  // a trace line the mode comes with, or none
};

// Stable test names: the case's name, not its bytes.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

class RegistrationModeTest : public AgentEnvironmentStoreTest, public ::testing::WithParamInterface<ModeCase> {};

// The certificate is stored first, then the agent id, and the reset comes last so that the mode is
// worked out from a snapshot that has the id.
TEST_P(RegistrationModeTest, TheModeFollowsTheAgentIdAndTheAgentCertificate) {
    const ModeCase& c = GetParam();
    const testpki::Key key = testpki::rsaKey(1024, 41);
    auto spec = testpki::specFor(kAgentId);
    spec.serial = {0x51};
    testpki::Cert certificate;
    switch (c.certificate) {
        case AgentCertificate::None:
            break;
        case AgentCertificate::SelfIssued:
        case AgentCertificate::PendingSelfIssued:
            certificate = testpki::makeCert(spec, key);
            break;
        case AgentCertificate::IssuedByConsole:
            // Passing the test root as issuer makes issuer and subject differ, which is what
            // separates mode 3 from the self-issued mode 2.
            certificate = testpki::makeCert(spec, key, &TestRoot());
            break;
        case AgentCertificate::WithoutCommonName:
            // An organization alone leaves no common name, and the result is the same as with no
            // certificate: mode 0 and the warning.
            spec.subject = {{"O", "Brellix Agents"}};
            certificate = testpki::makeCert(spec, key);
            break;
    }
    if (c.certificate != AgentCertificate::None) {
        // The pending case fills only the pending slot, so its mode 2 shows that this slot is
        // consulted when the main one is empty.
        const char* slot =
            c.certificate == AgentCertificate::PendingSelfIssued ? "Certificate-Agent-Pending" : "Certificate-Agent";
        ASSERT_EQ(Result(std::string("setslot\t") + slot + "\t" + Base64Of(certificate)), "YES");
    }
    if (c.agentId) {
        Run("set\tagentId\t" + kAgentId);
        Run("reset");
    }
    // The mode line is searched for among all the lines, because warnings come in the same output.
    const auto lines = Run("mode");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "MODE " + std::to_string(c.mode)), lines.end());
    if (c.warning) {
        EXPECT_TRUE(Logged(lines, c.warning));
    }
}

// The agent id is decided first: without one the mode is 1 even when an issued certificate is
// present.
INSTANTIATE_TEST_SUITE_P(
    Modes, RegistrationModeTest,
    ::testing::Values(ModeCase{"NoAgentIdWithoutCertificate", false, AgentCertificate::None, 1, nullptr},
                      ModeCase{"NoAgentIdWithIssuedCertificate", false, AgentCertificate::IssuedByConsole, 1, nullptr},
                      ModeCase{"NoCertificate", true, AgentCertificate::None, 0,
                               "Agent certificate is invalid. Subject or issuer is empty."},
                      ModeCase{"CertificateWithoutCommonName", true, AgentCertificate::WithoutCommonName, 0,
                               "Agent certificate is invalid. Subject or issuer is empty."},
                      ModeCase{"SelfIssued", true, AgentCertificate::SelfIssued, 2, nullptr},
                      ModeCase{"PendingSelfIssued", true, AgentCertificate::PendingSelfIssued, 2, nullptr},
                      ModeCase{"Issued", true, AgentCertificate::IssuedByConsole, 3, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Every accepted spelling must come out as the one upper-case, hyphenated form, so ids can be
// compared as text.
TEST_F(AgentEnvironmentStoreTest, TheConsoleIdIsTheConsoleCertificatesCommonNameInAnyGuidForm) {
    EXPECT_EQ(Result("consoleid"), "THROW InvalidOperation Empty console certificate.");

    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const std::vector<std::string> forms = {
        "0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D",
        "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",
        "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}",
        "(0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D)",
        "{0x0a1b2c3d,0x4e5f,0x4a6b,{0x8c,0x7d,0x9e,0x0f,0x1a,0x2b,0x3c,0x4d}}",
    };
    // Counts up so that each certificate gets its own serial number: 0x60 to 0x64 for the five
    // forms and 0x65 for the last one.
    uint8_t serial = 0x60;
    for (const auto& form : forms) {
        Run("setconsole\t" + Base64Of(MakeNamedCertificate(form, {serial++})));
        EXPECT_EQ(Result("consoleid"), "ID " + id) << form;
    }

    // A readable certificate whose name is no GUID is refused, and with a different message than a
    // missing certificate. No reset stands between the steps, so the id is taken from the
    // certificate now stored.
    Run("setconsole\t" + Base64Of(MakeNamedCertificate("Console Authority", {serial++})));
    EXPECT_EQ(Result("consoleid"), "THROW InvalidOperation Invalid console id: 'Console Authority'");
}

}  // namespace
