#include "Frameworks/Dispatch/RunLoop.h"

#include "Frameworks/Dispatch/QueueImpl.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <deque>
#include <system_error>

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
    queue->impl_->signalWake();
}

void Queue::Impl::signalWake() {
    if (wakeFd < 0) return;
    const std::uint64_t one = 1;
    // A full counter (never in practice) is still readable, which is all the watcher needs.
    while (::write(wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int RunLoop::wakeDescriptor() {
    auto queue = Queue::main();
    auto& impl = *queue->impl_;
    std::lock_guard lock(impl.mutex);
    if (impl.wakeFd < 0) {
        impl.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (impl.wakeFd < 0) throw std::system_error(errno, std::generic_category(), "dispatch: eventfd");
        // Blocks that came before the watcher: it must see them too.
        if (impl.stopRequested || !impl.items.empty()) impl.signalWake();
    }
    return impl.wakeFd;
}

bool RunLoop::runPending() {
    auto queue = Queue::main();
    auto& impl = *queue->impl_;
    std::deque<Queue::Impl::Item> batch;
    {
        std::lock_guard lock(impl.mutex);
        if (impl.wakeFd >= 0) {
            // Drained under the mutex: a block queued after this point signals again.
            std::uint64_t count = 0;
            while (::read(impl.wakeFd, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        if (impl.stopRequested) {
            impl.stopRequested = false;
            // What is still queued stays readable for the next call.
            if (!impl.items.empty()) impl.signalWake();
            return false;
        }
        batch.swap(impl.items);
    }
    detail::CurrentQueueScope scope(queue.get());
    for (auto& item : batch) detail::runReportingExceptions(item.block, queue->label());
    return true;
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
