/*
 * Runs timers on the platform's real queue and checks argument refusal, wall-clock and elapsed
 * arming, re-arming and teardown. Tests hand a Recorder to the timer as its invoker; the queue's
 * thread adds to it while the test thread waits for a number of calls or reads the count. The
 * recorder is declared before the timer, so the timer is destroyed first and its destructor can
 * still wait for a call that uses the recorder. Tests that shift the wall clock put it back before
 * they end.
 */
#include "Common/PlatformKit/timer/Timer.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Dispatch/Clock.h"
#include "Frameworks/Dispatch/EventLoop.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// An invoker that records its calls (time and state) and runs an optional action in Invoke. A wall-clock
// arming is measured on the wall clock: the machine's clock may be set meanwhile, and the timer follows it.
class Recorder : public pk::CTimerInvoker {
public:
    void Invoke(void* state) override {
        {
            std::lock_guard lock(mutex);
            times.push_back(Clock::now());
            wallTimes.push_back(dispatch::wallNow());
            states.push_back(state);
            // Notified after all three vectors have grown, so a waiter that sees n calls can read
            // index n - 1 in each of them.
            cv.notify_all();
        }
        // Runs with the mutex released: actions call count(), which takes the same non-recursive
        // mutex and would deadlock otherwise.
        if (action) action();
    }
    // Returns true at once if n calls were already recorded, and so always for n = 0; false means
    // the timeout passed first.
    bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return times.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return times.size();
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Clock::time_point> times;
    std::vector<dispatch::WallTime> wallTimes;
    std::vector<void*> states;
    // Read in Invoke without the mutex, so it must be set before the timer is armed.
    std::function<void()> action;
};

// A one-way latch between the test and the timer's thread. It stays open once opened, so a wait
// that begins later returns at once, and the timeout keeps a failed test from hanging.
class Gate {
public:
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

TEST(CTimer, ArgumentsBelowMinusOneAreRefusedDueTimeFirst) {
    Recorder recorder;
    pk::CTimer timer(&recorder, nullptr);
    struct Case {
        int32_t dueTime, period;
        const char* parameter;  // nullptr: no exception
    };
    // The last case has both values out of range and expects "dueTime", which fixes the order of
    // the checks.
    const Case cases[] = {{-1, -1, nullptr}, {-2, 0, "dueTime"}, {0, -2, "period"}, {-2, -2, "dueTime"}};
    for (const auto& c : cases) {
        if (!c.parameter) {
            EXPECT_NO_THROW(timer.Change(c.dueTime, c.period));
            continue;
        }
        try {
            timer.Change(c.dueTime, c.period);
            ADD_FAILURE() << c.dueTime << "," << c.period << " did not throw";
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParameterName(), c.parameter);
            EXPECT_EQ(e.GetActualValue(), std::to_string(std::string(c.parameter) == "dueTime" ? c.dueTime : c.period));
        }
    }
    // No case may have armed the timer: -1, -1 stops it and the others throw before any arming.
    EXPECT_FALSE(recorder.waitFor(1, 50ms));
}

TEST(CTimer, ARefusedChangeLeavesTheArmedTimerAsItWas) {
    Recorder recorder;
    pk::CTimer timer(&recorder, nullptr);
    timer.Change(30, -1);
    // If the arguments were checked after the cancel, the 30 ms arming would be lost and the wait
    // below would time out.
    EXPECT_THROW(timer.Change(-5, 0), pk::CArgumentOutOfRangeException);
    EXPECT_TRUE(recorder.waitFor(1));
}

TEST(CTimer, DueTimeZeroFiresOnceAtOnceWithTheState) {
    Recorder recorder;
    int state = 0;
    pk::CTimer timer(&recorder, &state);
    auto start = Clock::now();
    timer.Change(0, -1);
    ASSERT_TRUE(recorder.waitFor(1, 1s));
    EXPECT_LT(recorder.times[0] - start, 500ms);
    EXPECT_EQ(recorder.states[0], &state);
    // A quiet spell in which an unwanted repetition would show up as a second call.
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(recorder.count(), 1u);
}

TEST(CTimer, PeriodZeroOrMinusOneFiresOnceAfterTheDueTime) {
    for (int32_t period : {0, -1}) {
        Recorder recorder;
        pk::CTimer timer(&recorder, nullptr);
        // Read before arming, so the measured gap includes the whole due time.
        auto start = dispatch::wallNow();
        timer.Change(40, period);
        ASSERT_TRUE(recorder.waitFor(1)) << period;
        EXPECT_GE(recorder.wallTimes[0] - start, 40ms) << period;
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(recorder.count(), 1u) << period;
    }
}

TEST(CTimer, PositivePeriodRepeatsAfterTheDueTime) {
    Recorder recorder;
    pk::CTimer timer(&recorder, nullptr);
    auto start = dispatch::wallNow();
    timer.Change(40, 20);
    // By schedule the fourth call comes at 40 + 3 * 20 = 100 ms; the last check asks for just 80
    // ms.
    ASSERT_TRUE(recorder.waitFor(4));
    timer.CancelAndWait();
    EXPECT_GE(recorder.wallTimes[0] - start, 40ms);
    // Late calls may merge expiries; four calls still need at least the due time and two periods.
    EXPECT_GE(recorder.wallTimes[3] - start, 40ms + 40ms);
}

TEST(CTimer, AbsoluteTimesMinMaxStopPastFiresFutureWaits) {
    Recorder recorder;
    pk::CTimer timer(&recorder, nullptr);
    // Each stop below is applied to an armed repetition, so it has to cancel as well as not arm.
    // The 80 ms wait is longer than both due times, 20 and 30 ms.
    timer.Change(20, 10);
    timer.Change(pk::CUtcDateTime::MinValue());
    timer.Change(30, 10);
    timer.Change(pk::CUtcDateTime::MaxValue());
    EXPECT_FALSE(recorder.waitFor(1, 80ms)) << "min and max mean never, also over an armed timer";

    timer.Change(pk::CUtcDateTime::Now() - pk::CUtcDateTime::Ticks(std::chrono::hours(1)));
    EXPECT_TRUE(recorder.waitFor(1, 1s)) << "a time in the past fires at once";

    auto start = dispatch::wallNow();
    timer.Change(pk::CUtcDateTime::Now() + pk::CUtcDateTime::Ticks(50ms));
    ASSERT_TRUE(recorder.waitFor(2));
    // Index 1 is the call for the future time, as index 0 belongs to the past one. The bound
    // leaves 10 ms of slack below the 50 ms asked for.
    EXPECT_GE(recorder.wallTimes[1] - start, 40ms);
}

TEST(CTimer, AbsoluteTimeFollowsTheWallClock) {
    Recorder recorder;
    pk::CTimer timer(&recorder, nullptr);
    timer.Change(pk::CUtcDateTime::Now() + pk::CUtcDateTime::Ticks(std::chrono::hours(1)));
    EXPECT_FALSE(recorder.waitFor(1, 50ms));
    // The deadline is one hour ahead; moving the clock two hours forward puts it an hour into the
    // past, so the waiting timer must fire now.
    dispatch::testing::setWallClockOffset(std::chrono::hours(2));
    EXPECT_TRUE(recorder.waitFor(1));
    // Left in place, the offset would carry over into later tests of the same process.
    dispatch::testing::setWallClockOffset({});
}

TEST(CTimer, ElapsedArmingIgnoresTheWallClock) {
    Recorder recorder;
    pk::CTimer timer(&recorder, nullptr);
    EXPECT_THROW(timer.ChangeElapsed(-2, 0), pk::CArgumentOutOfRangeException);
    EXPECT_THROW(timer.ChangeElapsed(0, -2), pk::CArgumentOutOfRangeException);
    auto start = Clock::now();
    timer.ChangeElapsed(300, -1);
    // A wall-clock arming would be due at once now.
    dispatch::testing::setWallClockOffset(std::chrono::hours(2));
    // The result is kept and the clock restored before the assertion, because a failing ASSERT
    // returns from the test at once and would skip the restore.
    const bool fired = recorder.waitFor(1);
    dispatch::testing::setWallClockOffset({});
    ASSERT_TRUE(fired);
    EXPECT_GE(recorder.times[0] - start, 300ms);
}

TEST(CTimer, ElapsedArmingRepeatsUntilTheNextChangeReplacesIt) {
    Recorder recorder;
    pk::CTimer timer(&recorder, nullptr);
    timer.ChangeElapsed(10, 20);
    ASSERT_TRUE(recorder.waitFor(3));
    const size_t atChange = recorder.count();
    // At a period of 20 ms the old arming would add about seven calls during these 150 ms if it
    // were still alive.
    timer.ChangeElapsed(150, -1);
    ASSERT_TRUE(recorder.waitFor(atChange + 1));
    // The replaced repetition would have added several calls in 150 ms; one already under way may finish.
    EXPECT_LE(recorder.count(), atChange + 2);
    // Change also stops an arming made by ChangeElapsed, since both cancel on the same runner.
    timer.Change(-1, -1);
    const size_t atStop = recorder.count();
    timer.ChangeElapsed(100, -1);
    ASSERT_TRUE(recorder.waitFor(atStop + 1));
    EXPECT_EQ(recorder.count(), atStop + 1);
}

// An elapsed arming that no longer counts (replaced, stopped, or its timer gone; a repetition stopped after
// its first call) leaves no deadline behind: an idle process is not woken by it.
TEST(CTimer, ElapsedArmingsThatNoLongerCountWakeNothing) {
    struct Case {
        const char* name;
        std::size_t callsFirst;  // calls to wait for before the arming stops counting
        std::function<void(pk::CTimer&)> arm;
        // Takes the optional and not the timer, so that a case can destroy the timer with reset().
        std::function<void(std::optional<pk::CTimer>&)> end;
    };
    // The 150 ms deadlines fall inside the 400 ms watched below, so one left behind would be seen;
    // the 60000 ms replacement falls far outside.
    const std::vector<Case> cases = {
        {"replaced", 0, [](pk::CTimer& t) { t.ChangeElapsed(150, -1); },
         [](std::optional<pk::CTimer>& t) { t->ChangeElapsed(60000, -1); }},
        {"stopped", 0, [](pk::CTimer& t) { t.ChangeElapsed(150, -1); },
         [](std::optional<pk::CTimer>& t) { t->Change(-1, -1); }},
        {"destroyed", 0, [](pk::CTimer& t) { t.ChangeElapsed(150, -1); },
         [](std::optional<pk::CTimer>& t) { t.reset(); }},
        {"repetition stopped", 1, [](pk::CTimer& t) { t.ChangeElapsed(0, 150); },
         [](std::optional<pk::CTimer>& t) { t->Change(-1, -1); }},
    };
    // The wake-up count belongs to the shared loop, so the comparison needs the rest of the
    // process to leave that loop idle meanwhile.
    const auto& loop = dispatch::detail::EventLoop::shared();
    for (const auto& c : cases) {
        Recorder recorder;
        std::optional<pk::CTimer> timer;
        timer.emplace(&recorder, nullptr);
        c.arm(*timer);
        // With callsFirst 0 this returns at once and the arming is ended while still pending; the
        // repetition case waits for its first call.
        ASSERT_TRUE(recorder.waitFor(c.callsFirst)) << c.name;
        c.end(timer);
        const std::size_t calls = recorder.count();
        const auto before = loop.wakeups();
        std::this_thread::sleep_for(400ms);
        EXPECT_EQ(loop.wakeups(), before) << c.name;
        EXPECT_EQ(recorder.count(), calls) << c.name;
    }
}

TEST(CTimer, AnInvokeThatThrowsIsLoggedAndTheTimerGoesOn) {
    std::mutex linesMutex;
    std::vector<std::pair<std::string, std::string>> lines;  // category, message
    bxtest::useFixedLog(std::string("com.example.tests"), 3, false);
    bxtest::programContext().log().setCustomLoggingFacility([&](std::uint8_t, std::optional<std::string_view>,
                                                                std::optional<std::string_view> category,
                                                                std::string_view message) {
        std::lock_guard lock(linesMutex);
        // The views are copied into strings because the lines are read after this callback has
        // returned.
        lines.emplace_back(std::string(category.value_or("")), std::string(message));
    });

    Recorder recorder;
    recorder.action = [] { throw std::runtime_error("invoke failed"); };
    {
        // The block destroys the timer, stopping further calls before the logging facility is
        // removed and the lines are counted.
        pk::CTimer timer(&recorder, nullptr);
        timer.Change(0, 10);
        EXPECT_TRUE(recorder.waitFor(3));
    }
    bxtest::programContext().log().setCustomLoggingFacility(nullptr);
    std::lock_guard lock(linesMutex);
    int logged = 0;
    for (const auto& [category, message] : lines)
        if (message.find("Timer invocation raised an exception: invoke failed") != std::string::npos) {
            ++logged;
            EXPECT_EQ(category, "Default");
            // Finding "E " at position 0 is a test that the message starts with it.
            EXPECT_EQ(message.rfind("E ", 0), 0u) << message;
        }
    // Not an exact count, since the 10 ms repetition can fire again before the timer is destroyed.
    EXPECT_GE(logged, 3);
}

TEST(CTimer, ChangeFromInsideInvokeReArmsWithoutDeadlock) {
    // The owner's pattern: Invoke takes the owner's lock and re-arms under it.
    Recorder recorder;
    std::mutex ownerLock;
    pk::CTimer* self = nullptr;
    recorder.action = [&] {
        std::lock_guard lock(ownerLock);
        // The current call is already recorded when the action runs: calls 1 and 2 re-arm, call 3
        // does not, which gives exactly three.
        if (recorder.count() < 3) self->Change(5, -1);
    };
    pk::CTimer timer(&recorder, nullptr);
    // Set before the first arming, as the action uses the pointer from the timer's thread.
    self = &timer;
    {
        // With due time 0, Invoke may start while this lock is held and block on it; Change would
        // deadlock if it waited for that call.
        std::lock_guard lock(ownerLock);
        timer.Change(0, -1);
    }
    EXPECT_TRUE(recorder.waitFor(3));
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(recorder.count(), 3u);
}

TEST(CTimer, CancelAndWaitDoesNotWaitForARunningInvokeButStopsLaterOnes) {
    Recorder recorder;
    Gate inInvoke, release;
    recorder.action = [&] {
        inInvoke.open();
        release.wait();
    };
    pk::CTimer timer(&recorder, nullptr);
    // The 5 ms period makes further expiries due within the final 40 ms, so a failed cancel would
    // raise the count.
    timer.Change(0, 5);
    ASSERT_TRUE(inInvoke.wait());
    auto start = Clock::now();
    timer.CancelAndWait();  // the caller may hold the lock the running Invoke waits for
    // A cancel that waited would be held until the release gate's 5 s timeout, well over this
    // bound.
    EXPECT_LT(Clock::now() - start, 1s);
    release.open();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(recorder.count(), 1u);
}

TEST(CTimer, DestructorWaitsForAnInvokeRunningOnAnotherThread) {
    Recorder recorder;
    Gate inInvoke;
    std::atomic<bool> invokeDone{false};
    recorder.action = [&] {
        inInvoke.open();
        std::this_thread::sleep_for(60ms);
        invokeDone = true;
    };
    auto timer = std::make_unique<pk::CTimer>(&recorder, nullptr);
    timer->Change(0, -1);
    ASSERT_TRUE(inInvoke.wait());
    // Invoke opened the gate before its 60 ms sleep, so the destructor normally starts while the
    // call is still running and has to block until the flag is set.
    timer.reset();
    EXPECT_TRUE(invokeDone) << "the owner must not go while its Invoke runs";
}

TEST(CTimer, DestructorFromInsideItsOwnInvokeDoesNotWaitForItself) {
    Recorder recorder;
    Gate destroyed;
    std::unique_ptr<pk::CTimer> timer;
    std::mutex timerMutex;
    recorder.action = [&] {
        std::lock_guard lock(timerMutex);
        timer.reset();
        destroyed.open();
    };
    {
        // Holds back an Invoke that starts at once: it cannot reset the pointer until both the
        // assignment and Change are finished.
        std::lock_guard lock(timerMutex);
        timer = std::make_unique<pk::CTimer>(&recorder, nullptr);
        timer->Change(0, 5);
    }
    // A destructor waiting for its own call would never return, the gate would stay shut, and this
    // wait would give false.
    EXPECT_TRUE(destroyed.wait());
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(recorder.count(), 1u) << "no Invoke after destruction";
}

TEST(CTimer, NoInvokeStartsAfterDestruction) {
    Recorder recorder;
    // Repeated so that destruction meets the 1 ms repetition at different moments. The recorder
    // outlives all the timers, so a late call would be counted and not touch a dead object.
    for (int i = 0; i < 20; ++i) {
        pk::CTimer timer(&recorder, nullptr);
        timer.Change(0, 1);
        std::this_thread::sleep_for(3ms);
    }
    auto count = recorder.count();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(recorder.count(), count);
}

}  // namespace
