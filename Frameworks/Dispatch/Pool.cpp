#include "Frameworks/Dispatch/Pool.h"

#include "Frameworks/Lifetime/Lifetime.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

namespace dispatch::detail {
namespace {

// How long waiting work must see no finished block before the pool adds a thread.
constexpr auto kStallInterval = std::chrono::milliseconds(20);
// How long a thread above the soft limit stays idle before it retires.
constexpr auto kRetireAfter = std::chrono::seconds(5);
// A ceiling that keeps a runaway producer from exhausting the process.
constexpr std::size_t kHardLimit = 512;

struct Entry {
    std::function<void()> block;
    const std::string* label = nullptr;
};

}  // namespace

struct Pool::Impl {
    struct Worker {
        std::jthread thread;
        const std::string* running = nullptr;  // the label of the block it runs
        bool retired = false;
    };

    mutable std::mutex mutex;
    std::condition_variable workAvailable;
    std::condition_variable stallWatch;
    std::condition_variable idleChanged;
    std::array<std::deque<Entry>, 4> queues;
    std::list<Worker> workers;  // stable addresses: each worker keeps a pointer to its record
    std::jthread watcher;
    std::size_t pending = 0;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t finished = 0;  // blocks finished since start; the stall watch compares it
    std::size_t softLimit = 0;
    bool watchStarted = false;
    bool stopping = false;

    bool takeLocked(Entry& out) {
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
        // Retired workers have left their loop; joining them here keeps the list short.
        workers.remove_if([](Worker& w) { return w.retired && (w.thread.join(), true); });
        ++threads;
        auto& worker = workers.emplace_back();
        worker.thread = lifetime::startThread([this, &worker] { workerLoop(worker); });
    }

    void workerLoop(Worker& self) {
        std::unique_lock lock(mutex);
        for (;;) {
            Entry entry;
            if (!takeLocked(entry)) {
                if (stopping) return;
                ++idle;
                bool retire = false;
                auto ready = [this] { return pending > 0 || stopping; };
                if (threads > softLimit) {
                    // Extra threads wait with a timeout so that they go away; the core ones never time
                    // out, so an idle pool sleeps without wake-ups.
                    retire = !workAvailable.wait_for(lock, kRetireAfter, ready);
                } else {
                    workAvailable.wait(lock, ready);
                }
                --idle;
                if (retire && threads > softLimit && !stopping) {
                    --threads;
                    self.retired = true;
                    return;
                }
                continue;
            }
            self.running = entry.label;
            lock.unlock();
            runBlock(entry.block);
            lock.lock();
            // The label belongs to the queue the block holds: forgotten before the block goes.
            self.running = nullptr;
            ++finished;
            lock.unlock();
            entry.block = nullptr;  // captured state is released outside the lock
            lock.lock();
        }
    }

    static void runBlock(std::function<void()>& block) {
        // Queues wrap their blocks in their own exception handling (QueueImpl.h); this is the last guard.
        block();
    }

    // Sleeps without a timeout while nothing waits; while work waits, looks every stall interval
    // whether any block finished, and adds a thread when none did.
    void stallWatchLoop() {
        std::unique_lock lock(mutex);
        std::size_t seen = finished;
        for (;;) {
            stallWatch.wait(lock, [this] { return pending > idle || stopping; });
            if (stopping) return;
            seen = finished;
            if (stallWatch.wait_for(lock, kStallInterval, [&] { return pending <= idle || stopping; })) continue;
            if (finished == seen && pending > idle && threads < kHardLimit) startWorkerLocked();
        }
    }
};

Pool& Pool::shared() {
    // Never destroyed: blocks may be submitted from static destructors (they are dropped after the
    // end); its threads are joined by the program's end.
    static Pool* pool = [] {
        auto* p = new Pool();
        lifetime::atEnd(lifetime::Stage::pool, [p] { p->stop(); });
        return p;
    }();
    return *pool;
}

Pool::Pool() : impl_(new Impl) { impl_->softLimit = std::max<std::size_t>(4, std::thread::hardware_concurrency()); }

void Pool::submit(std::function<void()> block, PoolPriority priority, const std::string* label) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopping) {
        lock.unlock();
        return;  // the block (and what it holds) goes away here
    }
    impl_->queues[static_cast<std::size_t>(priority)].push_back({std::move(block), label});
    ++impl_->pending;
    if (impl_->idle > 0) impl_->workAvailable.notify_one();
    if (impl_->pending <= impl_->idle) return;
    if (impl_->threads < impl_->softLimit) {
        impl_->startWorkerLocked();
        return;
    }
    if (!impl_->watchStarted) {
        impl_->watchStarted = true;
        impl_->watcher = lifetime::startThread([impl = impl_] { impl->stallWatchLoop(); });
    }
    impl_->stallWatch.notify_one();
}

void Pool::stop() {
    std::array<std::deque<Entry>, 4> dropped;
    std::jthread watcher;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        dropped.swap(impl_->queues);
        impl_->pending = 0;
        impl_->workAvailable.notify_all();
        impl_->stallWatch.notify_all();
        watcher = std::move(impl_->watcher);
    }
    // Dropped blocks release what they hold outside the lock (a destructor may submit: it is refused).
    for (auto& q : dropped) q.clear();
    if (watcher.joinable()) watcher.join();
    // Running blocks finish. Nothing adds to the list any more (submit returns early, the watcher has
    // gone), so it is walked without the lock, which the watchdog takes to read what still runs.
    for (auto& w : impl_->workers) {
        if (!w.thread.joinable()) continue;
        if (w.thread.get_id() == std::this_thread::get_id())
            w.thread.detach();  // the end was started from a block: this thread returns to its loop and ends
        else
            w.thread.join();
    }
    // The records stay (a detached worker still reads its own); the pool is never destroyed.
    std::lock_guard lock(impl_->mutex);
    impl_->threads = 0;
}

std::vector<std::string> Pool::runningLabels() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<std::string> labels;
    for (const auto& w : impl_->workers)
        if (w.running) labels.push_back(*w.running);
    return labels;
}

std::size_t Pool::threadCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->threads;
}

std::size_t Pool::softLimit() const { return impl_->softLimit; }

}  // namespace dispatch::detail
