/*
 * Runs BXTimer against real time with mostly very short intervals. The tests count handler calls
 * through Calls, wait generously for those that must come, and sleep briefly to catch those that
 * must not. Checks on timing are mainly lower bounds, so a slow machine delays a test rather than
 * failing it. The fixture undoes shifts of the wall clock, and the last two tests cover the
 * conversion of seconds into dispatch intervals and its effect on a very long timer.
 */
#include "Mac/Common/Utility/BXTimer.h"

#include "Frameworks/Dispatch/Clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Counts handler calls and lets a test wait for a number of them.
class Calls {
public:
    void record() {
        std::lock_guard lock(mutex_);
        ++count_;
        // Added under the same lock as the count, so after waitFor(n) succeeds times() holds at
        // least n entries.
        times_.push_back(std::chrono::steady_clock::now());
        cv_.notify_all();
    }
    bool waitFor(int n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(mutex_);
        // True as soon as n calls were made, even if more came; false at the timeout. Tests
        // expecting silence pass a short timeout and expect false.
        return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    std::vector<std::chrono::steady_clock::time_point> times() {
        std::lock_guard lock(mutex_);
        return times_;
    }
    BXTimer::Handler handler() {
        // Holds a bare pointer, so the Calls object must outlive the timer; the tests declare it
        // first for that reason.
        return [this](const std::shared_ptr<BXTimer>&) { record(); };
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

class BXTimerTest : public ::testing::Test {
protected:
    // Without the reset, a shift made by one test would still apply to the wall-clock dates of the
    // next.
    void TearDown() override { dispatch::testing::setWallClockOffset({}); }
};

TEST_F(BXTimerTest, InitLeavesTheTimerSuspendedAndResumeIsIdempotent) {
    Calls calls;
    auto timer = BXTimer::init("idle", 0.0, std::nullopt, false, nullptr, calls.handler());
    EXPECT_EQ(timer->name(), "idle");
    EXPECT_FALSE(timer->repeats());
    EXPECT_FALSE(timer->startTime());
    timer->suspend();  // already suspended: nothing
    // The zero interval would be due at once, so 50 ms of silence show that init left the timer
    // suspended.
    EXPECT_FALSE(calls.waitFor(1, 50ms));
    timer->resume();
    timer->resume();  // already resumed: nothing (an unbalanced resume would throw in the source)
    EXPECT_TRUE(calls.waitFor(1));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.count(), 1);
}

// The timer dies at the end of the inner scope while calls lives on, so a stray expiry would be
// counted.
TEST_F(BXTimerTest, ANeverResumedTimerIsDestroyedCleanlyAndNeverFires) {
    Calls calls;
    { auto timer = BXTimer::init("never", 0.0, std::nullopt, true, nullptr, calls.handler()); }
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.count(), 0);
}

TEST_F(BXTimerTest, OnceAfterZeroAndOnceAtAPastDateFireAtOnceAndOnlyOnce) {
    Calls afterCalls, atCalls;
    auto after = BXTimer::once(0.0, "zero", nullptr, afterCalls.handler());
    auto at = BXTimer::once(ns::Date::now().dateByAddingTimeInterval(-5), "past", nullptr, atCalls.handler());
    // The interval keeps the signed distance to the date, about -5 here, instead of being raised
    // to zero.
    EXPECT_LT(at->interval(), -4.9);
    EXPECT_FALSE(at->repeats());
    EXPECT_TRUE(afterCalls.waitFor(1, 1s));
    EXPECT_TRUE(atCalls.waitFor(1, 1s));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(afterCalls.count(), 1);
    EXPECT_EQ(atCalls.count(), 1);
}

TEST_F(BXTimerTest, EveryFiresAtItsStartTimeAndThenEveryInterval) {
    Calls calls;
    auto start = ns::Date::now().dateByAddingTimeInterval(0.05);
    auto begun = std::chrono::steady_clock::now();
    auto timer = BXTimer::every(0.02, start, "every", nullptr, calls.handler());
    ASSERT_TRUE(timer->startTime());
    EXPECT_EQ(*timer->startTime(), start);
    ASSERT_TRUE(calls.waitFor(4));
    timer->invalidate();
    auto times = calls.times();
    // The start lies 50 ms ahead, but begun is read slightly later on another clock; 45 ms leaves
    // room for that gap.
    EXPECT_GE(times[0] - begun, 45ms);
    // Late calls merge expiries, so only the overall pace is checked: four calls need three periods.
    EXPECT_GE(times[3] - begun, 45ms + 40ms);
}

TEST_F(BXTimerTest, EveryWithAPastStartFiresOnceForThePassedPeriodsThenKeepsItsPace) {
    // Ten periods have passed at creation; the eleventh falls due 50 ms later.
    auto start = dispatch::wallNow() - 950ms;
    std::mutex mutex;
    std::vector<dispatch::WallTime> calls;
    std::condition_variable cv;
    auto timer = BXTimer::every(0.1, ns::Date::fromTimePoint(start), "past-start", nullptr,
                                [&](const std::shared_ptr<BXTimer>&) {
                                    std::lock_guard lock(mutex);
                                    calls.push_back(dispatch::wallNow());
                                    cv.notify_all();
                                });
    // The wait returns with the mutex held, so the still repeating handler cannot append to calls
    // while the checks read it.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return calls.size() >= 2; }));
    // The passed periods came as (at most) one call; the next one kept the schedule (never early).
    auto nextDue = start + 1000ms;
    // Ten separate calls for the passed periods would give 10 here. Zero is fine too: a delayed
    // first call may itself land after nextDue.
    EXPECT_LE(std::count_if(calls.begin(), calls.end(), [&](auto t) { return t < nextDue; }), 1);
    EXPECT_GE(calls[1], nextDue - 2ms);  // allows the date's conversion through seconds
}

TEST_F(BXTimerTest, SettingTheClockPastTheDeadlineFiresIt) {
    Calls calls;
    auto timer =
        BXTimer::every(3600.0, ns::Date::now().dateByAddingTimeInterval(7200), "jump", nullptr, calls.handler());
    EXPECT_FALSE(calls.waitFor(1, 50ms));
    // The start was two hours ahead, so a shift of three puts the clock an hour past it. The timer
    // has to notice the change, as waitFor gives up after 5 s.
    dispatch::testing::setWallClockOffset(3h);
    EXPECT_TRUE(calls.waitFor(1));
}

TEST_F(BXTimerTest, InvalidateDropsTheHandlerAlsoForAnExpiryAlreadyQueued) {
    // The timer delivers on a serial queue that a block holds busy: the expiry waits behind it.
    auto queue = dispatch::Queue::createSerial("com.example.busy");
    std::mutex gate;
    std::unique_lock hold(gate);
    // This thread already holds gate, so the block keeps the serial queue busy until
    // hold.unlock().
    queue->async([&] { std::lock_guard wait(gate); });
    Calls calls;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> capturedWeak = captured;
    auto timer =
        BXTimer::once(0.0, "queued", queue, [&calls, captured](const std::shared_ptr<BXTimer>&) { calls.record(); });
    // From here the handler's copy is the only owner, so capturedWeak tells whether the handler
    // still exists.
    captured.reset();
    std::this_thread::sleep_for(30ms);  // the expiry is now queued behind the busy block
    timer->invalidate();
    // Checked while the queue is still blocked: the release must come from invalidate itself, not
    // from the queued expiry being run later.
    EXPECT_TRUE(capturedWeak.expired()) << "invalidate releases what the handler captured";
    hold.unlock();
    // On a serial queue this empty block returns only after the busy block and whatever was queued
    // before it have finished.
    queue->sync([] {});
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.count(), 0);
    timer->resume();
    timer->suspend();  // toggling a cancelled timer calls nothing
    EXPECT_EQ(calls.count(), 0);
}

TEST_F(BXTimerTest, SuspendedPeriodsArriveAsOneCallAfterResume) {
    Calls calls;
    auto timer = BXTimer::every(0.01, std::nullopt, "suspended", nullptr, calls.handler());
    ASSERT_TRUE(calls.waitFor(1));
    timer->suspend();
    // Lets a call that had begun before the suspend finish, so that it is not taken for a new one.
    std::this_thread::sleep_for(20ms);
    int before = calls.count();
    // Ten periods of 10 ms pass while suspended.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.count(), before);
    timer->resume();
    // Only a lower bound, because the timer goes on repeating after the resume and more calls may
    // follow the merged one.
    ASSERT_TRUE(calls.waitFor(before + 1));
    timer->invalidate();
}

TEST_F(BXTimerTest, HandlerMayInvalidateItsOwnTimerAndTheLastReferenceMayGoInside) {
    Calls calls;
    std::shared_ptr<BXTimer> holder;
    std::mutex holderMutex;
    std::weak_ptr<BXTimer> weak;
    {
        // Held until holder and weak are assigned. The handler takes the same mutex before its
        // reset, so it cannot clear holder before the new timer is in it.
        std::lock_guard lock(holderMutex);
        holder = BXTimer::every(0.005, std::nullopt, "self", nullptr, [&](const std::shared_ptr<BXTimer>& timer) {
            calls.record();
            timer->invalidate();
            std::lock_guard lock(holderMutex);
            holder.reset();  // the owner lets go from inside the handler
        });
        weak = holder;
    }
    ASSERT_TRUE(calls.waitFor(1));
    // record() wakes the test before the handler has finished, so the timer may still be alive at
    // this point; its end is polled for up to 5 s.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(weak.expired());
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.count(), 1);
}

TEST_F(BXTimerTest, DroppingTheTimerStopsItAndTwoTimersOfOneNameAreIndependent) {
    Calls first, second;
    auto a = BXTimer::every(0.005, std::nullopt, "same", nullptr, first.handler());
    auto b = BXTimer::every(0.005, std::nullopt, "same", nullptr, second.handler());
    ASSERT_TRUE(first.waitFor(2));
    // Drops the only reference without calling invalidate, so destruction alone has to stop the
    // calls.
    a.reset();
    int stopped = first.count();
    // Three more calls of the second timer show that it survived, and give the first one time to
    // betray itself if it still ran.
    ASSERT_TRUE(second.waitFor(second.count() + 3));
    EXPECT_LE(first.count(), stopped + 1);  // at most a call that had already begun
}

TEST(BXTimerInterval, LargeIntervalsFallBackToMillisecondsThenClampedSeconds) {
    using Unit = BXTimer::DispatchInterval::Unit;
    struct Case {
        double seconds;
        std::int64_t count;
        Unit unit;
    };
    // The finest unit whose count fits 64 bits is expected, the limit being about 9.22e18. 1e10 s
    // would be 1e19 ns, so it becomes 1e13 ms; 1e17 s would be 1e20 ms, so it stays in seconds.
    // Beyond that the count is clamped at either end.
    const Case cases[] = {
        {1.5, 1'500'000'000, Unit::nanoseconds},
        {-2.0, -2'000'000'000, Unit::nanoseconds},
        {1e-9 * 1.5, 1, Unit::nanoseconds},  // truncated toward zero
        {1e10, 10'000'000'000'000, Unit::milliseconds},
        {1e17, 100'000'000'000'000'000, Unit::seconds},
        {1e300, std::numeric_limits<std::int64_t>::max(), Unit::seconds},
        {-1e300, std::numeric_limits<std::int64_t>::min(), Unit::seconds},
    };
    for (const auto& c : cases) {
        auto interval = BXTimer::dispatchInterval(c.seconds);
        EXPECT_EQ(interval.count, c.count) << c.seconds;
        EXPECT_EQ(interval.unit, c.unit) << c.seconds;
    }
    // 1e13 ms is 1e19 ns, more than the nanosecond type can hold, so the duration saturates
    // instead of wrapping.
    EXPECT_EQ(BXTimer::dispatchInterval(1e10).duration(), std::chrono::nanoseconds::max());
    EXPECT_EQ(BXTimer::dispatchInterval(0.25).duration(), 250ms);
}

TEST(BXTimerInterval, AHugeIntervalSchedulesNothingSoon) {
    Calls calls;
    // With no start date the first expiry is one interval away. If the deadline arithmetic wrapped
    // into the past, the timer would fire at once and the short wait would see it.
    auto timer = BXTimer::every(1e12, std::nullopt, "huge", nullptr, calls.handler());
    EXPECT_FALSE(calls.waitFor(1, 50ms));
}

}  // namespace
