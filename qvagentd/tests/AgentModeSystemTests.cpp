// The daemon program in the installed agent's namespace: its command lines as root, an administrator and a
// plain user; agent mode as the job of the supervisor; and agent mode held at a step by service doubles
// (the AgentModeHeld helper started inside), for signals that must find it there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/PlatformKit/core/Json.h"
#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Log/Log.h"
#include "Mac/Common/Telemetry/TelemetryQueue.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/dispatcher/OperationHistory.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kAgentModeDaemon = "/usr/local/com.brellix/BrellixAgent/bin/qvagentd.app/Contents/MacOS/qvagentd";
const std::string kAgentModeControlService = "com.brellix.qvagentd.361F9E6E-E597-42D8-9D18-778CEFD9DBFA";
const std::string kAgentModeRelease = "/usr/local/jobs/release";
const std::string kAgentModeNilGuid = "00000000-0000-0000-0000-000000000000";

}  // namespace

namespace {

class AgentModeNamespace : public ::testing::Test {
protected:
    // Everything started inside, the supervisor and its jobs included, uses the namespace's own folders,
    // as on an installed machine: none of the test run's isolation variables.
    // `complete`: a whole installation (the control tool and the system tools too).
    void start(bool supervised, bool complete = false) {
        for (const char* name : {"BX_LOG_STORE", "BX_PREFERENCES_DIR", "BX_NOTIFICATION_DIR", "BX_XPC_ROOT",
                                 "BX_SYSTEM_KEYCHAIN_DIR", "BX_ADMIN_TRUST_DIR", "BX_TEST_CONFIGURATION_HOME"}) {
            if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
            ::unsetenv(name);
        }
        const bxtest::InstalledAgent::Supervisor supervisor{LAUNCHD_PROGRAM, {"--job-output", "/usr/local/jobs"}};
        agent_ = !supervised ? std::make_unique<bxtest::InstalledAgent>("com.brellix")
                 : complete  ? std::make_unique<bxtest::InstalledAgent>("com.brellix", supervisor,
                                                                       bxtest::InstalledAgent::Installation{})
                             : std::make_unique<bxtest::InstalledAgent>("com.brellix", supervisor);
        BX_REQUIRE(*agent_);
        // Every user's records reach the store, as on the platform.
        fs::permissions(agent_->outside("/var/log/unifiedlog"), fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(agent_->outside("/usr/local/jobs"));
        // The installed agent's tools folder, where the daemon runs launchctl from.
        const fs::path tools = agent_->outside(agent_->agentFolder() / "bin/tools");
        fs::create_directories(tools);
        if (!fs::exists(tools / "launchctl")) fs::create_symlink(LAUNCHCTL_PROGRAM, tools / "launchctl");
        // The daemon's "Startup took" line, a debug one, marks the end of its start-up.
        agent_->keepDebugLines();
    }

    bxtest::Result daemon(std::vector<std::string> arguments, uid_t uid = 0) {
        return bxtest::run(inside(bxtest::Launch::program(kAgentModeDaemon, std::move(arguments)), uid), {}, 60s);
    }

    void TearDown() override {
        agent_.reset();
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    }

    bxtest::Launch inside(bxtest::Launch launch, uid_t uid = 0) { return agent_->inside(std::move(launch), uid); }

    void signal(long pid, const char* name) {
        const auto sent = bxtest::run(
            agent_->inside(bxtest::Launch::program("/bin/kill", {std::string("-") + name, std::to_string(pid)})));
        ASSERT_EQ(sent.status, 0) << sent.err;
    }

    // Every record's message, each user's oldest first (root's come first).
    std::vector<std::string> messages() {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(agent_->outside("/var/log/unifiedlog")))
            if (entry.path().extension() == ".log") files.push_back(entry.path());
        // "<uid>.1.log" holds what came before "<uid>.log".
        std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
            const auto key = [](const fs::path& p) {
                const std::string name = p.filename().string();
                return std::pair{std::stol(name), name.find(".1.log") == std::string::npos};
            };
            return key(a) < key(b);
        });
        std::vector<std::string> all;
        for (const auto& file : files)
            for (const auto& record : oslog::readRecords(file)) all.push_back(record.message);
        return all;
    }
    // Lets the held helper go on.
    void release() { std::ofstream(agent_->outside(kAgentModeRelease)) << "go"; }

    // A folder of the namespace's /var/run as the test sees it: that is usually a link to /run, which
    // through the namespace's root would lead to the machine's own.
    fs::path underRun(const fs::path& relative) const {
        return agent_->outside(fs::weakly_canonical("/var/run") / relative);
    }

    // What the daemon's job wrote to its standard output and error.
    std::string jobOutput() {
        std::ifstream in(agent_->outside("/usr/local/jobs/com.brellix.qvagentd.log"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string allMessages() {
        std::string all;
        for (const auto& message : messages()) all += message + "\n";
        return all;
    }
    size_t count(const std::string& text) { return agent_->countLogLines(text); }
    bool waitForLog(const std::string& text, size_t times = 1, std::chrono::seconds limit = 60s) {
        return bxtest::waitUntil([&] { return count(text) >= times; }, limit);
    }
    long startedJob();
    void expectUninstalled(long pid);

    // The texts must appear in this order, each after the one before.
    void expectInOrder(const std::vector<std::string>& texts) {
        const auto all = messages();
        size_t at = 0;
        for (const auto& text : texts) {
            while (at < all.size() && all[at].find(text) == std::string::npos) ++at;
            ASSERT_LT(at, all.size()) << "missing, or out of order: " << text << "\n" << allMessages();
            ++at;
        }
    }

    // The daemon's own records in the operation history.
    std::vector<ns::Dictionary> daemonRecords() {
        std::vector<ns::Dictionary> records;
        const fs::path root = agent_->outside(agent_->agentFolder());
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.path().filename() != OperationHistory::kFileName) continue;
            // Through the daemon's own reader: the file and its journal.
            for (auto& record : OperationHistory(entry.path()).getHistoriesMatching([](const ns::Dictionary& r) {
                     const auto engine = r.find("engineID");
                     return engine != r.end() && engine->second == ns::Value(kAgentModeNilGuid);
                 }))
                records.push_back(std::move(record));
        }
        return records;
    }

    std::vector<std::pair<std::string, std::string>> saved_;
    std::unique_ptr<bxtest::InstalledAgent> agent_;
};

}  // namespace

TEST_F(AgentModeNamespace, CommandLinesAnswerEachUser) {
    start(false);
    const uid_t root = 0, admin = agent_->adminUid(), user = agent_->userUid();
    const std::string invalid = "An invalid command was encountered, nothing to do.\n";
    const std::string notAdmin = "Current user does not have admin privileges.";
    const std::string seeLogs = "Error: See logs for details\n";
    struct Row {
        std::vector<std::string> arguments;
        uid_t uid;
        std::string out, err;
        int status;
    };
    const Row rows[] = {
        {{}, root, "", invalid, 87},
        {{"--update"}, admin, "", invalid, 87},
        {{"agent", "bogus"}, user, "", invalid, 87},
        {{"agent", "-u"}, user, "", "Must run update with root privileges.\n", 0},
        {{"agent", "--uninstall"}, admin, seeLogs, "Must run uninstall with root privileges.\n", 5},
        {{"agent", "--init"}, user, seeLogs, notAdmin, 5},
        {{"agent", "--rollback", "--version", "1.2"}, user, seeLogs, notAdmin, 5},
        {{"--removeSystemCertificates"}, user, "", notAdmin, 0},
        {{"--removeSystemCertificates", "-NSDocumentRevisionsDebugMode", "YES"}, admin, "", "", 0},
    };
    for (const auto& row : rows) {
        std::string line;
        for (const auto& argument : row.arguments) line += argument + " ";
        const auto result = daemon(row.arguments, row.uid);
        EXPECT_EQ(result.status, row.status) << line << row.uid << "\n" << result.err;
        EXPECT_EQ(result.out, row.out) << line << row.uid;
        EXPECT_EQ(result.err, row.err) << line << row.uid;
    }
    EXPECT_EQ(count("Invalid commandline arguments [command: "), 3u);

    const auto help = daemon({"--help"}, user);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("The following commands are listed for information only.\nUsage:\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("--rollback"), std::string::npos) << help.out;

    // No supervisor runs here: the failed installation is recorded, then loading the job fails. Root, an
    // administrator too, as the installer runs it: the data folder is root's.
    const auto rollback = daemon({"agent", "--rollback", "--version", "7.1"}, root);
    EXPECT_EQ(rollback.status, 5) << rollback.err;
    EXPECT_EQ(rollback.out, seeLogs);
    EXPECT_EQ(count("Failed to register with launchctl. See logs for more information"), 1u);
    std::optional<InstallationHistory::Records> installations;
    for (const auto& entry : fs::recursive_directory_iterator(agent_->outside(agent_->agentFolder())))
        if (entry.path().filename() == InstallationHistory::kFileName)
            installations = InstallationHistory::readHistory(entry.path());
    ASSERT_TRUE(installations) << allMessages();
    ASSERT_EQ(installations->size(), 1u);
    EXPECT_EQ(installations->front().version, "7.1");
    EXPECT_FALSE(installations->front().installed);
}

// As the supervisor's job: starts in order, refuses a second instance, reloads per SIGHUP, tells engines
// to subscribe again, and one SIGTERM stops it in order with status 0.
TEST_F(AgentModeNamespace, RunsAsTheSupervisorsJobAndStopsInOrder) {
    start(true);
    ns::DistributedNotificationCenter notifications(underRun("DistributedNotifications"));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ns::Dictionary> resubscribes;
    notifications.addObserverForName("com.brellix.engines.resubscribeevents", [&](const ns::Notification& note) {
        std::lock_guard lock(mutex);
        resubscribes.push_back(note.userInfo);
        changed.notify_all();
    });

    const auto install = daemon({"agent", "--init"});
    ASSERT_EQ(install.status, 0) << install.out << install.err << allMessages();
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(underRun("xpc/system") / kAgentModeControlService); }, 60s))
        << allMessages() << jobOutput()
        << bxtest::run(
               agent_->inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"})))
               .out;
    ASSERT_TRUE(waitForLog("Startup took "));
    expectInOrder({"Running as the agent", " started - version ", "Waiting for the network to start", "Startup took "});
    bool noBreakSpace = false;
    for (const auto& message : messages())
        if (message.find(" started - version ") != std::string::npos)
            noBreakSpace = message.find("\u00A0[") != std::string::npos;
    EXPECT_TRUE(noBreakSpace);

    const auto printed = bxtest::run(
        agent_->inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"})));
    const auto at = printed.out.find("\tpid = ");
    ASSERT_NE(at, std::string::npos) << printed.out;
    const long pid = std::stol(printed.out.substr(at + 7));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return !resubscribes.empty(); }));
        EXPECT_EQ(resubscribes.front(), (ns::Dictionary{{"pid", ns::Value(static_cast<int64_t>(pid))}}));
    }

    auto records = daemonRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().size(), 10u);
    EXPECT_EQ(records.front().at("status"), ns::Value("Running"));
    EXPECT_EQ(records.front().at("groupID"), ns::Value(kAgentModeNilGuid));
    EXPECT_EQ(records.front().at("endTime"), ns::Value(ns::Date::distantFuture()));
    EXPECT_EQ(records.front().at("taskDescription"), ns::Value(*records.front().at("engine").string() + ": started"));

    // (The job's first start may have met the installing process, the same program, and ended so.)
    const size_t refusals = count("Agent already running");
    const auto second = daemon({"agent"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(count("Agent already running"), refusals + 1);
    EXPECT_EQ(daemonRecords().size(), 1u);

    signal(pid, "HUP");
    ASSERT_TRUE(waitForLog("Reloading policy and resetting after HUP signal."));
    signal(pid, "HUP");
    ASSERT_TRUE(waitForLog("Reloading policy and resetting after HUP signal.", 2));
    expectInOrder({"HUP Signal received.", "Reloading policy and resetting after HUP signal.", "HUP Signal received.",
                   "Reloading policy and resetting after HUP signal."});

    // One SIGTERM: the job ends with 0 (the supervisor starts it again later, as a new run).
    const std::string taskId = *records.front().at("taskID").string();
    signal(pid, "TERM");
    ASSERT_TRUE(bxtest::waitUntil([&] { return !fs::exists(agent_->outside("/proc/" + std::to_string(pid))); }, 120s));
    const auto after = bxtest::run(
        agent_->inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"})));
    EXPECT_NE(after.out.find("\tlast exit code = 0\n"), std::string::npos) << after.out;
    expectInOrder(
        {"TERM Signal #1 received.", "Stopping the agent.", "Stopping the scheduler.", "Agent stopped - good bye..."});
    EXPECT_EQ(count("TERM Signal #2"), 0u);
    bool succeeded = false;
    for (const auto& record : daemonRecords())
        if (record.at("taskID") == ns::Value(taskId)) {
            EXPECT_EQ(record.at("status"), ns::Value("Succeeded"));
            EXPECT_LE(*record.at("endTime").date(), ns::Date::now());
            succeeded = true;
        }
    EXPECT_TRUE(succeeded);
}

// The daemon's job started and through its start-up: its pid.
long AgentModeNamespace::startedJob() {
    EXPECT_EQ(daemon({"agent", "--init"}).status, 0);
    EXPECT_TRUE(waitForLog("Startup took ")) << allMessages();
    const auto printed = bxtest::run(
        agent_->inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"})));
    const auto at = printed.out.find("\tpid = ");
    if (at == std::string::npos) return -1;
    return std::stol(printed.out.substr(at + 7));
}

// After an uninstallation: the daemon ended in order (no SIGKILL after ExitTimeOut), its job unloaded, the
// job file and the agent folder gone.
void AgentModeNamespace::expectUninstalled(long pid) {
    ASSERT_TRUE(bxtest::waitUntil([&] { return !fs::exists(agent_->outside("/proc/" + std::to_string(pid))); }, 120s))
        << allMessages();
    ASSERT_TRUE(waitForLog("com.brellix.qvagentd: removed")) << allMessages();
    EXPECT_EQ(count("com.brellix.qvagentd (pid " + std::to_string(pid) + ") exited with status 0"), 1u)
        << allMessages();
    EXPECT_EQ(count("did not exit within ExitTimeOut"), 0u);
    expectInOrder({"Results of attempted certificate removal: ", "Trying to remove system/com.brellix.qvagentd",
                   "Agent stopped - good bye..."});
    EXPECT_FALSE(fs::exists(agent_->outside(agent_->agentFolder())));
    EXPECT_FALSE(fs::exists(agent_->outside("/Library/LaunchDaemons/com.brellix.qvagentd.plist")));
    const auto printed = bxtest::run(
        agent_->inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"})));
    // Unloaded: nothing starts it again.
    EXPECT_NE(printed.status, 0) << printed.out;
}

// Root's uninstall beside the running agent only sets the flag; the agent's watcher of its settings file
// then removes it.
TEST_F(AgentModeNamespace, RootsUninstallBesideTheRunningAgentSetsTheFlagAndTheAgentRemovesItself) {
    start(true);
    const long pid = startedJob();
    ASSERT_GT(pid, 0);
    const auto uninstall = daemon({"agent", "--uninstall"});
    EXPECT_EQ(uninstall.status, 0) << uninstall.err;
    EXPECT_EQ(uninstall.out, "Uninstall flag set.\n");
    ASSERT_TRUE(waitForLog("Uninstall triggered by change to flag")) << allMessages();
    expectUninstalled(pid);
}

// The flag set while a read-only mount keeps the agent folder: the uninstallation fails to delete it but
// still ends the daemon in order and unloads its job, and the flag stays. The next start of the daemon, as
// its job loaded again, finds the flag, uninstalls for good and unloads the job (no restart).
TEST_F(AgentModeNamespace, AKeptAgentFolderKeepsTheFlagAndTheNextStartUninstallsAgain) {
    start(true);
    const long pid = startedJob();
    ASSERT_GT(pid, 0);
    const fs::path jobFile = "/Library/LaunchDaemons/com.brellix.qvagentd.plist";
    const fs::path savedJob = "/usr/local/jobs/saved.plist";
    fs::copy_file(agent_->outside(jobFile), agent_->outside(savedJob));
    const std::string folder = agent_->agentFolder().string();
    const auto sh = [&](const std::string& command) {
        return bxtest::run(inside(bxtest::Launch::program("/bin/sh", {"-c", command})));
    };

    // Held while the flag is set, so the folder is read-only before the daemon sees the change.
    signal(pid, "STOP");
    const auto flagged = daemon({"agent", "--uninstall"});
    EXPECT_EQ(flagged.status, 0) << flagged.err;
    EXPECT_EQ(flagged.out, "Uninstall flag set.\n");
    const auto mounted =
        sh("mount --bind '" + folder + "' '" + folder + "' && mount -o remount,bind,ro '" + folder + "'");
    ASSERT_EQ(mounted.status, 0) << mounted.out << mounted.err;
    signal(pid, "CONT");
    ASSERT_TRUE(bxtest::waitUntil([&] { return !fs::exists(agent_->outside("/proc/" + std::to_string(pid))); }, 120s))
        << allMessages();
    ASSERT_TRUE(waitForLog("com.brellix.qvagentd: removed")) << allMessages();
    EXPECT_EQ(count("com.brellix.qvagentd (pid " + std::to_string(pid) + ") exited with status 0"), 1u)
        << allMessages();
    EXPECT_EQ(count("Failed to uninstall agent. Error: "), 1u) << allMessages();
    EXPECT_FALSE(fs::exists(agent_->outside(jobFile)));
    EXPECT_TRUE(fs::exists(agent_->outside(agent_->agentFolder() / "Data/agent.settings.plist")));
    EXPECT_EQ(bxtest::run(inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"})))
                  .status,
              3);

    // The folder writable again, the job loaded again: its start uninstalls.
    const auto unmounted = sh("umount -l '" + folder + "'");
    ASSERT_EQ(unmounted.status, 0) << unmounted.out << unmounted.err;
    fs::copy_file(agent_->outside(savedJob), agent_->outside(jobFile));
    const size_t exitsBefore = count("com.brellix.qvagentd (pid ");
    const size_t cleanExitsBefore = count(") exited with status 0");
    const auto loaded =
        bxtest::run(inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"bootstrap", "system", jobFile.string()})));
    ASSERT_EQ(loaded.status, 0) << loaded.out << loaded.err;
    ASSERT_TRUE(waitForLog("com.brellix.qvagentd: removed", 2, 120s)) << allMessages();
    EXPECT_FALSE(fs::exists(agent_->outside(agent_->agentFolder())));
    EXPECT_FALSE(fs::exists(agent_->outside(jobFile)));
    EXPECT_EQ(bxtest::run(inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"})))
                  .status,
              3);
    // One more start of the job, which ended with 0 and was not restarted; no ExitTimeOut kill either.
    EXPECT_EQ(count("com.brellix.qvagentd (pid "), exitsBefore + 1) << allMessages();
    EXPECT_EQ(count(") exited with status 0"), cleanExitsBefore + 1) << allMessages();
    EXPECT_EQ(count("did not exit within ExitTimeOut"), 0u);
    EXPECT_EQ(count("Failed to uninstall agent. Error: "), 1u);
}

// An administrator's request through the control tool is answered before the daemon ends; a plain user's
// changes nothing.
TEST_F(AgentModeNamespace, AnAdministratorsUninstallThroughTheControlToolRemovesTheAgent) {
    start(true, true);
    const long pid = startedJob();
    ASSERT_GT(pid, 0);
    const auto ctl = [&](uid_t uid) {
        return bxtest::run(
            inside(bxtest::Launch::program(agent_->agentFolder() / "bin/qvagentctl", {"uninstall"}), uid), {}, 120s);
    };
    const auto refused = ctl(agent_->userUid());
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "Uninstall failed: Calling application does not have admin privileges\n");
    EXPECT_TRUE(fs::exists(agent_->outside(agent_->agentFolder() / "bin/qvagentctl")));

    const auto done = ctl(agent_->adminUid());
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "Uninstall complete.\n");
    expectUninstalled(pid);
}

// A damaged key file fails every unlock of the secure store service. Its critical state reports reach the
// agent's telemetry file through the engine SDK's telemetry service as one event: the daemon holds back the
// later ones by their identifier, while the service logs every failure.
TEST_F(AgentModeNamespace, ADamagedKeyFileReachesTelemetryAsOneCriticalEvent) {
    start(true);
    ASSERT_EQ(daemon({"agent", "--init"}).status, 0);
    ASSERT_TRUE(waitForLog("Startup took ")) << allMessages();
    const fs::path data = agent_->outside(agent_->agentFolder() / "Data");
    // The start-up's secure store reads made the keychain and its key file.
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(data / "agent.KeyFile"); }, 60s)) << allMessages();
    std::ofstream(data / "agent.KeyFile", std::ios::trunc).flush();

    const auto printed = bxtest::run(
        agent_->inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"})));
    const auto at = printed.out.find("\tpid = ");
    ASSERT_NE(at, std::string::npos) << printed.out;
    const long pid = std::stol(printed.out.substr(at + 7));
    // Each reload reads the scheduler's state from the secure store.
    const std::string unlockFailed = "Failed to unlock private keychain";
    const std::string heldBack = "Not reporting event builtin:diagostics:CriticalState: last reported was within";
    for (size_t reloads = 1; reloads <= 2; ++reloads) {
        signal(pid, "HUP");
        ASSERT_TRUE(waitForLog("Reloading policy and resetting after HUP signal.", reloads)) << allMessages();
        ASSERT_TRUE(waitForLog(unlockFailed, reloads, 120s)) << allMessages();
    }
    // The reports travel without waiting; the second one is held back once it arrives.
    ASSERT_TRUE(waitForLog(heldBack, 1, 120s)) << allMessages();

    const auto criticalEvents = [&] {
        std::ifstream in(data / "Telemetry.txt");
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<ak::diagnostics::CAppInsightsEvent> events;
        for (const auto& line : TelemetryQueue::decodeLines(content)) {
            ak::diagnostics::CAppInsightsEvent event{pk::CJsonObject(line)};
            for (const auto& [key, value] : event.GetProperties())
                if (key == "diag origin" && value == "Keyhold::UnlockKeychain" &&
                    event.GetName() == "diag::error::critical")
                    events.push_back(event);
        }
        return events;
    };
    ASSERT_TRUE(bxtest::waitUntil([&] { return !criticalEvents().empty(); }, 60s)) << allMessages();
    const auto events = criticalEvents();
    ASSERT_EQ(events.size(), 1u);
    std::map<std::string, std::string> properties;
    for (const auto& [key, value] : events[0].GetProperties()) properties[key] = value;
    EXPECT_NE(properties["diag message"].find(unlockFailed), std::string::npos) << properties["diag message"];
    EXPECT_GE(count(unlockFailed), 2u);
}

// A SIGTERM while start-up is at step 7 waits for the signal sources and then stops the daemon in order.
TEST_F(AgentModeNamespace, ASigtermDuringStartUpStopsAfterStartUp) {
    start(false);
    bxtest::Child held(inside(bxtest::Launch::program(AGENT_MODE_HELD, {"start", kAgentModeRelease})));
    const std::string pidLine = held.readLine();
    ASSERT_EQ(pidLine.rfind("PID ", 0), 0u) << pidLine;
    ASSERT_EQ(held.readLine(), "HELD");
    signal(std::stol(pidLine.substr(4)), "TERM");
    // kill has made the signal pending when it returns: it waits for the sources.
    release();
    EXPECT_EQ(held.readLine(), "THREADS 1");
    EXPECT_EQ(held.wait(), 0);
    // The signal is taken once the sources deliver (after publication); its stop waits for the run loop.
    expectInOrder(
        {"Running as the agent", "TERM Signal #1 received.", "Stopping the agent.", "Agent stopped - good bye..."});
    expectInOrder({"Startup took ", "Stopping the agent."});
}

// The third SIGTERM ends the daemon at once, with status 0, while the first one's shut-down still runs.
TEST_F(AgentModeNamespace, TheThirdSigtermEndsAHeldShutDownAtOnce) {
    start(false);
    bxtest::Child held(inside(bxtest::Launch::program(AGENT_MODE_HELD, {"end", kAgentModeRelease})));
    const std::string pidLine = held.readLine();
    ASSERT_EQ(pidLine.rfind("PID ", 0), 0u) << pidLine;
    const long pid = std::stol(pidLine.substr(4));
    ASSERT_TRUE(waitForLog("Startup took "));
    signal(pid, "TERM");
    ASSERT_EQ(held.readLine(), "HELD");
    signal(pid, "TERM");
    ASSERT_TRUE(waitForLog("TERM Signal #2 received."));
    signal(pid, "TERM");
    EXPECT_EQ(held.wait(), 0);
    EXPECT_EQ(count("This is TERM signal #3 - force-terminating now"), 1u);
    EXPECT_EQ(count("Agent stopped - good bye..."), 0u);
}

// Without a usable network no start-up check-in is dispatched; exactly one once the network comes up.
TEST_F(AgentModeNamespace, TheStartUpCheckInWaitsForTheNetwork) {
    start(false);
    // Its only interface is loopback, which counts as a network here.
    bxtest::Child held(inside(
        bxtest::Launch::program(AGENT_MODE_HELD, {"network", kAgentModeRelease}).set("BX_PATH_MONITOR_LOOPBACK", "1")));
    const std::string pidLine = held.readLine();
    if (pidLine.empty() && held.wait() == 77) GTEST_SKIP() << "no private network here";
    ASSERT_EQ(pidLine.rfind("PID ", 0), 0u) << pidLine;
    ASSERT_TRUE(waitForLog("Startup took ")) << allMessages();
    EXPECT_EQ(count("Network available, running checkin..."), 0u);
    release();
    ASSERT_EQ(held.readLine(), "UP");
    ASSERT_TRUE(waitForLog("Network available, running checkin...")) << allMessages();
    signal(std::stol(pidLine.substr(4)), "TERM");
    EXPECT_EQ(held.wait(), 0);
    EXPECT_EQ(count("Network available, running checkin..."), 1u);
    expectInOrder({"Waiting for the network to start", "Startup took ", "Network available, running checkin...",
                   "Agent stopped - good bye..."});
}

namespace {

// The outside pid of a process of the namespace by its pid there; -1 when none.
long agentModeOutsidePid(long insidePid) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("NSpid:", 0) != 0) continue;
            std::istringstream fields(line.substr(6));
            std::vector<long> pids;
            for (long pid; fields >> pid;) pids.push_back(pid);
            if (pids.size() > 1 && pids.back() == insidePid) return pids.front();
        }
    }
    return -1;
}

// Context switches of every thread of the process.
std::map<std::string, long> agentModeSwitches(long pid) {
    std::map<std::string, long> switches;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream status(task.path() / "status");
        long total = 0;
        std::string name;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(6);
            if (line.find("ctxt_switches:") != std::string::npos) total += std::stol(line.substr(line.find(':') + 1));
        }
        switches[task.path().filename().string() + " " + name] = total;
    }
    return switches;
}

std::string agentModeRollup(long pid, const std::string& key) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind(key + ":", 0) == 0) return line;
    return "";
}

}  // namespace

// The figures of the design record, run by hand in a Release build (the machine's load makes times vary;
// wake-ups are the firm figure): exec to the control service published, wake-ups of every thread while
// idle for 300 s after 100 connections, memory, and SIGTERM to exit.
TEST_F(AgentModeNamespace, DISABLED_IdleCostsOfTheInstalledDaemon) {
    start(true);
    ASSERT_EQ(daemon({"agent", "--init"}).status, 0);
    const fs::path socket = underRun("xpc/system") / kAgentModeControlService;
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(socket); }, 60s));
    ASSERT_TRUE(waitForLog("Startup took "));
    const auto printed = bxtest::run(
        agent_->inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"print", "system/com.brellix.qvagentd"})));
    const long pid = agentModeOutsidePid(std::stol(printed.out.substr(printed.out.find("\tpid = ") + 7)));
    ASSERT_GT(pid, 0);

    // Exec (the process's start) to the socket's creation, both on the wall clock.
    std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), {});
    std::istringstream afterName(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(afterName), {}};
    const double startTicks = std::stod(fields.at(19));
    long bootTime = 0;
    std::ifstream procStat("/proc/stat");
    for (std::string line; std::getline(procStat, line);)
        if (line.rfind("btime ", 0) == 0) bootTime = std::stol(line.substr(6));
    struct stat socketInfo {};
    ASSERT_EQ(::stat(socket.c_str(), &socketInfo), 0);
    const double started = bootTime + startTicks / ::sysconf(_SC_CLK_TCK);
    const double published = socketInfo.st_ctim.tv_sec + socketInfo.st_ctim.tv_nsec / 1e9;
    std::cout << "exec to published: " << published - started << " s (clock ticks of 10 ms)\n";

    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    std::this_thread::sleep_for(30s);  // the connections' ends and the start-up check-in settle first
    const auto before = agentModeSwitches(pid);
    std::this_thread::sleep_for(300s);
    const auto after = agentModeSwitches(pid);
    long total = 0;
    for (const auto& [task, count] : after) {
        const long woke = count - (before.count(task) ? before.at(task) : 0);
        total += woke;
        if (woke)
            std::cout << "  thread " << task << (task.rfind(std::to_string(pid) + " ", 0) == 0 ? " (main)" : "") << ": "
                      << woke << " context switches\n";
    }
    std::cout << "idle 300 s: " << total << " context switches in " << after.size() << " threads\n";
    std::cout << agentModeRollup(pid, "Rss") << "\n" << agentModeRollup(pid, "Pss") << "\n";

    const auto stopAt = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(bxtest::waitUntil([&] { return !fs::exists("/proc/" + std::to_string(pid) + "/task"); }, 60s));
    std::cout << "SIGTERM to exit: " << std::chrono::duration<double>(std::chrono::steady_clock::now() - stopAt).count()
              << " s\n";
}

// Start-up figure, run by hand (before and after a change, interleaved): from the supervisor being asked
// to start the job to the control service's socket accepting a connection, over ten fresh installations;
// prints each and the median.
TEST_F(AgentModeNamespace, DISABLED_StartToTheControlServiceAccepting) {
    std::vector<double> seconds;
    for (int run = 0; run < 10; ++run) {
        start(true);
        const fs::path socket = underRun("xpc/system") / kAgentModeControlService;
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(daemon({"agent", "--init"}).status, 0);
        // Polled every 2 ms: the figure is a few hundred milliseconds.
        const auto accepting = [&] {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
            const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return accepted;
        };
        while (!accepting()) {
            ASSERT_LT(std::chrono::steady_clock::now() - asked, 60s);
            std::this_thread::sleep_for(2ms);
        }
        seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
        std::cout << "start to accepting: " << seconds.back() << " s\n";
        ASSERT_TRUE(waitForLog("Startup took "));
        agent_.reset();
    }
    std::sort(seconds.begin(), seconds.end());
    std::cout << "median: " << (seconds[4] + seconds[5]) / 2 << " s\n";
}
