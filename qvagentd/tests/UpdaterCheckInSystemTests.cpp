// The daemon's default updater against the local console: a client program of the agent bundle runs the
// daemon object with recording doubles, registers and checks in through the updater as the control tool's
// check-in would, and the follow-up reloads the daemon after a policy change. One scenario, one console.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
