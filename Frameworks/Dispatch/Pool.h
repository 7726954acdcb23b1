#pragma once
// The worker pool every queue of the stand-in runs its blocks on. Internal to the dispatch stand-in.
#include <chrono>
#include <cstddef>
#include <functional>

namespace dispatch::detail {

// Scheduling classes of the pool, highest first.
enum class PoolPriority { high = 0, normal = 1, low = 2, background = 3 };

// A process-wide pool of worker threads. It starts a thread for each submitted block while fewer
// than `softLimit` threads exist; beyond that it adds a thread only when work has been waiting and
// no block has finished for a short while (the running blocks are blocked, not busy). Idle threads
// above the soft limit retire after a while; the others sleep on a condition variable, so an idle
// process makes no wake-ups.
class Pool {
public:
    static Pool& shared();

    void submit(std::function<void()> block, PoolPriority priority = PoolPriority::normal);

    // Observability for tests and benchmarks.
    std::size_t threadCount() const;
    std::size_t softLimit() const;

    struct Impl;

private:
    Pool();
    Impl* impl_;
};

} // namespace dispatch::detail
