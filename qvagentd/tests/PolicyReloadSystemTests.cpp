// The daemon's policy reload against committed policies, in a client program of a bundle with the real
// secure store service: what the scheduler holds, what is dispatched and what a policy starts.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/PlatformKit/crypto/Certificate.h"
#include "tests/support/PolicyTestBundle.h"
#include "tests/support/TestBundle.h"
#include "tests/support/TestPki.h"

namespace {

namespace fs = std::filesystem;
using ReloadBytes = std::vector<uint8_t>;
using ReloadParts = std::map<std::string, ReloadBytes>;
using ReloadLines = std::vector<std::string>;

ReloadBytes ReloadBytesOf(const std::string& text) { return ReloadBytes(text.begin(), text.end()); }

// A schedule task document with one time trigger and the agent updater's check-in.
std::string ReloadTaskXml(const std::string& start) {
    return "<Task><Triggers><TimeTrigger><StartBoundary>" + start +
           "</StartBoundary></TimeTrigger></Triggers><Actions><QVDispatcher engineID=\"" +
           ak::ids::AgentUpdaterEngine.ToString('D') + "\" engineOperationID=\"" +
           ak::ids::CheckInOperation.ToString('D') + "\" engineArgumentID=\"tasks/a.txt\"/></Actions></Task>";
}

const std::string kReloadStaticItems =
    "ITEMS\tCheckin_agent.xml\tPollFWUpdate\tPostBootFWUpdate\tMaintenanceUpdate\tPostBootMaintenanceUpdate"
    "\tTelemetryReport_agent.xml";
const std::string kReloadPolicyItems =
    "ITEMS\tdaily.xml\tPollFWUpdate\tPostBootFWUpdate\tMaintenanceUpdate\tPostBootMaintenanceUpdate"
    "\tTelemetryReport_agent.xml";

class PolicyReloadSystem : public ::testing::Test {
protected:
    static constexpr const char* kConsoleId = "5E1D2C3B-4A59-4867-8756-A4B3C2D1E0F8";

    PolicyReloadSystem() {
        bundle_.addSecureStoreService();
        root_ = bundle_.root();
        fs::create_directories(root_ / "Data");
        fs::create_directories(root_ / "anchors");
        ::setenv("BX_SYSTEM_ANCHORS_DIR", (root_ / "anchors").c_str(), 1);
        ::setenv("BX_ADMIN_TRUST_DIR", (root_ / "anchors").c_str(), 1);
        console_ = policytest::MakeSigner(root_, kConsoleId, 81, {0x52});
        client_ = std::make_unique<bxtest::Child>(bundle_.launch());
        Answer("setlow\tdataDirectory\t" + (root_ / "Data").string());
        Answer("reset");
    }
    ~PolicyReloadSystem() override { EXPECT_EQ(client_->wait(), 0); }

    // The answer's lines without log lines; the log lines alone.
    ReloadLines Answer(const std::string& command) {
        ReloadLines lines;
        for (auto& line : client_->command(command))
            if (line.rfind("LOG ", 0) != 0) lines.push_back(line);
        return lines;
    }
    ReloadLines AnswerWithLog(const std::string& command) { return client_->command(command); }

    std::string Container(ReloadParts parts) {
        parts["policyInformation.xml"] =
            ReloadBytesOf("<policy id=\"00000000-0000-0000-0000-0000000000B2\" ver=\"1\" name=\"Base\"/>");
        parts["agentSettings.xml"] = ReloadBytesOf("<agentSettings/>");
        parts["engines.xml"] = ReloadBytesOf("<?xml version=\"1.0\"?><engines></engines>");
        return policytest::WriteContainer(root_ / ("policy-" + std::to_string(++containers_) + ".zip"), parts,
                                          console_);
    }
    void Commit(const ReloadParts& parts) {
        ASSERT_EQ(Answer("setconsole\t" + policytest::Base64Of(console_.certificate)), ReloadLines{});
        ASSERT_EQ(Answer("setpolicy\t" + Container(parts)), ReloadLines{"YES"});
    }
    std::string Counts() { return Answer("counts").at(0); }

    bxtest::TestBundle bundle_{CORE_RELOAD_CLIENT, "client", /*secureStore=*/false};
    fs::path root_;
    policytest::Signer console_;
    int containers_ = 0;
    std::unique_ptr<bxtest::Child> client_;
};

// None, then a valid policy: the static schedule with one check-in, then the policy's items with the queue,
// log level, MQTT and peer download set up; a second policy reload reuses the handler and starts it again.
TEST_F(PolicyReloadSystem, ValidPolicyAfterNoneStartsTheQueueWithOneHandler) {
    ASSERT_EQ(Answer("reload"), ReloadLines{"OK"});
    EXPECT_EQ(Answer("items").at(0), kReloadStaticItems);
    EXPECT_EQ(Counts(), "COUNTS handlers=0 clients=0 starts=0 stops=0 level=0 mqtt=0 peer=0 jobs=1");

    Commit({{"schedules.v2/daily.xml", ReloadBytesOf(ReloadTaskXml("2030-01-01T10:00:00Z"))}});
    ASSERT_EQ(Answer("reload"), ReloadLines{"OK"});
    EXPECT_EQ(Answer("items").at(0), kReloadPolicyItems);
    EXPECT_EQ(Counts(), "COUNTS handlers=1 clients=1 starts=1 stops=0 level=1 mqtt=1 peer=1 jobs=1");

    ASSERT_EQ(Answer("reload"), ReloadLines{"OK"});
    EXPECT_EQ(Answer("items").at(0), kReloadPolicyItems);
    EXPECT_EQ(Counts(), "COUNTS handlers=1 clients=1 starts=2 stops=1 level=2 mqtt=2 peer=2 jobs=1");
}

// A policy whose schedule part breaks a rule: traced, then the static schedule and one check-in; the queue
// is not started.
TEST_F(PolicyReloadSystem, DamagedSchedulePartFallsBackToTheStaticSchedule) {
    Commit({{"schedules.v2/broken.xml",
             ReloadBytesOf("<Task><Triggers><TimeTrigger><StartBoundary>2030-01-01T10:00:00Z</StartBoundary>"
                           "</TimeTrigger></Triggers></Task>")}});
    bool traced = false;
    for (const auto& line : AnswerWithLog("reload"))
        traced |= line.find("Unable to initialize schedule from policy: ") != std::string::npos &&
                  line.find("Missing Actions node") != std::string::npos;
    EXPECT_TRUE(traced);
    EXPECT_EQ(Answer("items").at(0), kReloadStaticItems);
    EXPECT_EQ(Counts(), "COUNTS handlers=0 clients=0 starts=0 stops=0 level=0 mqtt=0 peer=0 jobs=1");
}

// Eight threads reload while the policy file comes and goes: reloads never interleave, so the scheduler
// ends with exactly one reload's items, the policy's or the static ones.
TEST_F(PolicyReloadSystem, ConcurrentReloadsWhileThePolicyFlipsLeaveOneReloadsItems) {
    Commit({{"schedules.v2/daily.xml", ReloadBytesOf(ReloadTaskXml("2030-01-01T10:00:00Z"))}});
    ASSERT_EQ(Answer("race\t8\t40"), ReloadLines{"OK"});
    const std::string items = Answer("items").at(0);
    EXPECT_TRUE(items == kReloadStaticItems || items == kReloadPolicyItems) << items;
    // Settled: one more reload finds the policy back in place.
    ASSERT_EQ(Answer("reload"), ReloadLines{"OK"});
    EXPECT_EQ(Answer("items").at(0), kReloadPolicyItems);
}

}  // namespace
