#include "Mac/Common/Utility/CommandLine.h"

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Source.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace {

ns::URL file(const char* path) { return ns::URL::fileURLWithPath(path); }

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs a shell script (the shell is the program here; the runner itself never uses one).
int32_t sh(CommandLine& c, const std::string& script, std::optional<std::string> input = std::nullopt) {
    return c.run(file("/bin/sh"), std::vector<std::string>{"-c", script}, input);
}

TEST(CommandLine, NothingRunYet) {
    CommandLine c;
    EXPECT_FALSE(c.isRunning());
    EXPECT_EQ(c.exitCode(), 0);
    EXPECT_EQ(c.exitReason(), 0);
    EXPECT_FALSE(c.task());
    EXPECT_FALSE(c.standardOutResult());
    EXPECT_EQ(c.timeout(), 0);
    c.terminate();  // nothing to end
    c.sendSignal(SIGKILL);
}

TEST(CommandLine, ExitStatusAndReason) {
    struct Case {
        const char* script;
        int32_t status;
        int64_t reason;
    } cases[] = {
        {"exit 0", 0, 1},
        {"exit 3", 3, 1},
        {"exit 255", 255, 1},
        {"kill -KILL $$", SIGKILL, 2},
        {"kill -USR1 $$", SIGUSR1, 2},
    };
    CommandLine c;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.script);
        EXPECT_EQ(sh(c, k.script), k.status);
        EXPECT_EQ(c.exitCode(), k.status);
        EXPECT_EQ(c.exitReason(), k.reason);
        EXPECT_FALSE(c.isRunning());
        EXPECT_EQ(c.standardOutResult(), "");
        EXPECT_EQ(c.errorOutResult(), "");
    }
}

TEST(CommandLine, BothStreamsAndArgumentsPassedAsTheyAre) {
    CommandLine c;
    EXPECT_EQ(sh(c, "echo out; echo err >&2; exit 4"), 4);
    EXPECT_EQ(c.standardOutResult(), "out\n");
    EXPECT_EQ(c.errorOutResult(), "err\n");

    // No shell between the runner and the program: metacharacters arrive unchanged.
    EXPECT_EQ(c.run(file("/bin/echo"), std::vector<std::string>{"$(id) ; *", "`x` | y"}), 0);
    EXPECT_EQ(c.standardOutResult(), "$(id) ; * `x` | y\n");

    // argv[0] is the program's full path.
    EXPECT_EQ(c.run(file("/bin/cat"), std::vector<std::string>{"/proc/self/cmdline"}), 0);
    EXPECT_EQ(c.standardOutResult(), std::string("/bin/cat\0/proc/self/cmdline\0", 28));

    // Without arguments the program gets only its path.
    EXPECT_EQ(c.run(file("/bin/cat"), std::nullopt, std::string("x")), 0);
    EXPECT_EQ(c.standardOutResult(), "x");
}

TEST(CommandLine, MissingOrUnusableExecutableFailsToStart) {
    CommandLine c;
    EXPECT_EQ(sh(c, "exit 2"), 2);  // a run before: its results must not survive the failure
    for (const char* path : {"/nonexistent/program", "/etc/hostname", "/tmp"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(c.run(file(path), std::nullopt), -1);
        auto error = c.errorOutResult();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->rfind("Failed to run command because ", 0), 0u) << *error;
        EXPECT_FALSE(c.standardOutResult());
        EXPECT_FALSE(c.task());
        EXPECT_EQ(c.exitCode(), 0);
    }
    auto url = ns::URL::URLWithString("https://example.invalid/x");
    ASSERT_TRUE(url);
    EXPECT_EQ(c.run(*url, std::nullopt), -1);
}

TEST(CommandLine, InputReachesTheProgramAndIsClosed) {
    CommandLine c;
    const std::string text = "grüße, ünïcödé\nline two\n";
    EXPECT_EQ(c.run(file("/bin/cat"), std::nullopt, text), 0);
    EXPECT_EQ(c.standardOutResult(), text);

    // More than a pipe holds, echoed back while it is being written.
    std::string big(3 << 20, 'i');
    EXPECT_EQ(c.run(file("/bin/cat"), std::nullopt, big), 0);
    EXPECT_EQ(c.standardOutResult(), big);

    // A program that never reads its input neither blocks the run nor ends the caller with SIGPIPE.
    EXPECT_EQ(sh(c, "exit 5", big), 5);
    // Nor one that closes its input and goes on: the rest of the text is dropped, its output still read.
    EXPECT_EQ(sh(c, "exec 0<&-; sleep 0.3; echo still here", big), 0);
    EXPECT_EQ(c.standardOutResult(), "still here\n");
    EXPECT_EQ(c.run(file("/bin/cat"), std::nullopt, std::string()), 0);
    EXPECT_EQ(c.standardOutResult(), "");
}

TEST(CommandLine, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // 10 MB to standard error first, then 10 MB to standard output: reading one stream after the
    // other would leave the program blocked on a full pipe.
    CommandLine c;
    const std::size_t size = 10 << 20;
    EXPECT_EQ(sh(c, "head -c 10485760 /dev/zero | tr '\\0' e >&2; head -c 10485760 /dev/zero | tr '\\0' o"), 0);
    ASSERT_TRUE(c.standardOutResult());
    ASSERT_TRUE(c.errorOutResult());
    EXPECT_EQ(c.standardOutResult()->size(), size);
    EXPECT_EQ(c.errorOutResult()->size(), size);
    EXPECT_EQ(c.standardOutResult()->find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(c.errorOutResult()->find_first_not_of('e'), std::string::npos);
}

TEST(CommandLine, OutputThatIsNotUtf8IsNone) {
    CommandLine c;
    EXPECT_EQ(sh(c, "printf 'ok \\377'; printf '\\355\\240\\200' >&2"), 0);  // a stray byte; a surrogate
    EXPECT_FALSE(c.standardOutResult());
    EXPECT_FALSE(c.errorOutResult());
}

TEST(CommandLine, TimeoutSendsSigterm) {
    CommandLine c;
    c.setTimeout(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.run(file("/bin/sleep"), std::vector<std::string>{"30"}), SIGTERM);
    EXPECT_LT(secondsSince(start), 4.0);
    EXPECT_GE(secondsSince(start), 0.9);
    EXPECT_TRUE(c.timeoutFired());
    EXPECT_EQ(c.exitReason(), 2);

    // The next run starts with the flag cleared, and a run within its time-out is left alone.
    c.setTimeout(5);
    EXPECT_EQ(sh(c, "sleep 0.2; exit 6"), 6);
    EXPECT_FALSE(c.timeoutFired());

    c.setTimeout(0);
    EXPECT_EQ(sh(c, "sleep 1.2; echo done"), 0);
    EXPECT_FALSE(c.timeoutFired());
    EXPECT_EQ(c.standardOutResult(), "done\n");
}

TEST(CommandLine, TimeoutKillsAProgramThatIgnoresSigterm) {
    CommandLine c;
    c.setTimeout(1);
    c.setGracePeriods(CommandLine::kReadGrace, 700ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sh(c, "trap '' TERM; exec /bin/sleep 30"), SIGKILL);
    EXPECT_TRUE(c.timeoutFired());
    EXPECT_GE(secondsSince(start), 1.7);
    EXPECT_LT(secondsSince(start), 4.7);
}

// The dispatch stand-in blocks and ignores a signal its sources handle; children must not inherit that.
TEST(CommandLine, ChildrenStartWithDefaultSignalsWhereSignalSourcesHandleThem) {
    auto queue = dispatch::Queue::createSerial("test.signals");
    auto term = dispatch::Source::createSignal(SIGTERM, queue);
    auto hup = dispatch::Source::createSignal(SIGHUP, queue);
    term->setEventHandler([] {});
    hup->setEventHandler([] {});
    term->resume();
    hup->resume();

    CommandLine c;
    ASSERT_EQ(c.run(file("/bin/grep"), std::vector<std::string>{"-E", "^Sig(Blk|Ign)", "/proc/self/status"}), 0);
    EXPECT_EQ(c.standardOutResult(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

    c.setTimeout(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.run(file("/bin/sleep"), std::vector<std::string>{"30"}), SIGTERM);
    EXPECT_LT(secondsSince(start), 4.0);  // died of SIGTERM, not of the SIGKILL that follows 5 s later
    term->cancel();
    hup->cancel();
}

TEST(CommandLine, TheCallersDescriptorsStayWithTheCaller) {
    int fd = open("/dev/null", O_RDONLY);  // deliberately inheritable
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, 200), 200);
    close(fd);
    CommandLine c;
    EXPECT_EQ(sh(c, "test -e /proc/self/fd/200 && echo leaked || echo closed"), 0);
    EXPECT_EQ(c.standardOutResult(), "closed\n");
    close(200);
}

TEST(CommandLine, SignalsFromAnotherThreadWhileRunning) {
    CommandLine c;
    std::thread sender([&] {
        for (int i = 0; i < 500 && !c.isRunning(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(c.isRunning());
        EXPECT_EQ(c.exitCode(), 0);    // still running: 0, with a warning
        EXPECT_EQ(c.exitReason(), 1);  // still running: 1
        c.sendSignal(SIGHUP);
    });
    EXPECT_EQ(c.run(file("/bin/sleep"), std::vector<std::string>{"30"}), SIGHUP);
    sender.join();
    EXPECT_EQ(c.exitReason(), 2);
    EXPECT_FALSE(c.isRunning());

    std::thread terminator([&] {
        for (int i = 0; i < 500 && !c.isRunning(); ++i) std::this_thread::sleep_for(10ms);
        c.terminate();
    });
    EXPECT_EQ(c.run(file("/bin/sleep"), std::vector<std::string>{"30"}), SIGTERM);
    terminator.join();
    EXPECT_FALSE(c.timeoutFired());
}

TEST(CommandLine, ABackgroundChildHoldingTheOutputDelaysTheRunByTheReadGraceAtMost) {
    CommandLine c;
    c.setGracePeriods(1s, CommandLine::kKillGrace);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sh(c, "/bin/sleep 8 & echo started"), 0);
    double elapsed = secondsSince(start);
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 5.0);               // well before the background child ends
    EXPECT_EQ(c.standardOutResult(), "");  // the stream never ended: its text is dropped
    EXPECT_EQ(c.errorOutResult(), "");
}

}  // namespace
