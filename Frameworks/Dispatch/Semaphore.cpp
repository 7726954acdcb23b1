/*
 * Blocks threads on counting semaphores and on groups of outstanding work. Both keep their count
 * under the mutex of a shared WaitCore and sleep on its condition variable until the count lets
 * them go on. Steady deadlines use the condition variable's own timed wait, while wall-clock
 * deadlines go through waitWall, where the event loop wakes the waiter. A group also lists
 * notifications, which the leave() that empties it submits to their queues.
 */
#include "Frameworks/Dispatch/Semaphore.h"

#include "Frameworks/Dispatch/EventLoop.h"

#include <condition_variable>
#include <stdexcept>

namespace dispatch {
namespace detail {

// The mutex and condition variable of a waitable object, shared with wall-clock deadline callbacks
// that may outlive a wait.
struct WaitCore {
    std::mutex mutex;
    std::condition_variable cv;

    // Waits until `ready` or until the wall clock reaches `deadline`; returns ready().
    template <typename Pred>
    bool waitWall(std::unique_lock<std::mutex>& lock, WallTime deadline, const std::shared_ptr<WaitCore>& self,
                  Pred ready) {
        if (ready()) return true;
        if (deadline <= wallNow()) return false;
        // Each wait has its own flag, on the heap because the callback may run after the wait has
        // returned. It is set under the mutex, so the waiter cannot miss it between its check and
        // its sleep.
        auto expired = std::make_shared<bool>(false);
        auto id = EventLoop::shared().addWallDeadline(deadline, [self, expired] {
            std::lock_guard l(self->mutex);
            *expired = true;
            self->cv.notify_all();
        });
        cv.wait(lock, [&] { return *expired || ready(); });
        bool result = ready();
        lock.unlock();
        EventLoop::shared().removeDeadline(id);
        lock.lock();
        return result || ready();
    }
};

}  // namespace detail

std::shared_ptr<Semaphore> Semaphore::create(long value) { return std::make_shared<Semaphore>(value); }

Semaphore::Semaphore(long value) : core_(std::make_shared<detail::WaitCore>()), value_(value) {
    if (value < 0) throw std::invalid_argument("dispatch: a semaphore's initial value must not be negative");
}

Semaphore::~Semaphore() = default;

// With no waiter the count is kept: after create(0), a signal returns false and leaves 1, and the
// next wait() takes it without sleeping.
bool Semaphore::signal() {
    std::lock_guard lock(core_->mutex);
    ++value_;
    if (waiters_ == 0) return false;
    core_->cv.notify_one();
    return true;
}

void Semaphore::wait() {
    std::unique_lock lock(core_->mutex);
    ++waiters_;
    core_->cv.wait(lock, [this] { return value_ > 0; });
    --waiters_;
    --value_;
}

bool Semaphore::waitFor(std::chrono::nanoseconds timeout) {
    return waitUntil(std::chrono::steady_clock::now() + timeout);
}

bool Semaphore::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(core_->mutex);
    ++waiters_;
    // The result is the predicate's last value, so a count that arrives right at the deadline is
    // still taken.
    bool got = core_->cv.wait_until(lock, deadline, [this] { return value_ > 0; });
    --waiters_;
    if (got) --value_;
    return got;
}

bool Semaphore::waitUntil(WallTime deadline) {
    std::unique_lock lock(core_->mutex);
    ++waiters_;
    // Deadline callbacks notify all waiters; the one whose time has not come waits on.
    bool got = core_->waitWall(lock, deadline, core_, [this] { return value_ > 0; });
    --waiters_;
    if (got)
        --value_;
    else if (value_ > 0)
        core_->cv.notify_one();  // a signal meant for a waiter may have arrived as this one gave up
    return got;
}

std::shared_ptr<Group> Group::create() { return std::shared_ptr<Group>(new Group()); }

Group::Group() : core_(std::make_shared<detail::WaitCore>()) {}

Group::~Group() = default;

void Group::enter() {
    std::lock_guard lock(core_->mutex);
    ++count_;
}

void Group::leave() {
    std::vector<std::pair<QueuePtr, Block>> ready;
    {
        std::lock_guard lock(core_->mutex);
        if (count_ == 0) throw std::logic_error("dispatch: group leave() without a matching enter()");
        if (--count_ > 0) return;
        // Only the leave() that reaches zero gets here. Swapping empties the list, so a
        // notification is submitted once and the group can be used again.
        ready.swap(notifications_);
        core_->cv.notify_all();
    }
    for (auto& [queue, block] : ready) queue->async(std::move(block));
}

void Group::async(const QueuePtr& queue, Block block) {
    // Entering before the submission makes a wait() right after this call cover the block, even if
    // it has not started.
    enter();
    queue->async([self = shared_from_this(), block = std::move(block)] {
        struct Leave {
            Group* group;
            ~Leave() { group->leave(); }
        } leave{self.get()};
        block();
    });
}

void Group::notify(const QueuePtr& queue, Block block) {
    {
        std::lock_guard lock(core_->mutex);
        // Checked under the mutex leave() uses, so a notification is either listed before the last
        // leave() takes the list or submitted below.
        if (count_ > 0) {
            notifications_.emplace_back(queue, std::move(block));
            return;
        }
    }
    queue->async(std::move(block));
}

void Group::wait() {
    std::unique_lock lock(core_->mutex);
    // A group nobody has entered counts as empty, so this returns at once.
    core_->cv.wait(lock, [this] { return count_ == 0; });
}

bool Group::waitFor(std::chrono::nanoseconds timeout) { return waitUntil(std::chrono::steady_clock::now() + timeout); }

bool Group::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(core_->mutex);
    return core_->cv.wait_until(lock, deadline, [this] { return count_ == 0; });
}

bool Group::waitUntil(WallTime deadline) {
    std::unique_lock lock(core_->mutex);
    return core_->waitWall(lock, deadline, core_, [this] { return count_ == 0; });
}

}  // namespace dispatch
