#include "Frameworks/Dispatch/EventLoop.h"
#include "Frameworks/Dispatch/Pool.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/RunLoop.h"
#include "Frameworks/Dispatch/tests/TestSupport.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

using dispatch::testsupport::Latch;

TEST(SerialQueue, KeepsLabelAndRunsBlocksInOrderOneAtATime) {
    auto q = dispatch::Queue::createSerial("com.example.order");
    EXPECT_EQ(q->label(), "com.example.order");
    EXPECT_EQ(q->kind(), dispatch::Queue::Kind::serial);

    // Several producers; each producer's blocks must run in its own order, never two at once.
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<int> lastSeen(kProducers, -1);
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false}, disorder{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                q->async([&, p, i] {
                    if (running.fetch_add(1) != 0) overlap = true;
                    if (lastSeen[p] != i - 1)  // plain vector: only safe if the queue serialises
                        disorder = true;
                    lastSeen[p] = i;
                    running.fetch_sub(1);
                });
            }
        });
    }
    for (auto& t : producers) t.join();
    q->sync([] {});
    EXPECT_FALSE(overlap);
    EXPECT_FALSE(disorder);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(lastSeen[p], kEach - 1);
}

TEST(SerialQueue, SyncWaitsForEarlierBlocksAndHoldsOffLaterOnes) {
    auto q = dispatch::Queue::createSerial("com.example.sync");
    std::vector<int> order;
    std::promise<void> gate, inSync, submitted;
    q->async([&, opened = gate.get_future().share()] {
        opened.wait();
        order.push_back(1);
    });
    std::thread syncer([&] {
        q->sync([&, later = submitted.get_future().share()] {
            inSync.set_value();
            later.wait();
            // The block submitted meanwhile must not run while this one owns the queue.
            std::this_thread::sleep_for(20ms);
            order.push_back(2);
        });
    });
    std::this_thread::sleep_for(20ms);
    gate.set_value();
    inSync.get_future().wait();
    q->async([&] { order.push_back(3); });
    submitted.set_value();
    syncer.join();
    q->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, TakingAnIdleQueueRunsOneBlockHereAndHoldsOffLaterOnes) {
    auto q = dispatch::Queue::createSerial("com.example.take");
    std::vector<int> order;
    ASSERT_TRUE(q->tryTake());
    // Taken: a second taker is refused, and what is submitted waits for the taken block.
    EXPECT_FALSE(q->tryTake());
    q->async([&] { order.push_back(2); });
    std::thread::id ranOn;
    bool current = false;
    q->runTaken([&] {
        ranOn = std::this_thread::get_id();
        current = q->isCurrent();
        order.push_back(1);
    });
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_TRUE(current);
    q->sync([] {});
    EXPECT_EQ(order, (std::vector<int>{1, 2}));

    // A queue with work waiting or running is not taken.
    Latch running(1);
    std::promise<void> gate;
    q->async([&, opened = gate.get_future().share()] {
        running.arrive();
        opened.wait();
    });
    ASSERT_TRUE(running.wait());
    EXPECT_FALSE(q->tryTake());
    gate.set_value();
    q->sync([] {});
    EXPECT_TRUE(q->tryTake());
    q->runTaken([] {});

    EXPECT_FALSE(dispatch::Queue::createConcurrent("com.example.take.concurrent")->tryTake());
    EXPECT_FALSE(dispatch::Queue::createSerial("com.example.take.targeted", q)->tryTake());
}

TEST(SerialQueue, SyncReturnsValuesAndExceptionsToTheCaller) {
    auto q = dispatch::Queue::createSerial("com.example.values");
    int result = 0;
    q->sync([&] { result = 42; });
    EXPECT_EQ(result, 42);
    EXPECT_THROW(q->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    // The queue is usable after a throwing block.
    bool ran = false;
    q->sync([&] { ran = true; });
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, SyncOntoItselfIsRefusedInsteadOfDeadlocking) {
    auto q = dispatch::Queue::createSerial("com.example.self");
    bool refused = false;
    q->sync([&] {
        EXPECT_TRUE(q->isCurrent());
        EXPECT_EQ(dispatch::Queue::current(), q);
        try {
            q->sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(q->isCurrent());
    EXPECT_EQ(dispatch::Queue::current(), nullptr);
}

TEST(SerialQueue, NestedSyncOntoAnotherQueueKeepsBothCurrent) {
    auto a = dispatch::Queue::createSerial("com.example.a");
    auto b = dispatch::Queue::createSerial("com.example.b");
    bool bothCurrent = false;
    a->sync([&] { b->sync([&] { bothCurrent = a->isCurrent() && b->isCurrent(); }); });
    EXPECT_TRUE(bothCurrent);
}

// (A block that throws is a fault that ends the program: see the program object's tests.)
TEST(SerialQueue, PendingBlocksKeepTheQueueAlive) {
    Latch done(1);
    {
        auto q = dispatch::Queue::createSerial("com.example.alive");
        q->async([] { std::this_thread::sleep_for(20ms); });
        q->async([&] { done.arrive(); });
    }
    EXPECT_TRUE(done.wait());
}

TEST(SerialQueue, RunsItsBlocksAsBlocksOfItsTargetQueue) {
    auto target = dispatch::Queue::createConcurrent("com.example.target");
    auto q = dispatch::Queue::createSerial("com.example.targeted", target);
    std::vector<int> order;
    bool onBoth = true;
    for (int i = 0; i < 100; ++i)
        q->async([&, i] {
            order.push_back(i);
            onBoth = onBoth && q->isCurrent() && target->isCurrent();
        });
    q->sync([] {});
    EXPECT_EQ(order.size(), 100u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(onBoth);
}

TEST(ConcurrentQueue, RunsBlocksInParallel) {
    auto q = dispatch::Queue::createConcurrent("com.example.concurrent");
    EXPECT_EQ(q->kind(), dispatch::Queue::Kind::concurrent);
    // Two blocks that each wait for the other can only finish when they run at the same time.
    Latch both(2);
    Latch finished(2);
    for (int i = 0; i < 2; ++i)
        q->async([&] {
            both.arrive();
            if (both.wait(5s)) finished.arrive();
        });
    EXPECT_TRUE(finished.wait());
}

TEST(Pool, GrowsWhenAllItsThreadsAreBlocked) {
    // More blocking items than the pool starts threads for at once: each waits until all have
    // started, which only happens if the pool adds threads for the blocked ones.
    const int n = static_cast<int>(dispatch::detail::Pool::shared().softLimit()) * 2 + 3;
    auto q = dispatch::Queue::global(dispatch::Priority::normal);
    Latch started(n);
    Latch finished(n);
    for (int i = 0; i < n; ++i)
        q->async([&] {
            started.arrive();
            started.wait(20s);
            finished.arrive();
        });
    EXPECT_TRUE(finished.wait(20s));
    EXPECT_GE(dispatch::detail::Pool::shared().threadCount(), static_cast<std::size_t>(n));
}

TEST(GlobalQueues, AreConcurrentAndStable) {
    for (auto p : {dispatch::Priority::high, dispatch::Priority::normal, dispatch::Priority::low,
                   dispatch::Priority::background}) {
        auto q = dispatch::Queue::global(p);
        EXPECT_EQ(q, dispatch::Queue::global(p));
        EXPECT_EQ(q->kind(), dispatch::Queue::Kind::concurrent);
        Latch ran(1);
        q->async([&] { ran.arrive(); });
        EXPECT_TRUE(ran.wait());
    }
}

TEST(Queue, AfterSubmitsOnceTheDelayHasPassed) {
    auto q = dispatch::Queue::createSerial("com.example.after");
    auto start = std::chrono::steady_clock::now();
    Latch ran(1);
    std::chrono::steady_clock::time_point at;
    q->after(30ms, [&] {
        at = std::chrono::steady_clock::now();
        ran.arrive();
    });
    ASSERT_TRUE(ran.wait());
    EXPECT_GE(at - start, 30ms);
}

// A withdrawn deadline neither runs its block nor wakes the event thread; one that kept its place still runs,
// and withdrawing it after it ran changes nothing.
TEST(Queue, AWithdrawnDeadlineNeitherRunsNorWakes) {
    auto q = dispatch::Queue::createSerial("com.example.withdraw");
    std::atomic<int> withdrawnRuns{0};
    const auto withdrawn = q->afterWithdrawable(100ms, [&] { ++withdrawnRuns; });
    dispatch::Queue::withdraw(withdrawn);
    const auto before = dispatch::detail::EventLoop::shared().wakeups();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(dispatch::detail::EventLoop::shared().wakeups(), before);
    EXPECT_EQ(withdrawnRuns.load(), 0);

    Latch ran(1);
    const auto kept = q->afterWithdrawable(20ms, [&] { ran.arrive(); });
    ASSERT_TRUE(ran.wait());
    dispatch::Queue::withdraw(kept);
    dispatch::Queue::withdraw(withdrawn);
    EXPECT_EQ(withdrawnRuns.load(), 0);
}

TEST(Queue, AfterWallTimeFiresAtOnceWhenTheClockIsSetPastIt) {
    auto q = dispatch::Queue::createSerial("com.example.wall");
    Latch ran(1);
    q->afterWallTime(dispatch::wallNow() + std::chrono::hours(1), [&] { ran.arrive(); });
    EXPECT_FALSE(ran.wait(50ms));
    dispatch::testing::setWallClockOffset(std::chrono::hours(2));
    EXPECT_TRUE(ran.wait(5s));
    dispatch::testing::setWallClockOffset({});
}

TEST(MainQueue, RunsOnTheRunLoopThreadInSlices) {
    auto main = dispatch::Queue::main();
    EXPECT_EQ(main, dispatch::Queue::main());
    EXPECT_EQ(main->kind(), dispatch::Queue::Kind::main);

    // Nothing queued: a slice lasts its time and reports that it was not stopped.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dispatch::RunLoop::main().runFor(30ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

    // Blocks queued from other threads run on this thread, in order, as the main queue.
    std::vector<int> order;
    bool onMain = true;
    std::thread other([&] {
        for (int i = 0; i < 3; ++i)
            main->async([&, i] {
                order.push_back(i);
                onMain = onMain && main->isCurrent();
            });
        int value = 0;
        main->sync([&] { value = 7; });  // waits for the run loop to run it
        order.push_back(value);
    });
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (order.size() < 4 && std::chrono::steady_clock::now() < deadline) dispatch::RunLoop::main().runFor(100ms);
    other.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 7}));
    EXPECT_TRUE(onMain);

    // sync onto the main queue from the main queue itself would deadlock: refused.
    bool refused = false;
    main->async([&] {
        try {
            main->sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(dispatch::RunLoop::main().runFor(5s));
    EXPECT_TRUE(refused);
}

TEST(MainQueue, StopEndsTheSliceAtOnce) {
    std::thread stopper([] {
        std::this_thread::sleep_for(20ms);
        dispatch::RunLoop::main().stop();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(dispatch::RunLoop::main().runFor(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    stopper.join();

    // A block queued on the main queue can stop the loop that runs it.
    dispatch::Queue::main()->async([] { dispatch::RunLoop::main().stop(); });
    bool ran = false;
    dispatch::Queue::main()->async([&] { ran = true; });
    dispatch::RunLoop::main().run();  // returns once stopped
    EXPECT_TRUE(ran);
}

// Another event loop drives the main queue through the wake-up descriptor: it is readable exactly while
// blocks wait (or a stop does), and runPending runs them on the calling thread without waiting.
TEST(MainQueue, WakeDescriptorDrivesTheQueueFromAnotherLoop) {
    auto main = dispatch::Queue::main();
    auto& loop = dispatch::RunLoop::main();
    auto readable = [](int fd, int timeoutMs) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, timeoutMs) == 1 && (entry.revents & POLLIN);
    };
    // A block queued before anyone watched is seen by the first watcher.
    bool early = false;
    main->async([&] { early = main->isCurrent(); });
    const int fd = loop.wakeDescriptor();
    EXPECT_EQ(fd, loop.wakeDescriptor());
    EXPECT_TRUE(readable(fd, 0));
    EXPECT_TRUE(loop.runPending());
    EXPECT_TRUE(early);
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_TRUE(loop.runPending());  // nothing queued: returns at once

    // Blocks from another thread wake the watcher; a block queued by a running block is left for the next
    // call and keeps the descriptor readable.
    std::vector<int> order;
    std::thread other([&] {
        main->async([&] {
            order.push_back(1);
            main->async([&] { order.push_back(3); });
        });
        main->async([&] { order.push_back(2); });
    });
    other.join();
    ASSERT_TRUE(readable(fd, 10000));
    EXPECT_TRUE(loop.runPending());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_TRUE(readable(fd, 0));
    EXPECT_TRUE(loop.runPending());
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(readable(fd, 0));

    // A stop is seen through the descriptor and taken by runPending; blocks queued with it run at the next
    // call.
    bool ran = false;
    loop.stop();
    main->async([&] { ran = true; });
    EXPECT_TRUE(readable(fd, 0));
    EXPECT_FALSE(loop.runPending());
    EXPECT_FALSE(ran);
    EXPECT_TRUE(readable(fd, 0));
    EXPECT_TRUE(loop.runPending());
    EXPECT_TRUE(ran);
    EXPECT_FALSE(readable(fd, 0));
}

}  // namespace
