// The signals that end a request while the user is being asked. Each case changes the process's signal
// dispositions for good: they run in processes of their own.
#include <csignal>

#include "Tidewake/Tidewake/tests/TidewakeFixture.h"

namespace tidewake::test {
namespace {

class PromptSignals : public TidewakeFixture {
protected:
    // A prompt that waits, with the phase's handlers installed; the signal sent to this process.
    void promptThenSignal(int signo) {
        setConsoleUser(true);
        setPromptMode("wait");
        TidewakerSetup s = setup();
        s.signalHandlers = &signals_;
        tidewaker_.emplace(options(1, 120), s);
        ASSERT_TRUE(tidewaker_->start());
        ASSERT_TRUE(waitFor([&] { return !readLines(records_ / "waiting").empty(); }));
        ASSERT_EQ(::kill(::getpid(), signo), 0);
    }
    // The prompt's end, so that the runner lets go of it.
    void promptEnded() {
        ASSERT_TRUE(waitFor([&] { return !readLines(records_ / "signals").empty(); }));
        tidewaker_.reset();
    }

    SignalHandlers signals_;
    std::optional<Tidewaker> tidewaker_;
};

TEST_F(PromptSignals, TermEndsThePromptWithOk) {
    promptThenSignal(SIGTERM);
    EXPECT_EQ(exitStatus(), 0);
    promptEnded();
    EXPECT_EQ(readLines(records_ / "signals"), std::vector<std::string>{"TERM"});
    EXPECT_EQ(log_.count("Bye, bye... terminating with status ok"), 1u);
    // The prompt's end is not taken for a crash: no second run, no answer, no restart.
    EXPECT_EQ(promptRuns(), 1u);
    EXPECT_EQ(statuses(), std::vector<int>{0});
    EXPECT_TRUE(shutdowns().empty());
}

TEST_F(PromptSignals, IntEndsThePromptAsAborted) {
    promptThenSignal(SIGINT);
    EXPECT_EQ(exitStatus(), 4);
    promptEnded();
    EXPECT_EQ(readLines(records_ / "signals"), std::vector<std::string>{"TERM"});
    EXPECT_EQ(log_.count("Now terminating with aborted"), 1u);
    EXPECT_EQ(promptRuns(), 1u);
    EXPECT_TRUE(shutdowns().empty());
}

TEST_F(PromptSignals, HupReachesThePromptThroughLaunchctlAndSudo) {
    promptThenSignal(SIGHUP);
    EXPECT_EQ(exitStatus(), 0);
    promptEnded();
    // The prompt itself got the SIGHUP: launchctl and sudo became it in place.
    EXPECT_EQ(readLines(records_ / "signals"), std::vector<std::string>{"HUP"});
    EXPECT_EQ(promptRuns(), 1u);
    EXPECT_EQ(statuses(), std::vector<int>{0});
}

TEST_F(PromptSignals, HupWithoutAPromptStillEndsWithOk) {
    setConsoleUser(true);
    setPromptMode("exit 1");
    TidewakerSetup s = setup();
    s.signalHandlers = &signals_;
    Tidewaker tidewaker(options(1, 120, true), s);
    ASSERT_TRUE(tidewaker.start());
    EXPECT_EQ(exitStatus(), 1);
    ASSERT_TRUE(waitFor([&] { return log_.count("reboot canceled by user") == 1; }));
    ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
    ASSERT_TRUE(waitFor([&] { return statuses().size() == 2; }));
    EXPECT_EQ(statuses()[1], 0);
    EXPECT_EQ(log_.count("Bye, bye... terminating with status ok"), 1u);
}

}  // namespace
}  // namespace tidewake::test
