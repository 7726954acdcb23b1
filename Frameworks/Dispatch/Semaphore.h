#pragma once
// Counting semaphores, groups and once-only initialisation. Timed waits take a steady deadline (or
// a timeout) or a wall-clock deadline; a wall-clock wait ends when the wall clock reaches its
// deadline, also when the clock is set past it while waiting.
#include "Frameworks/Dispatch/Clock.h"
#include "Frameworks/Dispatch/Queue.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace dispatch {

namespace detail {
struct WaitCore;
}

class Semaphore {
public:
    static std::shared_ptr<Semaphore> create(long value);
    explicit Semaphore(long value);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Increments the count, waking one waiter. Returns whether a waiter was woken.
    bool signal();
    // Decrements the count, waiting while it is zero. The timed forms return false on time-out.
    void wait();
    bool waitFor(std::chrono::nanoseconds timeout);
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    bool waitUntil(WallTime deadline);

private:
    std::shared_ptr<detail::WaitCore> core_;
    long value_;
    long waiters_ = 0;
};

class Group : public std::enable_shared_from_this<Group> {
public:
    static std::shared_ptr<Group> create();
    ~Group();
    Group(const Group&) = delete;
    Group& operator=(const Group&) = delete;

    void enter();
    // Throws std::logic_error when it has no enter() to match.
    void leave();
    // Submits a block to a queue as a member of the group.
    void async(const QueuePtr& queue, Block block);
    // Submits a block to a queue once the group is empty (at once when it is empty now).
    void notify(const QueuePtr& queue, Block block);
    // Waits until the group is empty. The timed forms return false on time-out.
    void wait();
    bool waitFor(std::chrono::nanoseconds timeout);
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    bool waitUntil(WallTime deadline);

private:
    Group();
    std::shared_ptr<detail::WaitCore> core_;
    long count_ = 0;
    std::vector<std::pair<QueuePtr, Block>> notifications_;
};

// Once-only initialisation: the first call of once() with a token runs the block; every other call
// waits until it has run and then returns.
class Once {
public:
    template <typename F>
    void operator()(F&& f) {
        std::call_once(flag_, std::forward<F>(f));
    }

private:
    std::once_flag flag_;
};

template <typename F>
void once(Once& token, F&& f) {
    token(std::forward<F>(f));
}

}  // namespace dispatch
