#pragma once
// The worker pool every queue of the stand-in runs its blocks on. Internal to the dispatch stand-in.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace dispatch::detail {

// Scheduling classes of the pool, highest first.
enum class PoolPriority { high = 0, normal = 1, low = 2, background = 3 };

// A process-wide pool of worker threads. It starts a thread for each submitted block while fewer
// than `softLimit` threads exist; beyond that it adds a thread only when work has been waiting and
// no block has finished for a short while (the running blocks are blocked, not busy). Idle threads
// above the soft limit retire after a while; the others sleep on a condition variable, so an idle
// process makes no wake-ups. At the program's end it stops (see stop()).
class Pool {
public:
    static Pool& shared();

    // `label` names the block's queue while it runs (the watchdog of the program's end reports it); it
    // must outlive the block (the block holds its queue).
    void submit(std::function<void()> block, PoolPriority priority, const std::string* label);

    // Refuses new blocks and drops those not started, lets the running ones finish, then joins every
    // worker and the stall watcher. Later submissions are dropped.
    void stop();
    // The queues whose blocks run now.
    std::vector<std::string> runningLabels() const;

    // Observability for tests and benchmarks.
    std::size_t threadCount() const;
    std::size_t softLimit() const;

    struct Impl;

private:
    Pool();
    Impl* impl_;
};

}  // namespace dispatch::detail
