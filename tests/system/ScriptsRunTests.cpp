// scripts/run as a user meets it, on this build (BX_RUN_BUILD): it starts, the line it prints reaches the
// agent, and however it ends (kill -9 included) no process of it stays, its state folder goes (at the latest
// with the next run) and the machine's folders are as before.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/FileText.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a run could make or change on the machine: the folders its namespace lays over or makes (type, mode and
// owner; their contents and times are left out, since other programs of a shared machine may log or test there
// meanwhile, and scripts/test lists them around its whole run), the top ones among them included. Other names
// at the root are the machine's, which may come and go meanwhile.
std::string machineListing() {
    const std::string script = R"(
for folder in /var/log/unifiedlog /Library /var/run/DistributedNotifications /var/run/xpc /var/run/launchd \
              /var/db/receipts /usr/local/acme /usr/local/com.brellix /Volumes /private /private/tmp /System \
              /run/systemd; do
  stat -c '%n %F %a %U' "$folder" 2>/dev/null || echo "$folder absent"
done)";
    const auto listing = bxtest::run(bxtest::Launch::program("/bin/bash", {"-c", script}));
    return listing.out;
}

// The process and every process started below it, by pid.
std::set<pid_t> processTree(pid_t root) {
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // "pid (comm) state ppid …": comm may hold blanks, the last ')' ends it.
            const std::string stat = bxtest::fileText(entry.path() / "stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            char state = 0;
            long parent = 0;
            rest >> state >> parent;
            const pid_t pid = static_cast<pid_t>(std::stol(name));
            if (tree.count(static_cast<pid_t>(parent)) && tree.insert(pid).second) grew = true;
        }
    }
    return tree;
}

// Running, not a zombie waiting for its parent.
bool running(pid_t pid) {
    const std::string stat = bxtest::fileText("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// One scripts/run, read up to the line that says it is running.
struct ScriptRun {
    bxtest::Child script;
    std::string state;  // its state folder
    std::string wayIn;  // the nsenter line it printed
    std::string output;

    // `root` holds the run's state folder: a private one, since a run removes every ended run's folder in its
    // root, other sessions' runs in /tmp among them.
    explicit ScriptRun(const std::string& root)
        : script([&root] {
              auto launch = bxtest::Launch::program(BX_SOURCE_DIR "/scripts/run");
              launch.set("BX_RUN_BUILD", BX_TEST_BINARY_DIR);
              launch.set("BX_RUN_ROOT", root);
              launch.captureErrors = true;
              return launch;
          }()) {}

    // Reads until `until` begins a line; false at the end of the output.
    bool readUntil(const std::string& until) {
        const std::regex stateLine(
            R"(^console listening on https://localhost:[0-9]+ \(state in (/.*/bx-run\.[^/]+)/console\)$)");
        const std::regex wayInLine(R"(^  \(the same as: sudo (nsenter .*)\)$)");
        for (;;) {
            const std::string line = script.readLine();
            // An empty line once the script ended is the end of its output.
            if (line.empty() && script.waitFor(0ms)) return false;
            output += line + "\n";
            std::smatch match;
            if (std::regex_match(line, match, stateLine)) state = match[1].str();
            if (std::regex_match(line, match, wayInLine)) wayIn = match[1].str();
            if (line.rfind(until, 0) == 0) return true;
        }
    }
};

std::vector<std::string> wordsOfLine(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Stops the run's broker (a child of the script) once the agent starts its MQTT service, for `pause`.
void pauseTheBroker(pid_t script, std::chrono::seconds pause) {
    const auto starting = [] {
        return bxtest::fileText(BX_TEST_BINARY_DIR "/run-log/0.log").find("starting mqtt service") != std::string::npos;
    };
    if (!bxtest::waitUntil(starting, 120s, 100ms)) return;  // the run's own checks report what went wrong
    for (const pid_t pid : processTree(script)) {
        if (bxtest::fileText("/proc/" + std::to_string(pid) + "/comm") != "mosquitto\n") continue;
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(pause);
        ::kill(pid, SIGCONT);
        return;
    }
}

void expectAllEnded(const std::set<pid_t>& processes, std::chrono::seconds within) {
    std::vector<pid_t> left;
    bxtest::waitUntil(
        [&] {
            left.clear();
            for (const pid_t pid : processes)
                if (running(pid)) left.push_back(pid);
            return left.empty();
        },
        within);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

TEST(ScriptsRunTest, ReachableAndNothingLeftHoweverItEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "scripts/run needs root";
    const std::string before = machineListing();

    const bxtest::TempDir root;
    // The run's log store: the pause below watches the new one, never a log left by an earlier run.
    fs::remove_all(BX_TEST_BINARY_DIR "/run-log");
    auto first = std::make_unique<ScriptRun>(root.path().string());
    // A slow machine, made certain: the broker answers the agent's MQTT service only 5 s after the policy
    // started it. The sample reports' results must still reach the broker, not wait for the queue's retry.
    std::thread pause([pid = first->script.pid()] { pauseTheBroker(pid, 5s); });
    const bool ran = first->readUntil("running;");
    pause.join();
    ASSERT_TRUE(ran) << first->output << first->script.errors();
    ASSERT_FALSE(first->state.empty()) << first->output;
    // Every wait of the script ended in what it waited for; one that did not names it, first.
    const std::regex gaveUp(R"(\(not within [0-9]+ s: .*\))");
    for (auto it = std::sregex_iterator(first->output.begin(), first->output.end(), gaveUp);
         it != std::sregex_iterator(); ++it)
        ADD_FAILURE() << "scripts/run waited in vain: " << it->str() << "\n" << first->output;
    // One task of each sample engine ran through the engine framework and the history shows it.
    for (const char* engine : {BX_SAMPLE_COMMAND_LINE_ENGINE_ID, BX_SAMPLE_RPC_ENGINE_ID, BX_SAMPLE_SERVICE_ENGINE_ID})
        EXPECT_TRUE(std::regex_search(first->output, std::regex(std::string(engine) + " .*Succeeded")))
            << engine << "\n"
            << first->output;
    // The sample reports' results reached the MQTT broker the sample policy routes them to, through the agent's
    // connected MQTT service; the console's result service took none of them.
    EXPECT_TRUE(std::regex_search(first->output,
                                  std::regex("MQTT: [1-9][0-9]* result\\(s\\) on results/sample-report/\\.\\.\\.\n")))
        << first->output;
    EXPECT_NE(first->output.find("MQTT: the agent's service is connected from 127.0.0.1:"), std::string::npos)
        << first->output;
    EXPECT_NE(first->output.find("results at the console:\nuploads in console.log: 0\n"), std::string::npos)
        << first->output;
    // The console's demo package, downloaded by its manifest key and shown.
    EXPECT_NE(first->output.find("$ cat /private/tmp/demo-download/demo.txt\nHello from the local console.\n"),
              std::string::npos)
        << first->output;
    EXPECT_EQ(fs::status(first->state).permissions() & fs::perms::all, fs::perms::owner_all);
    // The sample package came through the check-in's binary update run, not with the agent's layout: the
    // history and the package list show it, and the run found the agent itself current.
    const auto history = first->output.find("$ qvagentctl installation-history --result all\n");
    const auto packages = first->output.find("$ qvagentctl list-packages\n");
    ASSERT_NE(history, std::string::npos) << first->output;
    ASSERT_NE(packages, std::string::npos) << first->output;
    EXPECT_NE(first->output.substr(history, packages - history).find("BXSAMPLE"), std::string::npos) << first->output;
    EXPECT_NE(first->output.find("BXSAMPLE", packages), std::string::npos) << first->output;
    EXPECT_EQ(first->output.find("(exit "), std::string::npos) << first->output;
    const std::string log = bxtest::fileText(BX_TEST_BINARY_DIR "/run-log/0.log");
    EXPECT_NE(log.find("PostInstall script for BXSAMPLE succeeded with: "), std::string::npos);
    EXPECT_EQ(log.find("Agent update failed"), std::string::npos);
    EXPECT_EQ(log.find("Installation failed for "), std::string::npos);

    // The printed line and scripts/ctl reach the agent.
    ASSERT_FALSE(first->wayIn.empty()) << first->output;
    const auto words = wordsOfLine(first->wayIn);
    // As typed in a user's shell: none of the test run's own folders.
    auto typed = bxtest::Launch::program("/usr/bin/nsenter", std::vector<std::string>(words.begin() + 1, words.end()));
    for (const char* name : {"BX_LOG_STORE", "BX_PREFERENCES_DIR", "BX_NOTIFICATION_DIR", "BX_XPC_ROOT",
                             "BX_SYSTEM_KEYCHAIN_DIR", "BX_ADMIN_TRUST_DIR", "BX_TEST_CONFIGURATION_HOME"})
        typed.unset(name);
    const auto printed = bxtest::run(typed);
    EXPECT_EQ(printed.status, 0) << printed.out << printed.err;
    EXPECT_NE(printed.out.find("Registration state: Registered"), std::string::npos) << printed.out;
    // The policy checks in every minute: on a slow machine one comes between the two. Made certain here.
    const auto checkIn = bxtest::run(bxtest::Launch::program(BX_SOURCE_DIR "/scripts/ctl", {"update", "--checkin"})
                                         .set("BX_RUN_STATE", first->state));
    EXPECT_EQ(checkIn.status, 0) << checkIn.out << checkIn.err;
    const auto ctl = bxtest::run(
        bxtest::Launch::program(BX_SOURCE_DIR "/scripts/ctl", {"status"}).set("BX_RUN_STATE", first->state));
    EXPECT_EQ(ctl.status, 0) << ctl.out << ctl.err;
    // The same agent's status but for the check-in's time.
    const std::regex checkInTime("  Last check-in time: [^\n]*\n");
    EXPECT_EQ(std::regex_replace(ctl.out, checkInTime, ""), std::regex_replace(printed.out, checkInTime, ""));
    // The agent's log lines are in the log file, not on the terminal.
    EXPECT_NE(bxtest::fileText(BX_TEST_BINARY_DIR "/run-log/0.log").find("qvagentd\t"), std::string::npos);

    // kill -9: every process of the run ends within 5 s.
    const std::set<pid_t> processes = processTree(first->script.pid());
    EXPECT_GE(processes.size(), 5u);  // the script, the console, the host, the supervisor, the daemon, …
    first->script.signal(SIGKILL);
    EXPECT_EQ(first->script.wait(), -SIGKILL);
    expectAllEnded(processes, 5s);
    EXPECT_TRUE(fs::exists(first->state));  // nothing could remove it

    // The next run removes it before it starts, and ends in order on Ctrl-C.
    ScriptRun second(root.path().string());
    ASSERT_TRUE(second.readUntil("console listening")) << second.output << second.script.errors();
    EXPECT_FALSE(fs::exists(first->state));
    ASSERT_TRUE(second.readUntil("running;")) << second.output << second.script.errors();
    const std::set<pid_t> secondProcesses = processTree(second.script.pid());
    second.script.signal(SIGINT);
    EXPECT_EQ(second.script.wait(), 130);
    expectAllEnded(secondProcesses, 5s);
    EXPECT_FALSE(fs::exists(second.state));

    EXPECT_EQ(machineListing(), before);
}

}  // namespace
