// The agent's programs ended before its folder goes: programs run from copies in a private folder.
#include "qvagentd/Uninstall/AgentPrograms.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

pid_t start(const fs::path& program, std::vector<std::string> arguments) {
    std::vector<char*> argv;
    arguments.insert(arguments.begin(), program.string());
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The test program's thread blocks the signals the program object handles; a child must not inherit
    // that, or SIGTERM would wait for the SIGKILL after it.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns once the program runs, so /proc names it from then on.
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ), 0) << program;
    ::posix_spawnattr_destroy(&attributes);
    return pid;
}

// The signal that ended a child, or 0 while it runs (it is reaped when ended).
int endingSignal(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return 0;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

}  // namespace

TEST(AgentPrograms, EveryProgramInTheFolderEndsDeletedOrStubbornButNotTheSparedOrOutsideOnes) {
    bxtest::TempDir dir("agent-programs");
    const fs::path bin = dir.path() / "agent/bin";
    fs::create_directories(bin);
    for (const char* name : {"service", "deleted", "caller"}) fs::copy_file("/bin/sleep", bin / name);
    fs::copy_file("/bin/sh", bin / "stubborn");
    const fs::path pipe = dir.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    const pid_t service = start(bin / "service", {"300"});
    const pid_t deleted = start(bin / "deleted", {"300"});
    fs::remove(bin / "deleted");
    const pid_t caller = start(bin / "caller", {"300"});
    const pid_t outside = start("/bin/sleep", {"300"});
    // Ignores SIGTERM: only the SIGKILL after the grace ends it. It waits in a read of a pipe nobody writes,
    // in the shell itself: a child it forked would run the folder's program until its exec, and be ended
    // with it.
    const fs::path ready = dir.path() / "ready";
    const pid_t stubborn = start(bin / "stubborn", {"-c", "trap '' TERM; exec 3<>'" + pipe.string() + "'; : > '" +
                                                              ready.string() + "'; read line <&3"});
    ASSERT_TRUE(bxtest::waitUntil([&] { return fs::exists(ready); }, 30s));

    const auto began = std::chrono::steady_clock::now();
    auto ended = qvagentd::endProgramsIn(
        dir.path() / "agent", [&](const fs::path& executable) { return executable == bin / "caller"; }, 500ms);
    const auto took = std::chrono::steady_clock::now() - began;
    std::sort(ended.begin(), ended.end());
    std::vector<pid_t> expected{service, deleted, stubborn};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ended, expected);
    // It returned once they had ended: each is reapable at once.
    EXPECT_EQ(endingSignal(service), SIGTERM);
    EXPECT_EQ(endingSignal(deleted), SIGTERM);
    EXPECT_EQ(endingSignal(stubborn), SIGKILL);
    EXPECT_GE(took, 500ms);
    EXPECT_EQ(endingSignal(caller), 0);
    EXPECT_EQ(endingSignal(outside), 0);

    // Nothing of the folder is left to end.
    EXPECT_TRUE(qvagentd::endProgramsIn(dir.path() / "agent", nullptr, 500ms) == std::vector<pid_t>{caller});
    EXPECT_EQ(endingSignal(outside), 0);
    ::kill(outside, SIGKILL);
    ::waitpid(outside, nullptr, 0);
    ::waitpid(caller, nullptr, 0);
}
