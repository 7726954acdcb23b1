// The daemon's default updater against the local console: a client program of the agent bundle runs the
// daemon object with recording doubles, registers and checks in through the updater as the control tool's
// check-in would, and the follow-up reloads the daemon after a policy change. One scenario, one console.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "tests/support/AgentBundle.h"

namespace {

const std::string kUpdaterCookie = "enrol-Key-0046";

class UpdaterCheckInSystem : public agenttest::AgentBundleTest {
protected:
    UpdaterCheckInSystem() : AgentBundleTest(CORE_UPDATER_CHECKIN_CLIENT) {}

    void SetUp() override {
        AgentBundleTest::SetUp();
        StartConsole();
        std::filesystem::create_directories(m_root / "Data");
        Run("setlow\tdataDirectory\t" + (m_root / "Data").string());
        Run("setlow\tagentId\t" + m_agentId);
        Run("reset");
    }

    std::string Reply(const std::string& mask) {
        return "REPLY 0|Updater returned the bit mask " + mask + " for what was updated.$";
    }
};

TEST_F(UpdaterCheckInSystem, RegisteredAgentChecksInAndReloadsOncePerNewPolicy) {
    // Not registered yet: the exchange's failure is the reply, nothing reloads.
    const std::string unregistered = Result("checkin");
    EXPECT_EQ(unregistered.rfind("REPLY 1|Check in failed with error '", 0), 0u) << unregistered;
    EXPECT_NE(unregistered.find("'. Has the agent been registered?$"), std::string::npos) << unregistered;
    EXPECT_EQ(Result("counts"), "COUNTS level=0 starts=0 uninstalls=0");

    Control("POST", "/registration", nlohmann::json{{"cookies", {kUpdaterCookie}}, {"issueCertificate", true}}.dump());
    ASSERT_EQ(Result("register\t" + m_consoleBase + "\t" + kUpdaterCookie), "REGISTERED");

    // The console's default policy: mask 2, posted as an event, and exactly one reload starts the queue.
    EXPECT_EQ(Result("checkin"), Reply("2"));
    EXPECT_EQ(Result("counts"), "COUNTS level=1 starts=1 uninstalls=0 event=2");

    // Nothing new: mask 0, no event, no reload.
    EXPECT_EQ(Result("checkin"), Reply("0"));
    EXPECT_EQ(Result("counts"), "COUNTS level=1 starts=1 uninstalls=0 event=2");

    // A new policy: one more reload.
    Control("POST", "/agentsupport/policy", nlohmann::json{{"ver", 5}, {"name", "Fifth"}}.dump());
    EXPECT_EQ(Result("checkin"), Reply("2"));
    EXPECT_EQ(Result("counts"), "COUNTS level=2 starts=2 uninstalls=0 event=2 event=2");
}

// The daemon keeps the sender's facts between documents; a console certificate a check-in installs reaches
// the next document, and until the agent checks in, the one it has is used.
TEST_F(UpdaterCheckInSystem, ANewConsoleCertificateOfACheckInReachesTheNextDocument) {
    Control("POST", "/registration", nlohmann::json{{"cookies", {kUpdaterCookie}}, {"issueCertificate", true}}.dump());
    ASSERT_EQ(Result("register\t" + m_consoleBase + "\t" + kUpdaterCookie), "REGISTERED");
    EXPECT_EQ(Result("checkin"), Reply("2"));
    const std::string first = Result("document");
    ASSERT_EQ(first.rfind("KEYID ", 0), 0u) << first;
    ASSERT_GT(first.size(), 6u);
    EXPECT_EQ(Result("document"), first);

    const auto replaced = nlohmann::json::parse(Control("POST", "/agentsupport/console-certificate", "{}"));
    const pk::crypto::CCertificate next(pk::CConvert::FromBase64String(replaced["certificate"].get<std::string>()));
    const auto nextId = next.GetSubjectKeyIdentifier();
    const std::string expected = "KEYID " + pk::CConvert::ToHexString(nextId.data(), nextId.size());
    ASSERT_NE(expected, first);
    EXPECT_EQ(Result("document"), first);  // the agent has not heard of it yet

    EXPECT_EQ(Result("checkin").rfind("REPLY 0|", 0), 0u);
    EXPECT_EQ(Result("document"), expected);
    EXPECT_EQ(Result("document"), expected);
}

}  // namespace
