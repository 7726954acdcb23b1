/*
 * Drives dispatch sources end to end: wall-clock timers, file watches, pipe reads, and signals
 * taken by a child process. A test creates a source on a queue, sets its handler, arms it if it is
 * a timer, and calls resume(), before which nothing is delivered. Handlers report through a Latch
 * or a mutex and condition variable, so the test thread can wait with a time limit. Where results
 * are plain variables on a serial queue, an empty sync lets a running handler finish before they
 * are read.
 */
#include "Frameworks/Dispatch/EventLoop.h"
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Dispatch/tests/TestSupport.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using dispatch::testsupport::Latch;

namespace {

class Timers : public ::testing::Test {
protected:
    // The offset is not tied to a timer, so it goes back to zero here, even when a failed
    // assertion ends a test early.
    void TearDown() override { dispatch::testing::setWallClockOffset({}); }
    dispatch::QueuePtr queue = dispatch::Queue::createSerial("com.example.timers");
};

TEST_F(Timers, OneShotFiresOnceAtItsWallClockTime) {
    auto timer = dispatch::Source::createTimer(queue);
    std::atomic<int> calls{0};
    Latch fired(1);
    auto start = dispatch::wallNow();
    dispatch::WallTime at;
    timer->setEventHandler([&] {
        at = dispatch::wallNow();
        // Adding data() instead of 1 also exposes expiries merged into one call: two of them would
        // make calls 2.
        calls += static_cast<int>(timer->data());
        fired.arrive();
    });
    timer->setTimer(start + 30ms, dispatch::kForever);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 0) << "a source delivers nothing before resume()";
    timer->resume();
    ASSERT_TRUE(fired.wait());
    EXPECT_GE(at - start, 30ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 1);
}

TEST_F(Timers, RepeatingTimerFiresEveryInterval) {
    auto timer = dispatch::Source::createTimer(queue);
    // Each call: its time and the number of expiries so far (late calls merge expiries).
    std::vector<std::pair<dispatch::WallTime, unsigned long>> calls;
    unsigned long expiries = 0;
    Latch fired(1);
    timer->setEventHandler([&] {
        expiries += timer->data();
        calls.emplace_back(dispatch::wallNow(), expiries);
        // At least 4, not exactly 4, because a merged call can step from 3 to 5.
        if (expiries >= 4) fired.arrive();
    });
    auto start = dispatch::wallNow() + 20ms;
    timer->setTimer(start, 20ms);
    timer->resume();
    ASSERT_TRUE(fired.wait());
    timer->cancel();
    // The queue is serial, so this returns only after a handler already running; calls can then be
    // read without a lock.
    queue->sync([] {});
    // Expiry n is due at start + 20ms * (n - 1), so the fourth may not come before start + 60ms;
    // lateness is accepted.
    for (auto& [time, count] : calls)
        EXPECT_GE(time, start + 20ms * static_cast<int>(count - 1)) << "expiry " << count << " came early";
}

TEST_F(Timers, ClockSetForwardPastTheDeadlineFiresAtOnce) {
    auto timer = dispatch::Source::createTimer(queue);
    Latch fired(1);
    timer->setEventHandler([&] { fired.arrive(); });
    timer->setTimer(dispatch::wallNow() + std::chrono::hours(24), dispatch::kForever);
    timer->resume();
    EXPECT_FALSE(fired.wait(50ms));
    dispatch::testing::setWallClockOffset(std::chrono::hours(25));
    EXPECT_TRUE(fired.wait(5s));
}

TEST_F(Timers, MissedPeriodsArriveAsOneCall) {
    // A start in the past: every period since then is merged into the first call.
    auto timer = dispatch::Source::createTimer(queue);
    std::vector<unsigned long> data;
    dispatch::WallTime calledAt;
    Latch fired(1);
    timer->setEventHandler([&] {
        data.push_back(timer->data());
        calledAt = dispatch::wallNow();
        // Suspending from inside holds back the next period, so data keeps one element until the
        // resume() below.
        timer->suspend();
        fired.arrive();
    });
    // The start lies 950ms back: periods began at 0, 100 and so on to 900ms, which makes ten.
    auto start = dispatch::wallNow() - 1s + 50ms;
    timer->setTimer(start, 100ms);
    timer->resume();
    ASSERT_TRUE(fired.wait());
    queue->sync([] {});
    ASSERT_EQ(data.size(), 1u);
    // Ten periods had begun when it was armed; a late first call may count a few more, never more
    // than had begun when it ran.
    EXPECT_GE(data[0], 10u);
    // A call 1020ms after start gives 1020 / 100 = 10 in whole periods, plus the one at start
    // itself: at most 11.
    EXPECT_LE(data[0], 1u + static_cast<unsigned long>((calledAt - start) / 100ms));

    // Periods that fall due while suspended come as one call after resume().
    std::this_thread::sleep_for(350ms);
    // Any 350ms stretch holds at least three 100ms boundaries, hence the bound of 3 below. The
    // handler is replaced while the timer is suspended, so the merged call goes to the new one.
    Latch again(1);
    timer->setEventHandler([&] {
        data.push_back(timer->data());
        again.arrive();
    });
    timer->resume();
    ASSERT_TRUE(again.wait());
    timer->cancel();
    queue->sync([] {});
    EXPECT_GE(data[1], 3u);
}

TEST_F(Timers, HandlerMayRearmSuspendOrCancelItsOwnTimer) {
    auto timer = dispatch::Source::createTimer(queue);
    std::atomic<int> calls{0};
    Latch rearmed(3);
    // Calls 1 and 2 each set a new deadline 10ms ahead, and call 3 cancels, so the latch gets its
    // three arrivals.
    timer->setEventHandler([&] {
        ++calls;
        rearmed.arrive();
        if (calls < 3)
            timer->setTimer(dispatch::wallNow() + 10ms, dispatch::kForever);  // re-arm from inside
        else
            timer->cancel();
    });
    timer->setTimer(dispatch::wallNow(), dispatch::kForever);
    timer->resume();
    ASSERT_TRUE(rearmed.wait());
    // The latch opens before the third call reaches cancel(), so this pause gives it time to
    // finish, and would let a fourth call show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(timer->isCancelled());

    auto other = dispatch::Source::createTimer(queue);
    std::atomic<int> otherCalls{0};
    other->setEventHandler([&] {
        ++otherCalls;
        other->suspend();
    });
    other->setTimer(dispatch::wallNow(), 5ms);
    other->resume();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(otherCalls, 1);
    other->cancel();
}

TEST_F(Timers, CancelStopsDeliveryAndRunsTheCancelHandlerOnce) {
    auto timer = dispatch::Source::createTimer(queue);
    std::atomic<int> calls{0}, cancels{0};
    timer->setEventHandler([&] { ++calls; });
    timer->setCancelHandler([&] { ++cancels; });
    timer->setTimer(dispatch::wallNow() + 30ms, dispatch::kForever);
    timer->resume();
    timer->cancel();
    timer->cancel();
    std::this_thread::sleep_for(60ms);
    queue->sync([] {});
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(cancels, 1);
    EXPECT_THROW(timer->resume(), std::logic_error) << "the source is already resumed";
}

TEST_F(Timers, DroppingTheLastReferenceWhileFiringIsSafe) {
    // Sources dropped by other threads while their handlers run (run under the sanitizers).
    auto concurrent = dispatch::Queue::createConcurrent("com.example.teardown");
    for (int round = 0; round < 50; ++round) {
        auto timer = dispatch::Source::createTimer(concurrent);
        Latch inHandler(1);
        std::atomic<bool> release{false};
        auto counter = std::make_shared<std::atomic<int>>(0);
        // The handler must not hold a shared pointer to the timer: the source would then own
        // itself and the weak pointer would never expire.
        timer->setEventHandler([counter, &inHandler, &release] {
            ++*counter;
            inHandler.arrive();
            while (!release) std::this_thread::yield();
        });
        timer->setTimer(dispatch::wallNow(), 1ms);
        timer->resume();
        ASSERT_TRUE(inHandler.wait());
        std::weak_ptr<dispatch::Source> weak = timer;
        timer.reset();  // the running delivery holds it until the handler returns
        release = true;
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        EXPECT_TRUE(weak.expired());
        int seen = *counter;
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(*counter, seen) << "no call after the source is gone";
    }
}

TEST_F(Timers, IdleProcessWithFarTimersMakesNoWakeups) {
    std::vector<dispatch::SourcePtr> timers;
    for (int i = 0; i < 100; ++i) {
        auto t = dispatch::Source::createTimer(queue);
        t->setEventHandler([] {});
        t->setTimer(dispatch::wallNow() + std::chrono::hours(1 + i), std::chrono::hours(24));
        t->resume();
        timers.push_back(t);
    }
    // Arming the timers may itself wake the loop, so the baseline is taken after a pause. The
    // nearest deadline is an hour off, so no timer falls due in the 500ms measured.
    std::this_thread::sleep_for(20ms);
    auto before = dispatch::detail::EventLoop::shared().wakeups();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(dispatch::detail::EventLoop::shared().wakeups(), before);
}

// Gives each test a fresh file open for reading, a serial queue, and flags that gather what the
// handler saw, guarded by mutex. A test must keep the source it gets from watch(), since the
// fixture holds no reference to it.
class FileSources : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir / "watched";
        std::ofstream(path) << "one";
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // A cancel handler may have closed it and set -1; closing the old number again could hit
        // an unrelated descriptor.
        if (fd >= 0) close(fd);
    }

    // Watches the file and collects the flags of each call.
    dispatch::SourcePtr watch(unsigned long mask) {
        auto source = dispatch::Source::createFileSystem(fd, mask, queue);
        // A raw pointer, because a shared one inside the source's own handler would keep the
        // source alive for good.
        source->setEventHandler([this, s = source.get()] {
            std::lock_guard lock(mutex);
            flags |= s->data();
            cv.notify_all();
        });
        source->resume();
        return source;
    }
    bool waitFor(unsigned long wanted) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 5s, [&] { return (flags & wanted) == wanted; });
    }

    // Declared before dir, whose initializer reads temp.path(): members are initialized in order
    // of declaration.
    bxtest::TempDir temp{"fw_dispatch_fs"};
    std::filesystem::path dir = temp.path(), path;
    int fd = -1;
    dispatch::QueuePtr queue = dispatch::Queue::createSerial("com.example.fs");
    std::mutex mutex;
    std::condition_variable cv;
    unsigned long flags = 0;
};

TEST_F(FileSources, WriteAndExtendAreReported) {
    auto source = watch(0x17F);
    // The temporary stream closes at the end of the statement, which flushes the bytes to the
    // file.
    std::ofstream(path, std::ios::app) << " two";
    EXPECT_TRUE(waitFor(dispatch::vnode::kWrite | dispatch::vnode::kExtend));
    source->cancel();
}

TEST_F(FileSources, AtomicReplacementReportsDeleteOfTheWatchedFile) {
    auto source = watch(0x17F);
    auto sibling = dir / "watched.new";
    std::ofstream(sibling) << "replacement";
    // The path now names the new file, while fd still refers to the old one, which has lost its
    // last name.
    std::filesystem::rename(sibling, path);
    EXPECT_TRUE(waitFor(dispatch::vnode::kDelete));
    source->cancel();
}

TEST_F(FileSources, RenameIsReportedAndOnlyMaskedFlagsArrive) {
    auto source = watch(dispatch::vnode::kRename);
    std::ofstream(path, std::ios::app) << "ignored";
    std::filesystem::rename(path, dir / "moved");
    EXPECT_TRUE(waitFor(dispatch::vnode::kRename));
    // Sync before locking: the handler takes the same mutex, so syncing with it held could
    // deadlock.
    queue->sync([] {});
    std::lock_guard lock(mutex);
    EXPECT_EQ(flags, dispatch::vnode::kRename);
}

TEST_F(FileSources, CancelHandlerMayCloseTheDescriptor) {
    auto source = watch(0x17F);
    Latch closed(1);
    source->setCancelHandler([&] {
        close(fd);
        fd = -1;
        closed.arrive();
    });
    source->cancel();
    EXPECT_TRUE(closed.wait());
}

TEST(ReadSources, CallTheHandlerWhenReadableAndAgainOnlyForNewData) {
    int fds[2];
    // Non-blocking, so the handler's read loop ends with -1 on an empty pipe instead of holding up
    // the queue.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    auto queue = dispatch::Queue::createSerial("com.example.read");
    auto source = dispatch::Source::createRead(fds[0], queue);
    std::mutex mutex;
    std::condition_variable cv;
    std::string received;
    int calls = 0;
    unsigned long firstData = 0;
    source->setEventHandler([&] {
        char buf[64];
        ssize_t n;
        std::lock_guard lock(mutex);
        // data() is read before the drain and, as all five bytes were written before resume(),
        // counts them all.
        if (calls++ == 0) firstData = source->data();
        while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<std::size_t>(n));
        cv.notify_all();
    });
    ASSERT_EQ(write(fds[1], "hello", 5), 5);
    source->resume();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return received == "hello"; }));
        EXPECT_EQ(firstData, 5u);
    }
    std::this_thread::sleep_for(30ms);
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(calls, 1) << "a drained descriptor calls no more";
    }
    ASSERT_EQ(write(fds[1], " again", 6), 6);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return received == "hello again"; }));
    }
    source->cancel();
    close(fds[0]);
    close(fds[1]);
}

TEST(SignalSources, DeliverSignalsToTheSourceInAChildProcess) {
    bxtest::Child child(bxtest::Launch::program(BX_SIGNAL_CHILD));
    // Until the child says ready its sources may not exist, and SIGUSR1 would by default end it.
    EXPECT_EQ(child.readLine(), "ready");
    for (int i = 0; i < 3; ++i) {
        child.signal(SIGUSR1);
        std::this_thread::sleep_for(20ms);
    }
    child.signal(SIGTERM);
    const std::string rest = child.readAll();
    // Died of a signal (a negative status) would mean a thread of the child took it instead of the source.
    EXPECT_EQ(child.wait(), 0);
    // Signals still pending when the next one arrives merge into one delivery.
    unsigned long usr1 = 0;
    // sscanf returns 1 once the number is converted and says nothing of the text after it, so term
    // is looked for separately.
    ASSERT_EQ(std::sscanf(rest.c_str(), "usr1 %lu\nterm\n", &usr1), 1) << rest;
    EXPECT_GE(usr1, 1u);
    EXPECT_LE(usr1, 3u);
    EXPECT_NE(rest.find("term\n"), std::string::npos);
    // Instances are few per user: the event loop makes one only for a watch.
    EXPECT_NE(rest.find("inotify 0\n"), std::string::npos) << rest;
}

}  // namespace
