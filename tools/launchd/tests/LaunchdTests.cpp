// The supervisor and launchctl in the installed agent's namespace, the supervisor its first process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "Frameworks/Foundation/PropertyList.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/Wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A job file in the namespace's /Library/LaunchDaemons; its path inside.
fs::path writeLaunchdTestJob(const bxtest::InstalledAgent& agent, const std::string& label, ns::Array arguments,
                             ns::Dictionary extra = {}, mode_t mode = 0644) {
    // A job has a label and a command; whatever else a test needs comes in through extra, where an
    // entry with one of these two keys would replace the default.
    ns::Dictionary job{{"Label", ns::Value(label)}, {"ProgramArguments", ns::Value(std::move(arguments))}};
    for (auto& [key, value] : extra) job[key] = std::move(value);
    const fs::path inside = "/Library/LaunchDaemons/" + label + ".plist";
    // The mode is set once more by chmod, which the umask does not affect. Tests that write a
    // group-writable file depend on exactly these bits.
    EXPECT_TRUE(ns::writePropertyListToFile(job, agent.outside(inside), nullptr, mode));
    ::chmod(agent.outside(inside).c_str(), mode);
    return inside;
}

// Wraps a script as the argument list of "/bin/sh -c", so a job can use redirections, traps and
// exec.
ns::Array launchdShell(const std::string& script) { return {ns::Value("/bin/sh"), ns::Value("-c"), ns::Value(script)}; }

// Runs launchctl inside the namespace, as root by default, since the supervisor's commands are
// refused to other users.
bxtest::Result launchctlIn(const bxtest::InstalledAgent& agent, std::vector<std::string> arguments, uid_t uid = 0) {
    return bxtest::run(agent.inside(bxtest::Launch::program(LAUNCHCTL_PROGRAM, std::move(arguments)), uid));
}

// The job's pid as print shows it, inside the namespace.
std::optional<long> launchdPidOf(const bxtest::InstalledAgent& agent, const std::string& label) {
    // Gives nothing when the job isn't loaded and also when it is loaded without a running
    // process, as during a throttle wait.
    const auto printed = launchctlIn(agent, {"print", "system/" + label});
    const auto at = printed.out.find("\tpid = ");
    if (printed.status != 0 || at == std::string::npos) return std::nullopt;
    // The marker is seven characters long, a tab and "pid = ", so "\tpid = 412" is read from the 4
    // on; stol stops at the end of the line.
    return std::stol(printed.out.substr(at + 7));
}

bool launchdProcessExists(const bxtest::InstalledAgent& agent, long pid) {
    // The pid is the namespace's, so it is looked up in the namespace's /proc. The same number on
    // the host would be another process.
    return fs::exists(agent.outside("/proc/" + std::to_string(pid)));
}

// Reads one number per line. A file that isn't there yet gives an empty list, which lets callers
// poll it; a line that doesn't begin with a number makes stoll throw.
std::vector<long long> launchdLines(const fs::path& file) {
    std::ifstream in(file);
    std::vector<long long> lines;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(std::stoll(line));
    return lines;
}

// Starts the agent's namespace with the supervisor under test as its first process, so a test can
// talk to it at once and orphaned processes fall to it.
class LaunchdNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = std::make_unique<bxtest::InstalledAgent>("com.brellix",
                                                          bxtest::InstalledAgent::Supervisor{LAUNCHD_PROGRAM, {}});
        BX_REQUIRE(*agent_);
        // Shared ground for jobs and tests: scripts write their notes here and the FIFOs are made
        // here.
        fs::create_directories(agent_->outside("/usr/local/jobs"));
    }
    bxtest::Result launchctl(std::vector<std::string> arguments, uid_t uid = 0) {
        return launchctlIn(*agent_, std::move(arguments), uid);
    }
    std::unique_ptr<bxtest::InstalledAgent> agent_;
};

}  // namespace

// Takes one job through load, print and unload twice, once unloaded by its file and once by its
// label, and fixes the status for each wrong repeat.
TEST_F(LaunchdNamespace, BootstrapPrintAndBootoutByFileAndByLabel) {
    const auto file = writeLaunchdTestJob(
        *agent_, "test.sleeper", {ns::Value("/bin/sleep"), ns::Value("1000")},
        {{"RunAtLoad", ns::Value(true)}, {"MachServices", ns::Value(ns::Dictionary{{"test.port", ns::Value(true)}})}});
    auto result = launchctl({"bootstrap", "system", file});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const auto printed = launchctl({"print", "system/test.sleeper"});
    EXPECT_EQ(printed.status, 0);
    EXPECT_NE(printed.out.find("state = running"), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find("\"test.port\""), std::string::npos) << printed.out;
    // Read right after bootstrap without a wait: a RunAtLoad job is expected to have its process
    // by the time bootstrap answers.
    const auto pid = launchdPidOf(*agent_, "test.sleeper");
    ASSERT_TRUE(pid) << printed.out;
    EXPECT_TRUE(launchdProcessExists(*agent_, *pid));

    result = launchctl({"bootstrap", "system", file});
    // 5 is the answer when the job can't be loaded; 3, further down, the one when no such job is
    // loaded.
    EXPECT_EQ(result.status, 5);
    EXPECT_NE(result.err.find("already loaded"), std::string::npos) << result.err;

    // Answered once the process ended (and was reaped).
    result = launchctl({"bootout", "system", file});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(launchdProcessExists(*agent_, *pid));
    EXPECT_EQ(launchctl({"print", "system/test.sleeper"}).status, 3);
    result = launchctl({"bootout", "system", file});
    EXPECT_EQ(result.status, 3);
    // A single newline: the error is one line.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;

    // By label.
    EXPECT_EQ(launchctl({"bootstrap", "system", file}).status, 0);
    // The second load must give a process of its own, so the pid is read afresh before it is
    // checked below.
    const auto again = launchdPidOf(*agent_, "test.sleeper");
    ASSERT_TRUE(again);
    EXPECT_EQ(launchctl({"bootout", "system/test.sleeper"}).status, 0);
    EXPECT_FALSE(launchdProcessExists(*agent_, *again));
    EXPECT_EQ(launchctl({"bootout", "system/test.sleeper"}).status, 3);
}

TEST_F(LaunchdNamespace, KeepAliveRestartsNoSoonerThanTheThrottleInterval) {
    // Each run notes when the kernel created its process (clock ticks since boot, /proc/<pid>/stat field 22):
    // the supervisor's start, not the moment a loaded machine got round to running the shell.
    const auto file = writeLaunchdTestJob(*agent_, "test.quick",
                                          launchdShell("awk '{print $22}' /proc/$$/stat >> /usr/local/jobs/starts"),
                                          {{"KeepAlive", ns::Value(true)}, {"ThrottleInterval", ns::Value(1)}});
    // The job has no RunAtLoad; KeepAlive alone makes the supervisor start it.
    ASSERT_EQ(launchctl({"bootstrap", "system", file}).status, 0);
    const fs::path starts = agent_->outside("/usr/local/jobs/starts");
    // Three starts give two gaps to measure. The limit is wide because a loaded machine may run
    // the shell late.
    ASSERT_TRUE(bxtest::waitUntil([&] { return launchdLines(starts).size() >= 3; }, 30s));
    EXPECT_EQ(launchctl({"bootout", "system/test.quick"}).status, 0);
    // Read after bootout, when no further run can add a line.
    const auto ticks = launchdLines(starts);
    // Turns the interval of one second into clock ticks. At 100 ticks per second each gap must be
    // at least 99.
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    // A full interval apart, less the one tick the kernel's rounding down can take.
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], perSecond - 1) << "start " << i;
}

// Kills the job's process from outside the supervisor and expects a new one, with the cause of the
// first one's end kept for print.
TEST_F(LaunchdNamespace, AKilledKeepAliveJobIsRestarted) {
    const auto file = writeLaunchdTestJob(*agent_, "test.kept", {ns::Value("/bin/sleep"), ns::Value("1000")},
                                          {{"KeepAlive", ns::Value(true)}, {"ThrottleInterval", ns::Value(1)}});
    ASSERT_EQ(launchctl({"bootstrap", "system", file}).status, 0);
    const auto first = launchdPidOf(*agent_, "test.kept");
    ASSERT_TRUE(first);
    // The kill runs inside the namespace because the pid has a meaning only there.
    ASSERT_EQ(bxtest::run(agent_->inside(bxtest::Launch::program("/bin/kill", {"-9", std::to_string(*first)}))).status,
              0);
    std::optional<long> second;
    ASSERT_TRUE(
        bxtest::waitUntil([&] { return (second = launchdPidOf(*agent_, "test.kept")) && *second != *first; }, 30s));
    EXPECT_TRUE(launchdProcessExists(*agent_, *second));
    // Shown while the new process runs, so the last exit must survive the restart.
    EXPECT_NE(launchctl({"print", "system/test.kept"}).out.find("last exit code = killed by signal 9"),
              std::string::npos);
}

// A signal ignored by a process stays ignored across exec, so the sleep that replaces the shell
// ignores SIGTERM as well. It must be ended by force once the two seconds of ExitTimeOut are over.
TEST_F(LaunchdNamespace, AJobThatIgnoresSIGTERMIsKilledAfterItsExitTimeOut) {
    const auto file = writeLaunchdTestJob(*agent_, "test.stubborn", launchdShell("trap '' TERM; exec /bin/sleep 1000"),
                                          {{"RunAtLoad", ns::Value(true)}, {"ExitTimeOut", ns::Value(2)}});
    ASSERT_EQ(launchctl({"bootstrap", "system", file}).status, 0);
    const auto pid = launchdPidOf(*agent_, "test.stubborn");
    ASSERT_TRUE(pid);
    const auto start = std::chrono::steady_clock::now();
    const auto result = launchctl({"bootout", "system/test.stubborn"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.status, 0) << result.err;
    // bootout answers after the process has ended, so its duration shows the wait: no kill before
    // ExitTimeOut, and no endless wait after it. A steady clock keeps time changes out of the
    // measure.
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 20s);
    EXPECT_FALSE(launchdProcessExists(*agent_, *pid));
}

// With -k the running process is ended and replaced under the same job, which stays loaded.
TEST_F(LaunchdNamespace, KickstartWithKillStartsANewProcess) {
    const auto file = writeLaunchdTestJob(*agent_, "test.kick", {ns::Value("/bin/sleep"), ns::Value("1000")},
                                          {{"RunAtLoad", ns::Value(true)}});
    ASSERT_EQ(launchctl({"bootstrap", "system", file}).status, 0);
    const auto first = launchdPidOf(*agent_, "test.kick");
    ASSERT_TRUE(first);
    const auto result = launchctl({"kickstart", "-k", "system/test.kick"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Read without a wait, so kickstart must answer only once the new process exists.
    const auto second = launchdPidOf(*agent_, "test.kick");
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_FALSE(launchdProcessExists(*agent_, *first));
    // An unknown label gives 3, as it does for print and bootout.
    EXPECT_EQ(launchctl({"kickstart", "system/nothing"}).status, 3);
}

// The subshell starts a short sleep, notes its pid and ends, which leaves the sleep without a
// parent. The kernel hands it to the namespace's first process, the supervisor, which must reap a
// child it never started.
TEST_F(LaunchdNamespace, ReapsAnOrphanOfAJob) {
    const auto file = writeLaunchdTestJob(
        *agent_, "test.parent",
        launchdShell("(/bin/sleep 0.3 & echo $! > /usr/local/jobs/orphan.tmp; mv /usr/local/jobs/orphan.tmp "
                     "/usr/local/jobs/orphan); exec /bin/sleep 1000"),
        {{"RunAtLoad", ns::Value(true)}});
    ASSERT_EQ(launchctl({"bootstrap", "system", file}).status, 0);
    const fs::path orphan = agent_->outside("/usr/local/jobs/orphan");
    // The script writes the pid to a temporary name and moves it into place, so the file appears
    // complete and can't be read half-written.
    ASSERT_TRUE(bxtest::waitUntil([&] { return !launchdLines(orphan).empty(); }, 30s));
    const long pid = static_cast<long>(launchdLines(orphan).front());
    // A zombie keeps its /proc entry: gone means reaped.
    EXPECT_TRUE(bxtest::waitUntil([&] { return !launchdProcessExists(*agent_, pid); }, 30s));
}

// Three kinds of refusal with a status each: 5 for a job file that others could change, 1 for a
// caller who isn't root, 64 for a wrong command line.
TEST_F(LaunchdNamespace, RefusesOtherUsersUsageAndWritableFiles) {
    const auto file = writeLaunchdTestJob(*agent_, "test.open", {ns::Value("/bin/sleep"), ns::Value("1000")}, {}, 0666);
    auto result = launchctl({"bootstrap", "system", file});
    EXPECT_EQ(result.status, 5);
    EXPECT_EQ(result.err, "launchctl: " + file.string() + ": writable by group or others\n");
    // A refused file must not leave a half-loaded job behind.
    EXPECT_EQ(launchctl({"print", "system/test.open"}).status, 3);

    result = launchctl({"print", "system/test.open"}, agent_->userUid());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "launchctl: must be run as root\n");
    // In order: no verb, an unknown verb, a domain other than system, a target without its domain,
    // and an unknown option.
    for (const std::vector<std::string>& wrong :
         std::vector<std::vector<std::string>>{{},
                                               {"frobnicate"},
                                               {"bootstrap", "user", file},
                                               {"print", "test.open"},
                                               {"kickstart", "-x", "system/a"}}) {
        result = launchctl(wrong);
        EXPECT_EQ(result.status, 64) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

// Here the job files must be in place before the supervisor starts, so the agent is made without
// one and launchd is run as a child afterwards.
TEST(LaunchdAtStart, LoadsItsFolderRefusesAWritableFileAndStopsEveryJobOnSIGTERM) {
    bxtest::InstalledAgent agent;
    BX_REQUIRE(agent);
    writeLaunchdTestJob(agent, "test.good", {ns::Value("/bin/sleep"), ns::Value("1000")},
                        {{"RunAtLoad", ns::Value(true)}});
    // 0664 is writable by the group alone, which is enough for a refusal; the bootstrap test uses
    // 0666.
    writeLaunchdTestJob(agent, "test.bad", {ns::Value("/bin/sleep"), ns::Value("1000")},
                        {{"RunAtLoad", ns::Value(true)}}, 0664);
    auto launch = agent.inside(bxtest::Launch::program(LAUNCHD_PROGRAM));
    launch.captureErrors = true;
    bxtest::Child launchd(std::move(launch));
    // The socket is the sign that the supervisor can be asked. The job is looked up right after
    // it, so the folder's jobs must be started by then.
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(agent.supervisorSocket()); }, 60s));
    const auto pid = launchdPidOf(agent, "test.good");
    ASSERT_TRUE(pid);
    EXPECT_EQ(launchctlIn(agent, {"print", "system/test.bad"}).status, 3);
    // Not the namespace's first process here: the supervisor is found by name and stopped from inside.
    std::optional<long> supervisor;
    // Entries of /proc that aren't processes have no comm file, so getline fails and they are
    // passed over before their names reach stol.
    for (const auto& entry : fs::directory_iterator(agent.outside("/proc"))) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == "launchd") supervisor = std::stol(entry.path().filename());
    }
    ASSERT_TRUE(supervisor);
    ASSERT_EQ(
        bxtest::run(agent.inside(bxtest::Launch::program("/bin/kill", {"-TERM", std::to_string(*supervisor)}))).status,
        0);
    // A stop by SIGTERM is an orderly end with status 0, and the job's process must be gone by
    // then.
    EXPECT_EQ(launchd.wait(), 0);
    EXPECT_FALSE(launchdProcessExists(agent, *pid));
    EXPECT_NE(
        launchd.errors().find("launchd: refused /Library/LaunchDaemons/test.bad.plist: writable by group or others"),
        std::string::npos)
        << launchd.errors();
}

// asuser changes the surroundings and not the rights: the command still runs with uid 0, while
// HOME, USER, LOGNAME and SHELL are those of the user's account.
TEST(LaunchctlAsUser, RunsTheCommandInTheUsersContextAsRoot) {
    bxtest::InstalledAgent agent;
    BX_REQUIRE(agent);
    const std::string uid = std::to_string(agent.userUid());
    auto result =
        launchctlIn(agent, {"asuser", uid, "/bin/sh", "-c", "echo $(id -u) $HOME $USER $LOGNAME $SHELL $(pwd)"});
    EXPECT_EQ(result.status, 0) << result.err;
    // The script's variables are expanded by the inner shell, so the line shows what the command
    // itself received.
    EXPECT_EQ(result.out, "0 /nonexistent bxuser bxuser /bin/sh /\n");
    struct Case {
        std::vector<std::string> command;
        int status;
    };
    // The command's own end comes through unchanged: exit 3 stays 3, and death by SIGTERM is
    // reported by the test's run as the negative signal number. asuser's own refusals give 125, a
    // program that isn't found 127, and one that can't be executed 126.
    const Case cases[] = {
        {{"asuser", uid, "/bin/sh", "-c", "exit 3"}, 3},
        {{"asuser", uid, "/bin/sh", "-c", "kill -TERM $$"}, -SIGTERM},
        {{"asuser", "4000000000", "/bin/true"}, 125},
        {{"asuser", "12x", "/bin/true"}, 125},
        {{"asuser", uid}, 125},
        {{"asuser", uid, "/nonexistent/program"}, 127},
        {{"asuser", uid, "/etc/passwd"}, 126},
    };
    for (const auto& c : cases) {
        result = launchctlIn(agent, c.command);
        EXPECT_EQ(result.status, c.status) << c.command.back() << ": " << result.err;
    }
    // The same command succeeds for no one but root; a plain caller gets 125 even for their own
    // uid.
    EXPECT_EQ(launchctlIn(agent, {"asuser", uid, "/bin/true"}, agent.userUid()).status, 125);
}

// Writes session files by hand in place of a running logind, then compares what the command sees
// for the user in front and for one in the background.
TEST(LaunchctlAsUser, GivesTheCommandTheDisplayOfTheUsersOwnSession) {
    bxtest::InstalledAgent agent;
    BX_REQUIRE(agent);
    const std::string user = std::to_string(agent.userUid()), admin = std::to_string(agent.adminUid());
    // The namespace's logind state: the user in front on seat0 with display :42; the administrator's session
    // (display :43) in the background.
    const auto write = [&](const std::string& file, const std::string& text) {
        std::ofstream(agent.outside("/run/systemd/" + file)) << text;
    };
    // The seat names session c1 as active, and that session's file carries the display. The answer
    // ":42" has to be found by way of these files.
    write("seats/seat0", "IS_SEAT0=1\nCAN_GRAPHICAL=1\nACTIVE=c1\nACTIVE_UID=" + user + "\n");
    write("users/" + user, "NAME=bxuser\nSTATE=active\nDISPLAY=c1\n");
    write("sessions/c1", "UID=" + user + "\nUSER=bxuser\nACTIVE=1\nTYPE=x11\nSEAT=seat0\nDISPLAY=:42\n");
    write("users/" + admin, "DISPLAY=c2\n");
    write("sessions/c2", "UID=" + admin + "\nACTIVE=0\nTYPE=x11\nDISPLAY=:43\n");

    const std::string show = "echo \"[$DISPLAY][$WAYLAND_DISPLAY][$XAUTHORITY]\"";
    // The caller has a DISPLAY of its own, ":0", so its absence from the output shows that it is
    // not passed on.
    auto result = bxtest::run(agent.inside(
        bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"asuser", user, "/bin/sh", "-c", show}).set("DISPLAY", ":0")));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "[:42][][]\n");
    // Not in front: none, and never the caller's.
    result = bxtest::run(agent.inside(
        bxtest::Launch::program(LAUNCHCTL_PROGRAM, {"asuser", admin, "/bin/sh", "-c", show}).set("DISPLAY", ":0")));
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "[][][]\n");
}

namespace {

// The gate a job waits behind: a FIFO the test opens when the job may go on.
fs::path launchdGate(const bxtest::InstalledAgent& agent, const std::string& name) {
    // Opening a FIFO for reading blocks until a writer opens it, so a job that reads from it
    // stands still with no polling. It is made through the outside path and returned as the path
    // the job's script uses.
    const fs::path inside = "/usr/local/jobs/" + name;
    EXPECT_EQ(::mkfifo(agent.outside(inside).c_str(), 0600), 0);
    return inside;
}

// The open waits for the job to reach its read. The line written makes the shell's read succeed,
// and closing the stream ends the input.
void openLaunchdGate(const bxtest::InstalledAgent& agent, const fs::path& gate) {
    std::ofstream(agent.outside(gate)) << "go\n";
}

// Where the supervisor marks a declared name: the test run's XPC folder, which the namespace's programs
// share, else the namespace's own.
fs::path launchdMark(const bxtest::InstalledAgent& agent, const std::string& name) {
    // An empty variable counts as unset.
    const char* root = std::getenv("BX_XPC_ROOT");
    // /var/run may be a link, so it is resolved before the namespace's root is put in front of it.
    // The mark for test.late is then <domain>/system/.declared/test.late.
    const fs::path domain = root && *root ? fs::path(root) : agent.outside(fs::weakly_canonical("/var/run") / "xpc");
    return domain / "system/.declared" / name;
}

}  // namespace

// Shows that declaring a name is enough for clients to wait: the client connects while the job is
// still held at its gate and gets its answer once the listener is there.
TEST_F(LaunchdNamespace, AClientOfADeclaredNameWaitsForTheJobsListener) {
    const auto gate = launchdGate(*agent_, "publish");
    // The job's process becomes the listener, which serves while its standard input (the test's FIFO) is open.
    const auto input = launchdGate(*agent_, "input");
    // exec keeps the pid, so the listener is the very process the supervisor started for the job
    // and not a child of its shell.
    const auto file = writeLaunchdTestJob(
        *agent_, "test.late",
        launchdShell("read go < " + gate.string() + " && exec " XPC_PEER_PROGRAM " serve-named test.late < " +
                     input.string()),
        {{"RunAtLoad", ns::Value(true)}, {"MachServices", ns::Value(ns::Dictionary{{"test.late", ns::Value(true)}})}});
    ASSERT_EQ(launchctl({"bootstrap", "system", file}).status, 0);
    const auto pid = launchdPidOf(*agent_, "test.late");
    ASSERT_TRUE(pid);
    // Marked for the run by root, before bootstrap answered.
    struct stat mark {};
    // lstat looks at the mark itself, so a link in its place would not pass for its target.
    ASSERT_EQ(::lstat(launchdMark(*agent_, "test.late").c_str(), &mark), 0);
    EXPECT_EQ(mark.st_uid, 0u);
    bxtest::Child client(agent_->inside(bxtest::Launch::program(XPC_PEER_PROGRAM, {"whoami", "test.late", "0"})));
    EXPECT_FALSE(client.waitFor(300ms));  // held, not refused
    openLaunchdGate(*agent_, gate);
    // This open blocks until the job opens its end of the FIFO. The stream must stay in scope,
    // because closing it would end the listener's input and with it the service.
    std::ofstream held(agent_->outside(input));
    const std::string answer = client.readAll();
    EXPECT_EQ(client.wait(), 0) << answer;
    // The peer program prints a line that starts with "error" when a call fails, so the answer is
    // checked for not starting that way.
    EXPECT_EQ(answer.rfind("error", 0), std::string::npos) << answer;

    EXPECT_EQ(launchctl({"bootout", "system/test.late"}).status, 0);
    // Without the mark, later clients of this name are refused rather than kept waiting, as the
    // call below checks for an undeclared one.
    EXPECT_FALSE(fs::exists(launchdMark(*agent_, "test.late")));
    // A name no loaded job declares is refused at once.
    const auto refused =
        bxtest::run(agent_->inside(bxtest::Launch::program(XPC_PEER_PROGRAM, {"whoami", "test.late", "0"})), {}, 60s);
    EXPECT_EQ(refused.out, "error 4099\n");
}

// The counterpart of the test above: the job ends before it has a listener, and a client already
// waiting must be let go with an error.
TEST_F(LaunchdNamespace, AJobEndingWithoutPublishingReleasesItsClients) {
    const auto gate = launchdGate(*agent_, "quit");
    // No KeepAlive, so the job isn't started again and there is nothing more for clients to wait
    // for.
    const auto file =
        writeLaunchdTestJob(*agent_, "test.quitter", launchdShell("read go < " + gate.string() + "; exit 3"),
                            {{"RunAtLoad", ns::Value(true)},
                             {"MachServices", ns::Value(ns::Dictionary{{"test.quitter", ns::Value(true)}})}});
    ASSERT_EQ(launchctl({"bootstrap", "system", file}).status, 0);
    bxtest::Child client(agent_->inside(bxtest::Launch::program(XPC_PEER_PROGRAM, {"whoami", "test.quitter", "0"})));
    EXPECT_FALSE(client.waitFor(300ms));
    openLaunchdGate(*agent_, gate);
    EXPECT_EQ(client.readAll(), "error 4099\n");
    EXPECT_EQ(client.wait(), 1);
    // The client can be released before print shows the exit, so the state is polled.
    ASSERT_TRUE(bxtest::waitUntil(
        [&] {
            return launchctl({"print", "system/test.quitter"}).out.find("last exit code = 3") != std::string::npos;
        },
        30s));
    // The job is still loaded, as print just showed, yet its mark is gone: the end of the process
    // removes it, not only bootout.
    EXPECT_FALSE(fs::exists(launchdMark(*agent_, "test.quitter")));
}
