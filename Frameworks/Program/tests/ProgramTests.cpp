// The program object's start and end, watched from outside: each test runs the helper program in a mode
// and checks what it reports, its exit status and its standard error (sanitizer reports land there).
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Log/Log.h"
#include "tests/support/Child.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;

// The helper in one mode, with pipes to its standard input and output; its standard error is collected.
class Helper : public bxtest::Child {
public:
    explicit Helper(const std::string& mode) : bxtest::Child(launch(mode)) {}

private:
    static bxtest::Launch launch(const std::string& mode) {
        auto l = bxtest::Launch::program(BX_LIFETIME_HELPER, {mode});
        l.captureErrors = true;
        return l;
    }
};

TEST(Program, AClientSendingWhileMainReturnsEndsInOrder) {
    // Measured before the program object: a use-after-free of the XPC class registry in 10 of 12 runs.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<Helper>> helpers;
        for (int i = 0; i < 5; ++i) helpers.push_back(std::make_unique<Helper>("send-while-main-returns"));
        for (auto& h : helpers) {
            const int status = h->wait();
            const std::string errors = h->errors();
            ASSERT_EQ(status, 0) << errors;
            ASSERT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        }
    }
}

TEST(Program, EverySigtermReachesTheSourceInstalledAfterThreadsStarted) {
    Helper helper("signals");
    ASSERT_EQ(helper.readLine(), "ready");
    for (int i = 1; i <= 100; ++i) {
        ASSERT_EQ(::kill(helper.pid(), SIGTERM), 0);
        // One at a time: the kernel merges a standard signal that is already pending.
        ASSERT_EQ(helper.readLine(), "term " + std::to_string(i));
    }
    helper.closeInput();
    EXPECT_EQ(helper.wait(), 0) << helper.errors();
}

TEST(Program, ASigchldSourceLeavesTheChildsStatusToWaitpid) {
    Helper helper("sigchld");
    EXPECT_EQ(helper.readLine(), "status 7");
    EXPECT_EQ(helper.wait(), 0) << helper.errors();
}

TEST(Program, SigtermAndSigintEndAProgramWithoutSourcesInOrder) {
    struct Case {
        const char* mode;
        int signo;
    };
    for (const Case& c :
         {Case{"tool", SIGTERM}, Case{"tool", SIGINT}, Case{"served", SIGTERM}, Case{"served", SIGINT}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + strsignal(c.signo));
        Helper helper(c.mode);
        ASSERT_EQ(helper.readLine(), "ready");
        ASSERT_EQ(::kill(helper.pid(), c.signo), 0);
        EXPECT_EQ(helper.readLine(), "ended in order");
        EXPECT_EQ(helper.wait(), 128 + c.signo) << helper.errors();
    }
}

// A daemon told to stop gets its launchd's SIGTERM while it ends: it still leaves with the status it was
// ending with, not the signal's (seen as 143 from an agent that had removed itself).
TEST(Program, ASignalWhileTheProgramEndsOnRequestKeepsItsStatus) {
    for (int round = 0; round < 3; ++round) {
        Helper helper("signal-while-ending");
        EXPECT_EQ(helper.readLine(), "ended in order");
        EXPECT_EQ(helper.wait(), 0) << helper.errors();
    }
}

TEST(Program, AfterTheEndOnlyTheMainThreadIsLeft) {
    Helper helper("threads-after-end");
    const std::string before = helper.readLine();
    ASSERT_EQ(before.rfind("before ", 0), 0u) << before;
    EXPECT_GT(std::stoi(before.substr(7)), 4);  // the XPC, event, notification and pool threads ran
    EXPECT_EQ(helper.readLine(), "after 1");
    EXPECT_EQ(helper.wait(), 0) << helper.errors();
}

// 300 programs in all, in six tests of 50 (so that each fits the per-test time on a loaded machine), 10 at
// a time; each must end on its own (a hang would hit the time-out).
class ProgramCycles : public ::testing::TestWithParam<int> {};

::testing::AssertionResult endedCleanly(Helper& helper) {
    const int status = helper.wait();
    const std::string errors = helper.errors();
    if (status != 0) return ::testing::AssertionFailure() << "status " << status << "\n" << errors;
    if (errors.find("Sanitizer") != std::string::npos) return ::testing::AssertionFailure() << errors;
    return ::testing::AssertionSuccess();
}

TEST_P(ProgramCycles, StartsAndStopsOfTheXpcAndNotificationThreadsNeverHang) {
    constexpr size_t kPrograms = 50, kParallel = 10;
    // A window of ten: the next program starts as soon as one ends, so no slow program holds up the others.
    std::vector<std::unique_ptr<Helper>> running;
    size_t started = 0;
    while (started < kPrograms || !running.empty()) {
        for (; started < kPrograms && running.size() < kParallel; ++started)
            running.push_back(std::make_unique<Helper>("cycle"));
        std::vector<pollfd> ends;
        bool inTurn = false;
        for (const auto& h : running) {
            ends.push_back({h->endFd(), POLLIN, 0});
            inTurn |= h->endFd() < 0;
        }
        ASSERT_TRUE(::poll(ends.data(), ends.size(), inTurn ? 0 : -1) >= 0 || errno == EINTR) << std::strerror(errno);
        for (size_t i = running.size(); i-- > 0;) {
            if (ends[i].fd >= 0 && !ends[i].revents) continue;  // without a pidfd: waited for in turn
            ASSERT_TRUE(endedCleanly(*running[i]));
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Program, ProgramCycles, ::testing::Range(0, 6));

TEST(Program, TheWatchdogEndsAStuckEndWithTheSameStatusAndNamesTheQueue) {
    const bxtest::StoreMark mark;
    const auto started = std::chrono::steady_clock::now();
    Helper helper("stuck");
    const int status = helper.wait();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(status, 3);
    EXPECT_GE(took, 10s);
    EXPECT_NE(helper.errors().find("blocks still running on queues: com.example.stuck"), std::string::npos);
    const bool logged =
        !mark.recordsSince([](const oslog::Record& record) {
                 return record.type == oslog::Type::Fault &&
                        record.message.find("blocks still running on queues: com.example.stuck") != std::string::npos;
             })
             .empty();
    EXPECT_TRUE(logged);
}

TEST(Program, AnExceptionEscapingABlockIsAFaultThatTerminates) {
    const bxtest::StoreMark mark;
    Helper helper("throw");
    // The abort ends it on its own; wait() closes its input first, which would let it exit before the block ran.
    ASSERT_TRUE(helper.waitFor(60s));
    const int status = helper.wait();
    EXPECT_EQ(status, -SIGABRT);
    const std::string errors = helper.errors();
    EXPECT_NE(errors.find("a block on queue \"com.example.throwing\" ended with an uncaught exception: no luck"),
              std::string::npos)
        << errors;
    const bool logged = !mark.recordsSince([](const oslog::Record& record) {
                                 return record.type == oslog::Type::Fault &&
                                        record.message.find("\"com.example.throwing\"") != std::string::npos;
                             })
                             .empty();
    EXPECT_TRUE(logged);
}

TEST(Program, TheOneChildSetUpGivesAnEmptyMaskAndDefaultDispositions) {
    // This test program blocks the asynchronous signals and ignores SIGTERM and SIGINT (its default end).
    Helper helper("starting-signals");
    EXPECT_EQ(helper.readLine(), "SigBlk:\t0000000000000000");
    EXPECT_EQ(helper.readLine(), "SigIgn:\t0000000000000000");
    EXPECT_EQ(helper.wait(), 0);
}

// Peers of the same user can neither attach to a program nor read its memory (this test program runs
// through the program object too).
TEST(Program, AProgramIsNotDumpable) { EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0); }

}  // namespace
