// Registration and trusted certificates through the installed control tool, with the local console as the
// cloud and the daemon as the supervisor's job: one agent for the whole suite, as an administrator would
// meet it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/HttpServer.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Looks like a real enrolment key and occurs nowhere else, so finding it anywhere is a leak.
const std::string kEnrolmentKey = "enrol-Zq7Xk2Lw9Pd4Rv8Ty3Nb";
const fs::path kDataRollbackScript = "/usr/local/com.brellix/BrellixAgent/Data_Rollback/ReRegister.sh";

// The command lines of every process on the machine (the namespace's are among them) holding `needle`.
std::vector<std::string> commandLinesHolding(const std::string& needle) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string line = bxtest::fileText(entry.path() / "cmdline");
        if (line.find(needle) == std::string::npos) continue;
        for (char& c : line)
            if (c == '\0') c = ' ';
        found.push_back(name + ": " + line);
    }
    return found;
}

// The files below `folder` whose bytes hold `needle`.
std::vector<std::string> filesHolding(const fs::path& folder, const std::string& needle) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec) && bxtest::fileText(it->path()).find(needle) != std::string::npos)
            found.push_back(it->path().string());
    }
    return found;
}

class AgentRegistrationSystemTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        suite_ = new systest::ConsoleAgent("registration-console");
        setupError_ = suite_->start();
        if (!setupError_.empty() || !suite_->skip().empty()) return;
        const auto reply =
            suite_->consoleControl("POST", "/registration", R"({"cookies":[")" + kEnrolmentKey + R"("]})");
        if (reply.status != 200) {
            setupError_ = "the console refused the enrolment key: " + reply.error + reply.body;
            return;
        }
        agent_ = &suite_->agent();
        setupError_ = suite_->startDaemon();
    }

    static void TearDownTestSuite() {
        agent_ = nullptr;
        delete suite_;
        suite_ = nullptr;
    }

    void SetUp() override {
        if (!suite_->skip().empty()) GTEST_SKIP() << suite_->skip();
        ASSERT_TRUE(setupError_.empty()) << setupError_;
    }

    static fs::path consoleState() { return suite_->consoleState(); }

    static bxtest::Launch controlTool(std::vector<std::string> arguments) {
        auto launch =
            bxtest::Launch::program((agent_->agentFolder() / "bin/qvagentctl").string(), std::move(arguments));
        launch.mergeErrors = true;
        return agent_->inside(std::move(launch), agent_->adminUid());
    }
    static bxtest::Result control(std::vector<std::string> arguments, std::string_view input = {}) {
        return bxtest::run(controlTool(std::move(arguments)), input, 180s);
    }

    // Runs the control tool with the key on its standard input, watching every command line while it runs.
    static bxtest::Result registerWatchingCommandLines(std::vector<std::string>& leaks) {
        bxtest::Child tool(controlTool({"register", "--enrollmentkey", "-"}));
        tool.writeLine(kEnrolmentKey);
        tool.closeInput();
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        while (!tool.waitFor(20ms) && std::chrono::steady_clock::now() < deadline)
            for (auto& line : commandLinesHolding(kEnrolmentKey)) leaks.push_back(std::move(line));
        bxtest::Result result;
        result.out = tool.readAll();
        result.status = tool.wait();
        return result;
    }

    static std::string registrationState() {
        const auto status = control({"status"});
        const auto at = status.out.find("Registration state: ");
        if (at == std::string::npos) return "<no state: " + status.out + ">";
        const auto end = status.out.find('\n', at);
        return status.out.substr(at + 20, end == std::string::npos ? std::string::npos : end - at - 20);
    }

    static pid_t daemonPid() {
        const auto job = bxtest::run(agent_->inside(bxtest::Launch::program(
            (agent_->agentFolder() / "bin/tools/launchctl").string(), {"print", "system/com.brellix.qvagentd"})));
        const auto at = job.out.find("\tpid = ");
        return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(job.out.substr(at + 7)));
    }

    // Registers once for the suite; the tests that need a registered agent call it first.
    static void ensureRegistered() {
        if (registrationState() == "Registered") return;
        std::vector<std::string> leaks;
        const auto result = registerWatchingCommandLines(leaks);
        ASSERT_EQ(result.status, 0) << result.out;
    }

    static inline systest::ConsoleAgent* suite_ = nullptr;
    static inline bxtest::InstalledAgent* agent_ = nullptr;
    static inline std::string setupError_;
};

TEST_F(AgentRegistrationSystemTest, AnAdministratorRegistersByEnrolmentKeyWithoutShowingTheKey) {
    ASSERT_EQ(registrationState(), "Not registered");
    std::vector<std::string> leaks;
    const auto result = registerWatchingCommandLines(leaks);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(result.out.find("Agent is fully registered") != std::string::npos ||
                result.out.find("Agent is provisionally registered") != std::string::npos)
        << result.out;
    EXPECT_EQ(registrationState(), "Registered");
    EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
    EXPECT_TRUE(filesHolding(agent_->outside("/var/log/unifiedlog"), kEnrolmentKey).empty())
        << ::testing::PrintToString(filesHolding(agent_->outside("/var/log/unifiedlog"), kEnrolmentKey));

    // The console's own policy lists its tasks once the agent holds it.
    bxtest::Result tasks;
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [&] {
            tasks = control({"available-tasks"});
            return tasks.status == 0 && tasks.out.find("Uninstall") != std::string::npos;
        },
        120s))
        << tasks.status << " " << tasks.out << tasks.err;
}

TEST_F(AgentRegistrationSystemTest, AnAdministratorAddsAndRemovesATrustedCertificate) {
    bxtest::TempDir made("registration-certificate", 0700);
    const fs::path pem = agent_->outside("/Library/TestCertificates/added.pem");
    fs::create_directories(pem.parent_path());
    ASSERT_EQ(bxtest::shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" +
                            (made.path() / "key.pem").string() + "' -out '" + pem.string() +
                            "' -subj /CN=Added-Root -days 2 -set_serial 0x3C7A91 2>/dev/null"),
              0);
    ::chmod(pem.parent_path().c_str(), 0755);
    ::chmod(pem.c_str(), 0644);
    const std::string inside = "/Library/TestCertificates/added.pem";

    const auto added = control({"certificate-add", "--file", inside});
    EXPECT_EQ(added.status, 0) << added.out;
    EXPECT_NE(added.out.find("Certificate was added."), std::string::npos) << added.out;

    const auto again = control({"certificate-add", "--file", inside});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_NE(again.out.find("Certificate already exists."), std::string::npos) << again.out;

    const auto removed = control({"certificate-remove", "3c 7a 91"});
    EXPECT_EQ(removed.status, 0) << removed.out;
    EXPECT_NE(removed.out.find("Certificate was removed."), std::string::npos) << removed.out;

    // Gone for real: it can be added anew.
    const auto readded = control({"certificate-add", "--file", inside});
    EXPECT_NE(readded.out.find("Certificate was added."), std::string::npos) << readded.out;
    EXPECT_EQ(control({"certificate-remove", "3c 7a 91"}).status, 0);
}

// The task ids the detailed history holds.
std::set<std::string> historyTaskIds(const std::string& detail) {
    static const std::regex taskId("\"taskID\": \"([0-9A-F-]{36})\"");
    std::set<std::string> ids;
    for (auto it = std::sregex_iterator(detail.begin(), detail.end(), taskId); it != std::sregex_iterator(); ++it)
        ids.insert((*it)[1].str());
    return ids;
}

std::string statusLine(const std::string& status, const std::string& label) {
    const auto at = status.find(label);
    if (at == std::string::npos) return "<no " + label + ">";
    return status.substr(at, status.find('\n', at) - at);
}

// A mistyped key on a registered agent: the preparation is answered as before, the registration then fails,
// and the agent comes back registered as it was (same id, policy and histories) with the failure in its
// status and history. The right key then re-registers it and the failure leaves the status.
TEST_F(AgentRegistrationSystemTest, AWrongKeyOnAReRegistrationLeavesTheAgentAsItWas) {
    ensureRegistered();
    bxtest::Result before;
    ASSERT_TRUE(bxtest::waitUntilPaced(
        [&] {
            before = control({"status"});
            return before.out.find("Policy name:        <no policy>") == std::string::npos;
        },
        180s))
        << before.out;
    const auto historyBefore = historyTaskIds(control({"task-history", "-d"}).out);
    ASSERT_FALSE(historyBefore.empty());
    const pid_t daemonBefore = daemonPid();

    bxtest::Child tool(controlTool({"register", "--enrollmentkey", "-"}));
    tool.writeLine("enrol-Mistyped-0000000000");
    tool.closeInput();
    const std::string answer = tool.readAll();
    EXPECT_EQ(tool.wait(), 0) << answer;
    EXPECT_NE(answer.find("Agent is ready for re-registration"), std::string::npos) << answer;

    // The daemon restarts for the registration, then again on the restored data, which records the failure.
    bxtest::Result history;
    ASSERT_TRUE(bxtest::waitUntilPaced(
        [&] {
            history = control({"task-history"});
            return daemonPid() != daemonBefore && history.out.find("re-registration") != std::string::npos;
        },
        300s))
        << history.out;
    const auto after = control({"status"});
    EXPECT_EQ(statusLine(after.out, "Registration state:"), statusLine(before.out, "Registration state:"));
    EXPECT_EQ(statusLine(after.out, "Agent id:"), statusLine(before.out, "Agent id:"));
    EXPECT_EQ(statusLine(after.out, "Policy name:"), statusLine(before.out, "Policy name:"));
    EXPECT_EQ(statusLine(after.out, "Console id:"), statusLine(before.out, "Console id:"));
    EXPECT_NE(statusLine(after.out, "DIA_REREGISTRATION").find("All attempts at registration failed"),
              std::string::npos)
        << after.out;
    EXPECT_NE(statusLine(after.out, "DIA_REREGISTRATION").find("Cause: REST call Failed with error 'Unauthorized'"),
              std::string::npos)
        << after.out;
    const auto historyAfter = historyTaskIds(control({"task-history", "-d"}).out);
    for (const auto& id : historyBefore) EXPECT_EQ(historyAfter.count(id), 1u) << id;
    EXPECT_GT(historyAfter.size(), historyBefore.size());
    EXPECT_NE(history.out.find("Failed"), std::string::npos) << history.out;

    // The right key: registered anew, the failure gone from the status.
    const pid_t restored = daemonPid();
    std::vector<std::string> leaks;
    const auto again = registerWatchingCommandLines(leaks);
    EXPECT_EQ(again.status, 0) << again.out;
    ASSERT_TRUE(bxtest::waitUntilPaced([&] { return daemonPid() > 0 && daemonPid() != restored; }, 300s));
    bxtest::Result status;
    ASSERT_TRUE(bxtest::waitUntilPaced(
        [&] {
            status = control({"status"});
            return registrationState() == "Registered" && status.out.find("DIA_REREGISTRATION") == std::string::npos;
        },
        300s))
        << status.out;
}

// The script's control tool calls the reloaded daemon before it publishes its control service: the call is
// held for the job until it does.
TEST_F(AgentRegistrationSystemTest, RegisteringARegisteredAgentRestartsItRegistered) {
    ensureRegistered();
    ASSERT_EQ(registrationState(), "Registered");
    const pid_t before = daemonPid();
    ASSERT_GT(before, 0);

    std::vector<std::string> leaks;
    const auto result = registerWatchingCommandLines(leaks);
    // Answered before the script boots the daemon out.
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_NE(result.out.find("Agent is ready for re-registration"), std::string::npos) << result.out;

    // The script boots the daemon out and loads it again: a new job process, then a registered agent.
    ASSERT_TRUE(bxtest::waitUntilPaced(
        [&] {
            const pid_t now = daemonPid();
            return now > 0 && now != before;
        },
        300s));
    ASSERT_TRUE(bxtest::waitUntilPaced([] { return registrationState() == "Registered"; }, 300s))
        << registrationState();
    EXPECT_TRUE(leaks.empty()) << ::testing::PrintToString(leaks);
    EXPECT_EQ(bxtest::fileText(agent_->outside(kDataRollbackScript)).find(kEnrolmentKey), std::string::npos);
    EXPECT_TRUE(filesHolding(agent_->outside("/var/log/unifiedlog"), kEnrolmentKey).empty());
}

}  // namespace
