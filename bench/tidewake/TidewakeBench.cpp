// The options' JSON (encode and decode) against nlohmann-json dumping and parsing an object of the same
// members; "launchctl asuser <uid> sudo -n -u #<uid> /bin/true" against posix_spawn of /bin/true; the
// tool's prompt launch (start() to the prompt's answer, through launchctl asuser and sudo) against
// posix_spawn of the same prompt with the same arguments; and the tool's wake-ups while a prompt is shown.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Tidewake/Shared/OCRebootOptions.h"
#include "Tidewake/Shared/SignalHandlers.h"
#include "Tidewake/Tidewake/Tidewaker.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TempDir.h"

// Handed to each posix_spawn below, so the children run with this process's environment.
extern char** environ;

namespace {

// Set by whichever run fails and never cleared. Measuring goes on after a failure, but runProgram
// then returns 1.
bool failed = false;

// The command is taken by value because argv needs writable strings. posix_spawn does not search
// PATH, so the first element must be a path; any ending other than exit status 0 marks the run as
// failed.
void spawnAndWait(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failed = true;
}

namespace fs = std::filesystem;

// A test copy of the tool's bundle whose prompt is `prompt`, a console user by a seat file, and the exit
// status handed over.
struct PromptBench {
    bxtest::TempDir dir{"tidewake-bench", 0755};
    std::mutex mutex;
    std::condition_variable cv;
    // -1 means that no exit was reported yet. Guarded by the mutex, as the exit callback may come
    // from another thread.
    int status = -1;

    // An empty script puts a copy of /bin/false in the prompt's place, which ends at once with
    // status 1; otherwise the given text becomes the prompt's executable.
    explicit PromptBench(const std::string& promptScript) {
        const fs::path prompt = dir.path() / "Tidewake.app/Contents/MacOS/Nudgebox.app/Contents";
        fs::create_directories(prompt / "MacOS");
        std::ofstream(prompt / "Info.plist") << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                                "<key>CFBundleExecutable</key><string>Nudgebox</string></dict></plist>";
        if (promptScript.empty())
            fs::copy_file("/bin/false", prompt / "MacOS/Nudgebox");  // answers "canceled" at once
        else
            std::ofstream(prompt / "MacOS/Nudgebox") << promptScript;
        // A freshly written script has no execute permission, and the prompt must also be runnable
        // by a user other than its owner.
        fs::permissions(prompt / "MacOS/Nudgebox", fs::perms(0755));
        fs::create_directories(dir.path() / "seats");
        std::ofstream(dir.path() / "seats/seat0") << "ACTIVE_UID=65534\nCAN_GRAPHICAL=1\n";
    }
    fs::path promptPath() const {
        return dir.path() / "Tidewake.app/Contents/MacOS/Nudgebox.app/Contents/MacOS/Nudgebox";
    }
    // The exit callback keeps a pointer to this object, so the bench must outlive any Tidewaker
    // made from the setup. Both callers declare the bench first for that reason.
    tidewake::TidewakerSetup setup() {
        tidewake::TidewakerSetup s;
        s.toolBundle = dir.path() / "Tidewake.app";
        // Gives the launchctl path for that one name and the sudo path for any other.
        s.toolPath = [](std::string_view name) -> fs::path {
            return name == "launchctl" ? fs::path(LAUNCHCTL_PROGRAM) : fs::path(SUDO_PROGRAM);
        };
        s.consoleUserSources = {dir.path() / "seats", dir.path() / "no-console"};
        // Records the code instead of ending the process, which lets one process measure many
        // launches.
        s.exit = [this](int code) {
            std::lock_guard lock(mutex);
            status = code;
            cv.notify_all();
        };
        return s;
    }
    int waitForExit() {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(120), [&] { return status >= 0; });
        // Resets the status for the next launch. After 120 s without an exit this returns -1,
        // which matches neither of the statuses the callers expect, so a timeout counts as a
        // failure.
        return std::exchange(status, -1);
    }
};

// The summed run counts (schedstat's third field) of this process's threads but the calling one.
long long otherThreadsRuns() {
    long long runs = 0;
    const std::string self = std::to_string(::gettid());
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // The calling thread is left out because its own sleep and its reading of these files
        // would add runs that are not the tool's.
        if (task.path().filename() == self) continue;
        // A thread may end between the listing and the read; the values then stay 0 and add
        // nothing.
        unsigned long long onCpu = 0, waiting = 0, slices = 0;
        std::ifstream(task.path() / "schedstat") >> onCpu >> waiting >> slices;
        runs += static_cast<long long>(slices);
    }
    return runs;
}

tidewake::OCRebootOptions promptOptions() {
    tidewake::OCRebootOptions options;
    options.initialTime = 120;
    options.options = 1;
    options.reboot = true;
    options.promptOnlyMode = true;
    options.latestRebootTime = ns::Date::now().dateByAddingTimeInterval(3600);
    return options;
}

// Both sides must end with status 1, the answer of /bin/false; for this reason the direct side
// does not use spawnAndWait, which demands 0.
void measurePromptLaunch(std::size_t pairs) {
    PromptBench bench("");
    const tidewake::OCRebootOptions options = promptOptions();
    std::vector<std::string> direct = {
        bench.promptPath().string(), "--options", options.jsonData(), "--log-subsystem", "", "--log-persistence", "3",
        "--trace-enabled",           "false"};
    const auto launch = benchpairs::runPairs(
        pairs, 20,
        [&] {
            std::vector<char*> argv;
            for (auto& argument : direct) argv.push_back(argument.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            int status = 0;
            if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
                ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 1)
                failed = true;
        },
        [&] {
            tidewake::Tidewaker tidewaker(options, bench.setup());
            // If start() fails, the || skips the wait, so a failed launch does not cost the 120 s
            // timeout.
            if (!tidewaker.start() || bench.waitForExit() != 1) failed = true;
        });
    benchpairs::printPairs("Tidewake prompt launch (launchctl asuser + sudo) vs posix_spawn of the prompt", pairs,
                           launch);
}

void measureIdlePrompt(int seconds) {
    // exec replaces the shell, so the prompt is a single sleeping process. Its 3600 s must exceed
    // the measured time plus the 2 s of settling.
    PromptBench bench("#!/bin/sh\nexec sleep 3600\n");
    // Declared before the tidewaker that uses it, so it is destroyed after it.
    tidewake::SignalHandlers signals;
    tidewake::TidewakerSetup setup = bench.setup();
    setup.signalHandlers = &signals;
    tidewake::Tidewaker tidewaker(promptOptions(), setup);
    if (!tidewaker.start()) failed = true;
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the prompt is up
    const long long before = otherThreadsRuns();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const long long after = otherThreadsRuns();
    ::kill(::getpid(), SIGTERM);
    // Ending by SIGTERM is expected to report 0, unlike the canceled prompt's 1.
    if (bench.waitForExit() != 0) failed = true;
    std::printf("Tidewake wake-ups while prompting: %lld in %d s (%s)\n", after - before, seconds,
                benchpairs::loadAverage().c_str());
}

int runProgram(int argc, char** argv) {
    const std::size_t pairs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 21;

    tidewake::OCRebootOptions options;
    options.initialTime = 120;
    options.incrementTime = 60;
    options.programName = "Patch Manager";
    options.options = 5;
    options.shutdownWarningDuration = 60;
    options.userName = "admin";
    options.reason = "Security updates need a restart of this computer.";
    options.maxExtensions = 5;
    options.reboot = true;
    // Parsed from the options' own JSON, so both sides handle the same members.
    const nlohmann::json same = nlohmann::json::parse(options.jsonData());
    // Adding up the sizes keeps the results in use, so the work can't be optimized away; a sum of
    // 0 also makes the program return 1.
    std::size_t sink = 0;
    const auto json = benchpairs::runPairs(
        pairs, 2000,
        [&] {
            const std::string text = same.dump();
            sink += nlohmann::json::parse(text).size();
        },
        [&] {
            const std::string text = options.jsonData();
            sink += tidewake::OCRebootOptions::fromJSON(text).programName->size();
        });
    benchpairs::printPairs("options JSON encode+decode vs nlohmann dump+parse", pairs, json);

    // Without root only the JSON comparison runs, and skipping the rest is not a failure.
    if (::geteuid() == 0) {
        const std::string uid = "65534";
        const auto chain = benchpairs::runPairs(
            pairs, 20, [] { spawnAndWait({"/bin/true"}); },
            [&] {
                // sudo reads "#65534" as a numeric user id, and -n makes it fail instead of asking
                // for a password, which would hang the run.
                spawnAndWait({LAUNCHCTL_PROGRAM, "asuser", uid, SUDO_PROGRAM, "-n", "-u", "#" + uid, "/bin/true"});
            });
        benchpairs::printPairs("launchctl asuser + sudo exec chain vs posix_spawn", pairs, chain);
        measurePromptLaunch(pairs);
        // The optional second argument is the time in seconds to watch the idle prompt.
        measureIdlePrompt(argc > 2 ? std::atoi(argv[2]) : 60);
    } else {
        std::printf("the exec chain needs root: not measured\n");
    }
    if (failed) std::fprintf(stderr, "a run failed\n");
    return failed || sink == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
