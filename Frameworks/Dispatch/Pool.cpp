#include "Frameworks/Dispatch/Pool.h"

#include "Frameworks/Dispatch/Thread.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>

namespace dispatch::detail {
namespace {

// How long waiting work must see no finished block before the pool adds a thread.
constexpr auto kStallInterval = std::chrono::milliseconds(20);
// How long a thread above the soft limit stays idle before it retires.
constexpr auto kRetireAfter = std::chrono::seconds(5);
// A ceiling that keeps a runaway producer from exhausting the process.
constexpr std::size_t kHardLimit = 512;

} // namespace

struct Pool::Impl {
    mutable std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable stallWatch;
    std::array<std::deque<std::function<void()>>, 4> queues;
    std::size_t pending = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t finished = 0;  // blocks finished since start; the stall watch compares it
    std::size_t softLimit = 0;
    bool watchStarted = false;

    bool takeLocked(std::function<void()>& out) {
        for (auto& q : queues) {
            if (!q.empty()) {
                out = std::move(q.front());
                q.pop_front();
                --pending;
                return true;
            }
        }
        return false;
    }

    void startWorkerLocked() {
        ++threads;
        startThread([this] { workerLoop(); });
    }

    void workerLoop() {
        std::unique_lock lock(mutex);
        for (;;) {
            std::function<void()> block;
            if (!takeLocked(block)) {
                ++idle;
                bool retire = false;
                if (threads > softLimit) {
                    // Extra threads wait with a timeout so that they go away; the core ones never time
                    // out, so an idle pool sleeps without wake-ups.
                    retire = !workAvailable.wait_for(lock, kRetireAfter, [this] { return pending > 0; });
                } else {
                    workAvailable.wait(lock, [this] { return pending > 0; });
                }
                --idle;
                if (retire && threads > softLimit) {
                    --threads;
                    return;
                }
                continue;
            }
            lock.unlock();
            runBlock(block);
            block = nullptr;  // captured state is released outside the lock
            lock.lock();
            ++finished;
        }
    }

    static void runBlock(std::function<void()>& block) {
        try {
            block();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "dispatch: a block ended with an uncaught exception: %s\n", e.what());
        } catch (...) {
            std::fprintf(stderr, "dispatch: a block ended with an uncaught exception\n");
        }
    }

    // Sleeps without a timeout while nothing waits; while work waits, looks every stall interval
    // whether any block finished, and adds a thread when none did.
    void stallWatchLoop() {
        std::unique_lock lock(mutex);
        std::size_t seen = finished;
        for (;;) {
            stallWatch.wait(lock, [this] { return pending > idle; });
            seen = finished;
            if (stallWatch.wait_for(lock, kStallInterval, [&] { return pending <= idle; }))
                continue;
            if (finished == seen && pending > idle && threads < kHardLimit)
                startWorkerLocked();
        }
    }
};

Pool& Pool::shared() {
    // Never destroyed: its threads outlive static destruction.
    static Pool* pool = new Pool();
    return *pool;
}

Pool::Pool() : impl_(new Impl) {
    impl_->softLimit = std::max<std::size_t>(4, std::thread::hardware_concurrency());
}

void Pool::submit(std::function<void()> block, PoolPriority priority) {
    std::unique_lock lock(impl_->mutex);
    impl_->queues[static_cast<std::size_t>(priority)].push_back(std::move(block));
    ++impl_->pending;
    if (impl_->idle > 0)
        impl_->workAvailable.notify_one();
    if (impl_->pending <= impl_->idle)
        return;
    if (impl_->threads < impl_->softLimit) {
        impl_->startWorkerLocked();
        return;
    }
    if (!impl_->watchStarted) {
        impl_->watchStarted = true;
        startThread([impl = impl_] { impl->stallWatchLoop(); });
    }
    impl_->stallWatch.notify_one();
}

std::size_t Pool::threadCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->threads;
}

std::size_t Pool::softLimit() const {
    return impl_->softLimit;
}

} // namespace dispatch::detail
