// The control tool and the updater tool run from their installed places against the daemon that
// `agent --init` bootstraps under the job supervisor: one console and one installed agent serve the suite,
// and the tool's answer with the daemon still stopped is taken before the daemon starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;

// Commands run while the daemon is still stopped.
const std::vector<std::vector<std::string>> kWhileStopped{
    {"status"}, {"task-history"}, {"show-agent-settings"}, {"installation-history", "--result", "all"}};

struct ToolsSuiteState {
    systest::ConsoleAgent suite{"tools-console"};
    bxtest::Result statusWhileStopped;
    std::vector<bxtest::Result> whileStopped;
    std::string failure;
};

class InstalledAgentToolsTest : public systest::SuiteTest<ToolsSuiteState> {
protected:
    static void SetUpTestSuite() {
        state_ = new ToolsSuiteState;
        state_->failure = state_->suite.start();
        if (!state_->failure.empty() || !state_->suite.skip().empty()) return;
        state_->statusWhileStopped = ctl({"status"});
        for (const auto& arguments : kWhileStopped) state_->whileStopped.push_back(ctl(arguments));
        state_->failure = state_->suite.startDaemon();
    }

    static bxtest::Result runInstalled(const fs::path& program, std::vector<std::string> arguments, uid_t uid) {
        return bxtest::run(agent().inside(bxtest::Launch::program(program.string(), std::move(arguments)), uid), {},
                           std::chrono::seconds(180));
    }
    static bxtest::Result ctl(std::vector<std::string> arguments, uid_t uid = 0) {
        return runInstalled(agent().agentFolder() / "bin/qvagentctl", std::move(arguments), uid);
    }
    static bxtest::Result updater(std::vector<std::string> arguments) {
        return runInstalled(
            agent().agentFolder() / "Engines" / bxtest::InstalledAgent::kPlatformManifestKey / "qvagentupdater",
            std::move(arguments), 0);
    }
};

std::string toolsTestRandomUuid() {
    std::ifstream in("/proc/sys/kernel/random/uuid");
    std::string uuid;
    std::getline(in, uuid);
    return uuid;
}

std::string describeRun(const std::vector<std::string>& arguments, const bxtest::Result& result) {
    std::string text;
    for (const auto& argument : arguments) text += argument + " ";
    return text + "-> " + std::to_string(result.status) + "\nout: " + result.out + "\nerr: " + result.err;
}

// The daemon out of reach is an error of every command: on standard error, with a failing status.
TEST_F(InstalledAgentToolsTest, StatusWithTheDaemonStoppedPrintsTheConnectionErrorAndExitsOne) {
    const auto& result = state_->statusWhileStopped;
    EXPECT_EQ(result.status, 1) << describeRun({"status"}, result);
    EXPECT_EQ(result.err.rfind("Error Domain=NSCocoaErrorDomain", 0), 0u) << result.err;
    EXPECT_EQ(result.out, "");
    ASSERT_EQ(state_->whileStopped.size(), kWhileStopped.size());
    for (size_t i = 0; i < kWhileStopped.size(); ++i) {
        const auto& run = state_->whileStopped[i];
        SCOPED_TRACE(describeRun(kWhileStopped[i], run));
        EXPECT_NE(run.status, 0);
        EXPECT_EQ(run.err.rfind("Error Domain=NSCocoaErrorDomain", 0), 0u);
        EXPECT_EQ(run.out, "");
    }
}

// A fresh installation has made no boot check yet: the start says so rather than print the least date.
TEST_F(InstalledAgentToolsTest, TheFirstStartLogsItsBootCheckAsUnknown) {
    EXPECT_GE(agent().countLogLines("Last boot check: unknown"), 1u);
    EXPECT_EQ(agent().countLogLines("Last boot check: -"), 0u);
}

// The agent's version and description the build stamped, and the platform version of the stand-ins' system
// version file (never the Linux kernel's release), where a user reads them.
TEST_F(InstalledAgentToolsTest, StatusAndInstallationHistoryShowTheStampedVersions) {
    const auto status = ctl({"status"}, agent().userUid());
    ASSERT_EQ(status.status, 0) << status.err;
    std::istringstream in(status.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line) && lines.size() < 3;) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3u) << status.out;
    EXPECT_EQ(lines[1], std::string(BX_PLATFORM_PRODUCT_NAME) + " Version " + BX_PLATFORM_PRODUCT_VERSION + " (Build " +
                            BX_PLATFORM_BUILD_VERSION + ")");
    EXPECT_EQ(lines[2],
              std::string(BX_AGENT_DESCRIPTION) + " [" + BX_AGENT_VERSION + "][SDK: " + BX_AGENT_VERSION + "]");

    // `agent --init` recorded the installation of the agent's own package with its version.
    const auto history = ctl({"installation-history", "--result", "all"}, agent().userUid());
    ASSERT_EQ(history.status, 0) << history.err;
    std::istringstream records(history.out);
    size_t found = 0;
    for (std::string line; std::getline(records, line);)
        if (line.find(bxtest::InstalledAgent::kPlatformManifestKey) != std::string::npos &&
            line.find(BX_AGENT_DESCRIPTION) != std::string::npos &&
            line.find(std::string(" ") + BX_AGENT_VERSION + " ") != std::string::npos)
            ++found;
    EXPECT_EQ(found, 1u) << history.out;
}

// What a user may mistype: each is an error on standard error with a failing status, or (where the reply has
// its own text) that text with a failing status; a refused setting changes nothing. Their correct forms pass.
TEST_F(InstalledAgentToolsTest, MistypedArgumentsFailOnStandardError) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {{"help", "--command", "nosuch"}, 1, "", "No help available for 'nosuch'\n"},
        {{"installation-history", "--result", "bogus"}, 1, "", "Invalid parameter: --result\n"},
        {{"task-history", "-p", "garbage"}, 1, "", "Invalid predicate(garbage)\n"},
        {{"task-history", "-p", "engineID=nonsense"}, 1, "", "Invalid key(engineID)\n"},
        {{"set-agent-settings", "--log-level", "errors", "--log-persistence", "bogus"},
         1,
         "Invalid log level entered\n",
         ""},
    };
    const auto settingsBefore = ctl({"show-agent-settings"}, agent().adminUid());
    ASSERT_EQ(settingsBefore.status, 0);
    ASSERT_EQ(settingsBefore.out.find("Log level: errors"), std::string::npos) << settingsBefore.out;
    for (const auto& c : cases) {
        const auto result = ctl(c.arguments, agent().adminUid());
        SCOPED_TRACE(describeRun(c.arguments, result));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.err);
    }
    EXPECT_EQ(ctl({"show-agent-settings"}, agent().adminUid()).out, settingsBefore.out);
    for (const std::vector<std::string>& good : {std::vector<std::string>{"help", "--command", "status"},
                                                 std::vector<std::string>{"installation-history", "--result", "failed"},
                                                 std::vector<std::string>{"task-history", "-p", "engine=nothing"}}) {
        const auto result = ctl(good, agent().adminUid());
        EXPECT_EQ(result.status, 0) << describeRun(good, result);
        EXPECT_EQ(result.err, "") << describeRun(good, result);
    }
}

// The commands that read the daemon's state answer an administrator and a plain user alike; the agent has
// never registered, so it has no policy.
TEST_F(InstalledAgentToolsTest, ReadingCommandsAnswerEveryUser) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> outParts;
    } cases[] = {
        {{"status"},
         0,
         {"Status:\n", "  Policy name:        <no policy>\n", "  Manufacturer id:    com.brellix\n", "Diagnostics:\n"}},
        {{"task-history"}, 0, {}},
        {{"installation-history", "--result", "all"}, 0, {"Package", "Description", "Version", "Date", "Result"}},
        {{"list-packages"}, 1, {"Accessing policy failed.\n"}},
        {{"show-agent-settings"}, 0, {"Log level: ", "\nPersistence level: ", "\nSet by: "}},
    };
    for (const uid_t uid : {agent().adminUid(), agent().userUid()}) {
        for (const auto& c : cases) {
            const auto result = ctl(c.arguments, uid);
            const std::string context = "uid " + std::to_string(uid) + ": " + describeRun(c.arguments, result);
            EXPECT_EQ(result.status, c.status) << context;
            EXPECT_EQ(result.err, "") << context;
            EXPECT_FALSE(result.out.empty()) << context;
            EXPECT_EQ(result.out.find("Error Domain="), std::string::npos) << context;
            for (const auto& part : c.outParts) EXPECT_NE(result.out.find(part), std::string::npos) << context;
        }
        // The tool's records reached the log store instead of the terminal.
        EXPECT_TRUE(fs::is_regular_file(agent().outside("/var/log/unifiedlog/" + std::to_string(uid) + ".log"))) << uid;
    }
}

// A command's start event waits in the queue for send-telemetry; with the ingestion service out of reach
// the send fails and the events stay queued for the next one.
TEST_F(InstalledAgentToolsTest, TelemetryQueuedByACommandOutlivesAFailedSend) {
    ASSERT_EQ(ctl({"configuration"}, agent().adminUid()).status, 0);
    const auto shown = ctl({"show-telemetry"}, agent().adminUid());
    EXPECT_EQ(shown.status, 0) << describeRun({"show-telemetry"}, shown);
    EXPECT_NE(shown.out.find("\"qvagentctl Process Start\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("Key = Command;\n                Value = configuration;"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.err, "");

    const auto sent = ctl({"send-telemetry"}, agent().adminUid());
    EXPECT_EQ(sent.status, 5) << describeRun({"send-telemetry"}, sent);
    EXPECT_EQ(sent.out, "send-telemetry task failed\n");
    // Standard error says why: the transport's error for the ingestion URI.
    EXPECT_EQ(sent.err.rfind("Failed to send telemetry data to 'https://", 0), 0u) << sent.err;
    EXPECT_EQ(sent.err.find("'.\n"), std::string::npos) << "no reason given: " << sent.err;

    const auto after = ctl({"show-telemetry"}, agent().adminUid());
    EXPECT_EQ(after.status, 0);
    EXPECT_NE(after.out.find("Key = Command;\n                Value = configuration;"), std::string::npos) << after.out;
}

TEST_F(InstalledAgentToolsTest, AgentSettingsSetAreShownBackAndABadLevelChangesNothing) {
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    } steps[] = {
        {{"set-agent-settings", "--log-level", "verbose", "--log-persistence", "all"}, 0, "Log level set\n"},
        {{"show-agent-settings"}, 0, "Log level: verbose\nPersistence level: all\nSet by: user\n\n"},
        {{"set-agent-settings", "--log-level", "loudest"}, 1, "Invalid log level entered\n"},
        {{"show-agent-settings"}, 0, "Log level: verbose\nPersistence level: all\nSet by: user\n\n"},
        {{"set-agent-settings", "--log-level", "from-policy"}, 0, "Log level set\n"},
    };
    for (const auto& step : steps) {
        const auto result = ctl(step.arguments, agent().adminUid());
        EXPECT_EQ(result.status, step.status) << describeRun(step.arguments, result);
        EXPECT_EQ(result.out, step.out) << describeRun(step.arguments, result);
        EXPECT_EQ(result.err, "");
    }
}

TEST_F(InstalledAgentToolsTest, CancelOfAJobTheDaemonDoesNotKnow) {
    const std::string id = toolsTestRandomUuid();
    ASSERT_EQ(id.size(), 36u);
    const auto result = ctl({"cancel", "--id", id}, agent().adminUid());
    EXPECT_EQ(result.status, 159) << describeRun({"cancel", "--id", id}, result);
    EXPECT_EQ(result.err, "Unknown Job Id\n");
    EXPECT_EQ(result.out, "");
}

TEST_F(InstalledAgentToolsTest, UninstallAsAPlainUserIsRefusedAndTheAgentStays) {
    const auto result = ctl({"uninstall"}, agent().userUid());
    EXPECT_EQ(result.status, 1) << describeRun({"uninstall"}, result);
    EXPECT_EQ(result.out, "Uninstall failed: Calling application does not have admin privileges\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(fs::exists(agent().outside(agent().agentFolder() / "bin/qvagentctl")));
    EXPECT_EQ(ctl({"status"}).status, 0);
}

TEST_F(InstalledAgentToolsTest, UpdaterWithoutACommandPrintsItsUsage) {
    const auto result = updater({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Error: missing parameter(s).\n");
    EXPECT_EQ(result.out,
              "Usage:\n -checkin\n -updateBinaries\n -updateData [-pkg|--package] <all|PACKAGE_NAME>\n "
              "-checkinAndUpdateAll\n -cleanupDownloadCache\n");
}

// The daemon admits the installed updater, and a check-in of an agent that never registered fails with
// the daemon's own answer.
TEST_F(InstalledAgentToolsTest, UpdaterCheckInOfAnUnregisteredAgentPrintsTheDaemonsAnswer) {
    const auto result = updater({"-CheckIn"});
    EXPECT_EQ(result.status, 1) << describeRun({"-CheckIn"}, result);
    EXPECT_EQ(result.out.rfind("Status=1\nCheck in failed with error '", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("Has the agent been registered?"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
}

}  // namespace
