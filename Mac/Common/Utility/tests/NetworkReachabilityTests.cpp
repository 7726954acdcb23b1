#include "Mac/Common/Utility/NetworkReachability.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

extern char** environ;

namespace {

std::string runChild(const char* mode) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char path[] = BX_REACHABILITY_CHILD;
    std::string modeArg = mode;
    char* argv[] = {path, modeArg.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, path, &actions, bxtest::SpawnAttributes().get(), argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return "spawn failed";
    }
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        text += "exit " + std::to_string(WEXITSTATUS(status)) + " signal " + std::to_string(WTERMSIG(status));
    return text;
}

TEST(NetworkReachability, HandlerAnsweringTrueStopsWatching) {
    auto text = runChild("once");
    if (text == "unavailable\n")
        GTEST_SKIP() << "no private network namespace can be made here";
    // Not connected before the first satisfied report; called once; the later loss is never seen.
    EXPECT_EQ(text, "connected=0\nhandler 0\nconnected=1\nconnected=1\n");
}

TEST(NetworkReachability, HandlerAnsweringFalseIsCalledAgainAtTheNextSatisfiedReport) {
    auto text = runChild("again");
    if (text == "unavailable\n")
        GTEST_SKIP() << "no private network namespace can be made here";
    EXPECT_EQ(text, "connected=0\nhandler 0\nconnected=1\nhandler 0\nconnected=1\n");
}

TEST(NetworkReachability, OwnerMayDropTheObjectInsideTheHandler) {
    auto text = runChild("drop");
    if (text == "unavailable\n")
        GTEST_SKIP() << "no private network namespace can be made here";
    EXPECT_EQ(text, "connected=0\nhandler 0\ngone\n");
}

TEST(NetworkReachability, WithoutHandlerKeepsThePathCurrent) {
    auto reachability = NetworkReachability::init();
    // Whatever this machine's network is, the answer agrees with the path monitor's own reading.
    auto expected = sys::evaluatePath(sys::readNetworkSnapshot(), sys::loopbackCountsFromEnvironment());
    bool connected = false;
    for (int i = 0; i < 500 && !connected; ++i) {
        connected = reachability->isConnected();
        if (expected.status != sys::Path::Status::satisfied)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(connected, expected.status == sys::Path::Status::satisfied);
    EXPECT_EQ(reachability->isExpensive() && connected, expected.isExpensive);
}

} // namespace
