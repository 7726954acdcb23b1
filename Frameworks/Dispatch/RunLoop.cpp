#include "Frameworks/Dispatch/RunLoop.h"

#include "Frameworks/Dispatch/QueueImpl.h"

#include <deque>

namespace dispatch {

RunLoop& RunLoop::main() {
    static RunLoop loop;
    return loop;
}

bool RunLoop::runBeforeDate(WallTime date) {
    // The date is turned into a steady deadline once: a slice is a short wait, not a schedule.
    auto left = date - wallNow();
    return runUntil(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(left));
}

bool RunLoop::runFor(std::chrono::nanoseconds timeout) {
    auto now = std::chrono::steady_clock::now();
    auto until = timeout > std::chrono::steady_clock::time_point::max() - now
                     ? std::chrono::steady_clock::time_point::max()
                     : now + timeout;
    return runUntil(until);
}

void RunLoop::run() {
    while (runUntil(std::chrono::steady_clock::time_point::max())) {
    }
}

void RunLoop::stop() {
    auto queue = Queue::main();
    std::lock_guard lock(queue->impl_->mutex);
    queue->impl_->stopRequested = true;
    queue->impl_->mainWake.notify_all();
}

bool RunLoop::runUntil(std::chrono::steady_clock::time_point until) {
    auto queue = Queue::main();
    auto& impl = *queue->impl_;
    std::deque<Queue::Impl::Item> batch;
    {
        std::unique_lock lock(impl.mutex);
        auto ready = [&] { return impl.stopRequested || !impl.items.empty(); };
        if (until == std::chrono::steady_clock::time_point::max())
            impl.mainWake.wait(lock, ready);
        else
            impl.mainWake.wait_until(lock, until, ready);
        if (impl.stopRequested) {
            impl.stopRequested = false;
            return false;
        }
        batch.swap(impl.items);
    }
    detail::CurrentQueueScope scope(queue.get());
    for (auto& item : batch) detail::runReportingExceptions(item.block, queue->label());
    return true;
}

}  // namespace dispatch
