#include "Frameworks/Dispatch/EventLoop.h"
#include "Frameworks/Dispatch/Semaphore.h"
#include "Frameworks/Dispatch/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using dispatch::testsupport::Latch;

namespace {

TEST(Semaphore, CountsSignalsAndWaits) {
    auto sema = dispatch::Semaphore::create(2);
    EXPECT_TRUE(sema->waitFor(0ms));
    EXPECT_TRUE(sema->waitFor(0ms));
    EXPECT_FALSE(sema->waitFor(20ms));

    // Many producers and consumers: every signal is consumed exactly once.
    constexpr int kEach = 500;
    std::atomic<int> consumed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) sema->signal();
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                sema->wait();
                ++consumed;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(consumed, 4 * kEach);
    EXPECT_FALSE(sema->waitFor(0ms));
}

TEST(Semaphore, SteadyTimeoutIsHonoured) {
    dispatch::Semaphore sema(0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sema.waitUntil(start + 30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        sema.signal();
    });
    EXPECT_TRUE(sema.waitFor(10s));
    signaller.join();
}

TEST(Semaphore, WallClockWaitEndsWhenTheClockIsSetPastItsDeadline) {
    dispatch::Semaphore sema(0);
    std::atomic<bool> done{false}, result{true};
    // The deadline is taken before the clock moves: a waiter that read the clock only after the move
    // would wait an hour past the moved clock.
    const auto deadline = dispatch::wallNow() + std::chrono::hours(1);
    std::thread waiter([&] {
        result = sema.waitUntil(deadline);
        done = true;
    });
    // The clock moves only once the wait is under way (its deadline is with the event thread).
    const auto giveUp = std::chrono::steady_clock::now() + 20s;
    while (dispatch::detail::EventLoop::shared().wallDeadlines() == 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::yield();
    EXPECT_EQ(dispatch::detail::EventLoop::shared().wallDeadlines(), 1u) << "the wait never began";
    EXPECT_FALSE(done);
    dispatch::testing::setWallClockOffset(std::chrono::hours(3));
    waiter.join();
    EXPECT_FALSE(result);
    dispatch::testing::setWallClockOffset({});

    // A signal before the wall deadline ends the wait with success.
    std::thread signaller([&] {
        std::this_thread::sleep_for(20ms);
        sema.signal();
    });
    EXPECT_TRUE(sema.waitUntil(dispatch::wallNow() + 10s));
    signaller.join();
    // A wall deadline already passed returns at once.
    EXPECT_FALSE(sema.waitUntil(dispatch::wallNow() - 1s));
}

TEST(Semaphore, NegativeInitialValueIsRefused) { EXPECT_THROW(dispatch::Semaphore::create(-1), std::invalid_argument); }

TEST(Group, WaitsForItsBlocksAndNotifiesOnce) {
    auto group = dispatch::Group::create();
    auto q = dispatch::Queue::createConcurrent("com.example.group");
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i)
        group->async(q, [&] {
            std::this_thread::sleep_for(2ms);
            ++done;
        });
    Latch notified(1);
    std::atomic<int> seenAtNotify{-1};
    group->notify(q, [&] {
        seenAtNotify = done.load();
        notified.arrive();
    });
    EXPECT_TRUE(group->waitFor(10s));
    EXPECT_EQ(done, 20);
    ASSERT_TRUE(notified.wait());
    EXPECT_EQ(seenAtNotify, 20);

    // An empty group notifies at once and does not wait.
    Latch again(1);
    group->notify(q, [&] { again.arrive(); });
    EXPECT_TRUE(again.wait());
    EXPECT_TRUE(group->waitFor(0ms));
}

TEST(Group, TimedWaitsOnBothClocks) {
    auto group = dispatch::Group::create();
    group->enter();
    EXPECT_FALSE(group->waitFor(20ms));
    EXPECT_FALSE(group->waitUntil(dispatch::wallNow() + 20ms));
    std::thread leaver([&] {
        std::this_thread::sleep_for(20ms);
        group->leave();
    });
    EXPECT_TRUE(group->waitUntil(dispatch::wallNow() + 10s));
    leaver.join();
    EXPECT_THROW(group->leave(), std::logic_error);
}

TEST(Once, RunsItsBlockOnceAcrossThreads) {
    dispatch::Once token;
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&] { dispatch::once(token, [&] { ++runs; }); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(runs, 1);
}

}  // namespace
