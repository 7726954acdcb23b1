/*
 * Starts the built sudo as a child process and checks both what it turns into and how it refuses.
 * The test binary also serves as the program being started: its Identity child prints one line of
 * ids, groups and environment, then "ready", then the signal it got, and the first test reads them
 * in that order. The second test feeds sudo a table of command lines that must all fail in the
 * same form, then checks that a program's own status passes through.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/Child.h"

namespace {

// The same number is written out in the expected identity line and in the refusal cases, so they
// must change together.
constexpr uid_t kNobody = 65534;

// Reports who it runs as, then waits for SIGHUP and says so.
BX_TEST_CHILD(Identity) {
    std::ostringstream line;
    line << "uid=" << ::getuid() << " euid=" << ::geteuid() << " gid=" << ::getgid() << " groups=";
    // With more than 64 groups getgroups returns -1 and the loop prints none.
    gid_t groups[64];
    const int count = ::getgroups(64, groups);
    for (int i = 0; i < count; ++i) line << (i ? "," : "") << groups[i];
    for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "DISPLAY"})
        line << " " << name << "=" << (std::getenv(name) ? std::getenv(name) : "");
    line << " pid=" << ::getpid();
    std::cout << line.str() << std::endl;
    // SIGHUP is blocked before "ready" goes out, so one sent from then on stays pending for
    // sigwait instead of ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    std::cout << "ready" << std::endl;
    int received = 0;
    ::sigwait(&set, &received);
    std::cout << "got " << received << std::endl;
    return 0;
}

bxtest::Launch sudo(std::vector<std::string> arguments) {
    return bxtest::Launch::program(SUDO_PROGRAM, std::move(arguments));
}

std::vector<std::string> asNobody(std::vector<std::string> program) {
    std::vector<std::string> arguments = {"-n", "-u", "#" + std::to_string(kNobody)};
    arguments.insert(arguments.end(), program.begin(), program.end());
    return arguments;
}

TEST(SudoTool, TheProgramRunsAsTheAccountInPlace) {
    ASSERT_EQ(::geteuid(), 0u);
    passwd* nobody = ::getpwuid(kNobody);
    ASSERT_NE(nobody, nullptr);
    // Copied at once, as a later getpwuid may overwrite the record.
    const std::string home = nobody->pw_dir, name = nobody->pw_name, shell = nobody->pw_shell;
    // Expected as the whole group list too, so the account must belong to no other group.
    const gid_t gid = nobody->pw_gid;

    auto self = bxtest::Launch::self("Identity");
    // HOME and USER start with root's values to show they are replaced, DISPLAY to show it is
    // kept.
    auto launch = sudo(asNobody(self.argv)).set("HOME", "/root").set("USER", "root").set("DISPLAY", ":7");
    bxtest::Child child(launch);
    const std::string identity = child.readLine();
    // The program is sudo's own process: no child stays between.
    EXPECT_EQ(identity, "uid=65534 euid=65534 gid=" + std::to_string(gid) + " groups=" + std::to_string(gid) +
                            " HOME=" + home + " USER=" + name + " LOGNAME=" + name + " SHELL=" + shell +
                            " DISPLAY=:7 pid=" + std::to_string(child.pid()));
    ASSERT_EQ(child.readLine(), "ready");
    // A signal to the pid that was sudo's reaches the program.
    child.signal(SIGHUP);
    EXPECT_EQ(child.readLine(), "got " + std::to_string(SIGHUP));
    EXPECT_EQ(child.wait(), 0);
}

TEST(SudoTool, EverythingElseIsRefused) {
    uid_t unknown = 4242420;
    while (::getpwuid(unknown)) ++unknown;
    const std::string program = "/bin/true";
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        bool asStranger = false;
    };
    // 4294967296 has ten digits, so it passes sudo's length check and fails the comparison with
    // 0xfffffffe. The missing program passes every check and fails only at execvpe.
    const Case cases[] = {
        {"no -n", {"-u", "#65534", program}},
        {"a name for the uid", {"-n", "-u", "nobody", program}},
        {"no uid", {"-n", "-u", "#", program}},
        {"a uid beyond 32 bits", {"-n", "-u", "#4294967296", program}},
        {"letters in the uid", {"-n", "-u", "#65a", program}},
        {"an unknown uid", {"-n", "-u", "#" + std::to_string(unknown), program}},
        {"another switch", {"-n", "-E", "-u", "#65534", program}},
        {"switches reordered", {"-u", "#65534", "-n", program}},
        {"no program", {"-n", "-u", "#65534"}},
        {"nothing", {}},
        {"not root", {"-n", "-u", "#65534", program}, true},
        {"a missing program", {"-n", "-u", "#65534", "/nonexistent/program"}},
    };
    for (const auto& c : cases) {
        auto launch = sudo(c.arguments);
        if (c.asStranger) launch.as(kNobody);
        const auto result = bxtest::run(launch);
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << c.what << ": " << result.err;
        // Searching backwards from 0 can match only at the start, making this a prefix test.
        EXPECT_EQ(result.err.rfind("sudo: ", 0), 0u) << c.what << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << c.what;
    }
    // The program's own status comes back unchanged.
    EXPECT_EQ(bxtest::run(sudo(asNobody({"/bin/sh", "-c", "exit 7"}))).status, 7);
}

}  // namespace
