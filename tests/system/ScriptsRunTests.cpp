// scripts/run as a user meets it, on this build (BX_RUN_BUILD): it starts, the line it prints reaches the
// agent, its terminal shows no error of a healthy run, two runs at once keep logs of their own, and however
// it ends (kill -9, a closed terminal, Ctrl-C) no process of it stays, its state folder goes (at the latest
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

// One scripts/run, read up to the line that says it is running: its terminal, standard output and error
// as they come.
struct ScriptRun {
    bxtest::Child script;
    std::string state;    // its state folder
    std::string wayIn;    // the nsenter line it printed
    std::string logFile;  // root's file of its log store
    std::string output;

    // `root` holds the run's state folder: a private one, since a run removes every ended run's folder in its
    // root, other sessions' runs in /tmp among them. `where`: as started from a pipe, on a terminal of its own
    // (a pseudo-terminal of `script`, which passes it on and whose closing is a hang-up), or on a machine
    // without Node.js.
    enum class Where { plain, terminal, withoutNode };
    explicit ScriptRun(const std::string& root, Where where = Where::plain)
        : script([&root, where] {
              auto launch = bxtest::Launch::program(BX_SOURCE_DIR "/scripts/run");
              if (where == Where::terminal)
                  launch =
                      bxtest::Launch::program("/usr/bin/script", {"-qfec", BX_SOURCE_DIR "/scripts/run", "/dev/null"});
              // A machine without Node.js, as far as the run can tell: node and npm, where they are, are
              // /dev/null in a mount namespace of its own.
              if (where == Where::withoutNode)
                  launch = bxtest::Launch::program(
                      "/usr/bin/unshare",
                      {"-m", "/bin/sh", "-c",
                       "for tool in node npm; do path=$(command -v $tool) && mount --bind /dev/null \"$path\"; done; "
                       "if node --version >/dev/null 2>&1; then echo 'node still runs'; exit 99; fi; exec \"$0\"",
                       BX_SOURCE_DIR "/scripts/run"});
              launch.set("BX_RUN_BUILD", BX_TEST_BINARY_DIR);
              launch.set("BX_RUN_ROOT", root);
              launch.mergeErrors = true;
              return launch;
          }()) {}

    // Reads until `until` begins a line; false at the end of the output.
    bool readUntil(const std::string& until) {
        const std::regex stateLine(
            R"(^console listening on https://localhost:[0-9]+ \(state in (/.*/bx-run\.[^/]+)/console\)$)");
        const std::regex wayInLine(R"(^  \(the same as: sudo (nsenter .*)\)$)");
        const std::regex logLine(R"(^the agent's log: (/.*/0\.log)$)");
        for (;;) {
            std::string line = script.readLine();
            // An empty line once the script ended is the end of its output.
            if (line.empty() && script.waitFor(0ms)) return false;
            if (!line.empty() && line.back() == '\r') line.pop_back();  // from a terminal
            output += line + "\n";
            std::smatch match;
            if (std::regex_match(line, match, stateLine)) state = match[1].str();
            if (std::regex_match(line, match, wayInLine)) wayIn = match[1].str();
            if (logFile.empty() && std::regex_match(line, match, logLine)) logFile = match[1].str();
            if (line.rfind(until, 0) == 0) return true;
        }
    }
};

// The terminal's lines of the agent's log records at a level (E error, C critical, W warning).
std::vector<std::string> logLinesOnTheTerminal(const std::string& output, const std::string& levels) {
    const std::regex record("^[A-Za-z0-9_.-]+: [" + levels + "] /.*$");
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, record)) lines.push_back(line);
    return lines;
}

std::vector<std::string> wordsOfLine(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Stops the run's broker (a child of the script) once the agent starts its MQTT service, for `pause`.
void pauseTheBroker(pid_t script, const std::string& log, std::chrono::seconds pause) {
    const auto starting = [&log] { return bxtest::fileText(log).find("starting mqtt service") != std::string::npos; };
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

// A check-in interval the console would not take is named before anything starts: no state folder, no log.
TEST(ScriptsRunTest, ABadCheckInIntervalIsNamedAndNothingStarts) {
    if (::geteuid() != 0) GTEST_SKIP() << "scripts/run needs root";
    const bxtest::TempDir root;
    for (const std::string value : {"abc", "59", "60s", "-60", "31622401", "99999999999"}) {
        const auto run = bxtest::run(bxtest::Launch::program(BX_SOURCE_DIR "/scripts/run")
                                         .set("BX_RUN_BUILD", BX_TEST_BINARY_DIR)
                                         .set("BX_RUN_ROOT", root.path().string())
                                         .set("BX_RUN_CHECKIN_INTERVAL", value));
        EXPECT_EQ(run.status, 2) << value << ": " << run.out << run.err;
        EXPECT_EQ(run.err, "run: BX_RUN_CHECKIN_INTERVAL must be a number of seconds from 60 to 31622400, not '" +
                               value + "'\n");
        EXPECT_EQ(run.out, "") << value;
    }
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(ScriptsRunTest, ReachableAndNothingLeftHoweverItEnds) {
    if (::geteuid() != 0) GTEST_SKIP() << "scripts/run needs root";
    const std::string before = machineListing();

    const bxtest::TempDir root;
    // Two runs at once, each with a log store of its own: the second's start must not empty the first's.
    auto first = std::make_unique<ScriptRun>(root.path().string());
    ASSERT_TRUE(first->readUntil("the agent's log: ")) << first->output;
    // The one beside, on a machine without Node.js: the run never needs it.
    ScriptRun beside(root.path().string(), ScriptRun::Where::withoutNode);
    ASSERT_TRUE(beside.readUntil("the agent's log: ")) << beside.output;
    EXPECT_NE(first->logFile, beside.logFile);
    // A slow machine, made certain: the broker answers the agent's MQTT service only 5 s after the policy
    // started it. The sample reports' results must still reach the broker, not wait for the queue's retry.
    std::thread pause([pid = first->script.pid(), log = first->logFile] { pauseTheBroker(pid, log, 5s); });
    const bool ran = first->readUntil("running;");
    pause.join();
    ASSERT_TRUE(ran) << first->output;
    ASSERT_FALSE(first->state.empty()) << first->output;
    ASSERT_TRUE(beside.readUntil("running;")) << beside.output;
    // Every wait of the script ended in what it waited for; one that did not names it, first.
    const std::regex gaveUp(R"(\(not within [0-9]+ s: .*\))");
    for (const ScriptRun* run : {first.get(), &beside})
        for (auto it = std::sregex_iterator(run->output.begin(), run->output.end(), gaveUp);
             it != std::sregex_iterator(); ++it)
            ADD_FAILURE() << "scripts/run waited in vain: " << it->str() << "\n" << run->output;
    // A healthy run's terminal: no error, at most a handful of warnings (each a condition of its own: the
    // policy's engine without a signer rule is told once, not at every check-in).
    for (const ScriptRun* run : {first.get(), &beside}) {
        EXPECT_EQ(logLinesOnTheTerminal(run->output, "EC"), std::vector<std::string>{}) << run->output;
        const auto warnings = logLinesOnTheTerminal(run->output, "W");
        EXPECT_LE(warnings.size(), 3u) << ::testing::PrintToString(warnings);
        EXPECT_EQ(std::set<std::string>(warnings.begin(), warnings.end()).size(), warnings.size())
            << ::testing::PrintToString(warnings);
        // The run's own task history: no task failed once the agent was registered. Before, only the daemon's
        // start-up check-ins of an agent without a policy could (their failure is the unregistered state).
        const auto tasks = run->output.find("$ qvagentctl task-history\n");
        const auto results = run->output.find("results at the console:", tasks);
        ASSERT_NE(tasks, std::string::npos) << run->output;
        ASSERT_NE(results, std::string::npos) << run->output;
        std::istringstream history(run->output.substr(tasks, results - tasks));
        bool checkedIn = false;
        for (std::string line; std::getline(history, line);) {
            const bool checkIn = line.find("Agent Updater: CheckIn") != std::string::npos;
            if (line.find("Failed") != std::string::npos)
                EXPECT_TRUE(checkIn && !checkedIn) << line << "\n" << run->output;
            if (checkIn && line.find("Succeeded") != std::string::npos) checkedIn = true;
        }
        EXPECT_TRUE(checkedIn) << run->output;
    }
    // One task of each sample engine ran through the engine framework and the history shows it.
    for (const char* engine : {BX_SAMPLE_COMMAND_LINE_ENGINE_ID, BX_SAMPLE_RPC_ENGINE_ID, BX_SAMPLE_SERVICE_ENGINE_ID})
        EXPECT_TRUE(std::regex_search(first->output, std::regex(std::string(engine) + " .*Succeeded")))
            << engine << "\n"
            << first->output;
    // The sample reports' results reached the MQTT broker the sample policy routes them to, through the agent's
    // connected MQTT service; the console's result service took none of them, and says so.
    EXPECT_TRUE(std::regex_search(first->output,
                                  std::regex("MQTT: [1-9][0-9]* result\\(s\\) on results/sample-report/\\.\\.\\.\n")))
        << first->output;
    EXPECT_NE(first->output.find("MQTT: the agent's service is connected from 127.0.0.1:"), std::string::npos)
        << first->output;
    EXPECT_NE(first->output.find("results at the console:\n  none: the sample policy routes the sample reports' "
                                 "results to the MQTT broker (below)\nuploads in console.log: 0\n"),
              std::string::npos)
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
    // Both logs whole: each its own agent's, from the start to the sample package.
    for (const ScriptRun* run : {first.get(), &beside}) {
        const std::string log = bxtest::fileText(run->logFile);
        EXPECT_NE(log.find("PostInstall script for BXSAMPLE succeeded with: "), std::string::npos) << run->logFile;
        EXPECT_NE(log.find("starting mqtt service"), std::string::npos) << run->logFile;
        EXPECT_EQ(log.find("Agent update failed"), std::string::npos) << run->logFile;
        EXPECT_EQ(log.find("Installation failed for "), std::string::npos) << run->logFile;
        // Root's records, which no other account can read; the folder takes every user's own file.
        EXPECT_EQ(fs::status(run->logFile).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(fs::status(fs::path(run->logFile).parent_path()).permissions() & fs::perms::mask,
                  fs::perms::all | fs::perms::sticky_bit);
    }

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
    EXPECT_NE(bxtest::fileText(first->logFile).find("qvagentd\t"), std::string::npos);

    // kill -9: every process of the run ends within 5 s, while the script is still an unreaped zombie (the
    // log's followers among them, whose `--pid` sees a zombie as alive).
    const std::set<pid_t> processes = processTree(first->script.pid());
    EXPECT_GE(processes.size(), 5u);  // the script, the console, the host, the supervisor, the daemon, …
    first->script.signal(SIGKILL);
    expectAllEnded(processes, 5s);
    EXPECT_EQ(first->script.wait(), -SIGKILL);
    EXPECT_TRUE(fs::exists(first->state));  // nothing could remove it
    EXPECT_TRUE(fs::exists(first->logFile));

    // The next run removes it before it starts; its terminal closed (a hang-up), it still removes its own
    // state folder, the console's authority key among it, and every process ends.
    ScriptRun next(root.path().string(), ScriptRun::Where::terminal);
    ASSERT_TRUE(next.readUntil("console listening")) << next.output;
    EXPECT_FALSE(fs::exists(first->state));
    ASSERT_TRUE(next.readUntil("running;")) << next.output;
    const std::set<pid_t> nextProcesses = processTree(next.script.pid());
    next.script.signal(SIGKILL);  // `script`, which holds the terminal
    next.script.wait();
    expectAllEnded(nextProcesses, 60s);
    EXPECT_FALSE(fs::exists(next.state)) << next.output;
    EXPECT_TRUE(fs::exists(next.logFile));

    // The run beside them all along ends in order on Ctrl-C, and its log stays.
    const std::set<pid_t> besideProcesses = processTree(beside.script.pid());
    beside.script.signal(SIGINT);
    EXPECT_EQ(beside.script.wait(), 130);
    expectAllEnded(besideProcesses, 5s);
    EXPECT_FALSE(fs::exists(beside.state));
    EXPECT_NE(bxtest::fileText(beside.logFile).find("PostInstall script for BXSAMPLE succeeded with: "),
              std::string::npos);

    EXPECT_EQ(machineListing(), before);
}

}  // namespace
