// The registration handlers against the local console and the real secure store service, from a client
// program of the agent bundle that runs them for an administrator peer (client `registration_front_client`).
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Common/PlatformKit/core/Convert.h"
#include "tests/support/AgentBundle.h"
#include "tests/support/TestPki.h"

namespace {

// Runs registration, policy-list and certificate requests end to end. The fixture starts a local
// console and tells it what to accept; a test then sends tab-separated commands to the client
// program and compares the answer, a `REPLY` with its code and text or a `MODE`. The mode shows
// how far registration got: 1 before it, 2 provisional, 3 complete. Both the agent and the console
// keep their state within a test, so the order of the steps matters.
const std::string kFrontCookie = "enrol-Key-0113";
// The space and the apostrophe must reach the console unchanged for the passphrase to match.
const std::string kFrontPassphrase = "front pass'phrase";

class RegistrationFrontSystem : public agenttest::AgentBundleTest {
protected:
    RegistrationFrontSystem() : AgentBundleTest(REGISTRATION_FRONT_CLIENT) {}

    void SetUp() override {
        // The base class prepares the bundle before the console is started.
        AgentBundleTest::SetUp();
        StartConsole();
    }

    // Decides how far a registration can get: with an issued certificate it completes, without one
    // it stays provisional. `currentSelection` counts from 0, so 1 selects `Servers`.
    void Configure(bool issueCertificate) {
        Control("POST", "/registration",
                nlohmann::json{{"cookies", {kFrontCookie}},
                               {"issueCertificate", issueCertificate},
                               {"passphrases",
                                {{kFrontPassphrase, {{"policies", {"Default", "Servers"}}, {"currentSelection", 1}}}}}}
                    .dump());
    }
};

TEST_F(RegistrationFrontSystem, CookieRegistersFullyThenAskingAgainNeedsASupervisor) {
    Configure(true);
    EXPECT_EQ(Result("mode"), "MODE 1");
    EXPECT_EQ(Result("cookie\t" + m_consoleBase + "\t" + kFrontCookie), "REPLY 0|Agent is fully registered");
    EXPECT_EQ(Result("mode"), "MODE 3");
    // Registered: a re-registration, which nothing could restart the daemon for here.
    const std::string again = Result("cookie\t" + m_consoleBase + "\t" + kFrontCookie);
    // Only the start is compared, because the text after it is the wording of the underlying
    // error.
    EXPECT_EQ(again.rfind("REPLY 1|An error occurred preparing for re-registration: ", 0), 0u) << again;
    // The refused attempt must leave the existing registration as it was.
    EXPECT_EQ(Result("mode"), "MODE 3");
}

TEST_F(RegistrationFrontSystem, ARegistrationWhoseReloadFailsAnswersItsResultAndLogsTheFailure) {
    Configure(true);
    // Makes the reload after the coming registration fail, so it has to be sent before the
    // `cookie` command.
    EXPECT_EQ(Result("failreload"), "OK");
    // `Run` returns all lines of the answer; the log lines are needed here beside the reply.
    const auto lines = Run("cookie\t" + m_consoleBase + "\t" + kFrontCookie);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "REPLY 0|Agent is fully registered"), lines.end())
        << ::testing::PrintToString(lines);
    const auto logged = LogLines(lines);
    EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                           [](const std::string& line) {
                               return line.find(
                                          "Reloading after the registration failed: the check-in cannot be "
                                          "dispatched") != std::string::npos;
                           }),
              logged.end())
        << ::testing::PrintToString(lines);
    // The registration stands although the reload after it failed.
    EXPECT_EQ(Result("mode"), "MODE 3");
}

TEST_F(RegistrationFrontSystem, PassphraseRegistrationStaysProvisionalWithoutAnIssuedCertificate) {
    Configure(false);
    // Asking for the policies registers nothing, so the registration below still starts from mode
    // 1.
    EXPECT_EQ(Result("policies\t" + m_consoleBase + "\t" + kFrontPassphrase),
              "REPLY 0|Policy: Default$Policy: Servers$Selected Policy: Servers$|Servers");
    EXPECT_EQ(Result("policy\t" + m_consoleBase + "\tServers\t" + kFrontPassphrase),
              "REPLY 0|Agent is provisionally registered");
    EXPECT_EQ(Result("mode"), "MODE 2");
    // Mode 2 is neither 1 nor 3, so the request is refused without either kind of registration
    // being tried.
    EXPECT_EQ(Result("policy\t" + m_consoleBase + "\tServers\t" + kFrontPassphrase),
              "REPLY 1|Agent could not be registered.");
}

TEST_F(RegistrationFrontSystem, RefusalsOfTheConsoleAreErrors) {
    Configure(true);
    const std::string wrong = Result("cookie\t" + m_consoleBase + "\tnot-a-cookie");
    EXPECT_EQ(wrong.rfind("REPLY 1|", 0), 0u) << wrong;
    EXPECT_EQ(Result("mode"), "MODE 1");

    // The change comes after the first refusal, so that one is due to the cookie and the next two
    // to the certificate.
    Control("POST", "/tls", R"({"trusted":false})");
    EXPECT_EQ(Result("policies\t" + m_consoleBase + "\t" + kFrontPassphrase), "REPLY 1|Untrusted certificate|<none>");
    EXPECT_EQ(Result("cookie\t" + m_consoleBase + "\t" + kFrontCookie),
              "REPLY 1|The server certificate is not trusted");
    EXPECT_EQ(Result("mode"), "MODE 1");
}

// A failed registration names the last attempt's cause after the fixed text; an untrusted console has its
// own answer, since the administrator can add its certificate.
TEST_F(RegistrationFrontSystem, AFailedRegistrationNamesItsCause) {
    Configure(true);
    const std::string allFailed = "REPLY 1|All attempts at registration failed. Cannot register agent.$Cause: ";
    const struct {
        const char* cause;
        std::string url;
        std::string cookie;
        bool trusted;
        std::string reply;
        bool whole;  // false: the reply starts so, and the transfer's own words follow
    } cases[] = {
        {"wrong key", m_consoleBase, "not-a-cookie", true, allFailed + "REST call Failed with error 'Unauthorized'",
         true},
        {"console unreachable", "https://127.0.0.1:1", kFrontCookie, true,
         allFailed + "[0xC00D0006] REST call connection error: Could not connect to the server. (", false},
        {"certificate untrusted", m_consoleBase, kFrontCookie, false, "REPLY 1|The server certificate is not trusted",
         true},
    };
    // Each round relies on the previous one having failed: after a success the mode would no
    // longer be 1 and the next call would be a re-registration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        // Set in every round, as the console keeps the setting and the last case turns trust off.
        Control("POST", "/tls", c.trusted ? R"({"trusted":true})" : R"({"trusted":false})");
        const std::string reply = Result("cookie\t" + c.url + "\t" + c.cookie);
        if (c.whole)
            EXPECT_EQ(reply, c.reply);
        else
            EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply) << reply;
        EXPECT_EQ(Result("mode"), "MODE 1");
    }
}

TEST_F(RegistrationFrontSystem, CertificatesThroughTheSecureStore) {
    testpki::CertSpec spec = testpki::specFor("Front Test Root", true);
    // The bytes 0x5A and 0x11 are the serial number that the removal below names as `5A 11`.
    spec.serial = {0x5A, 0x11};
    const auto root = testpki::makeCert(spec, testpki::rsaKey(2048));
    // Base64 lets the binary certificate travel inside a one-line text command.
    const std::string der = pk::CConvert::ToBase64String(root.der);

    EXPECT_EQ(Result("addcert\t" + der), "REPLY 0|Certificate was added.");
    const std::string again = Result("addcert\t" + der);
    // Adding the same certificate twice is an error with its own code, 2, and not a silent
    // success.
    EXPECT_EQ(again.rfind("REPLY 2|", 0), 0u) << again;
    EXPECT_EQ(Result("removecert\t5A 11"), "REPLY 0|Certificate was removed.");
    // The first removal took the certificate out, so the same serial number now finds nothing and
    // answers code 1.
    const std::string gone = Result("removecert\t5A 11");
    EXPECT_EQ(gone.rfind("REPLY 1|", 0), 0u) << gone;
}

}  // namespace
