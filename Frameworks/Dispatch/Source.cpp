/*
 * Turns timer expiries, signals, file changes and readable descriptors into calls of a handler on
 * a queue. Event-loop callbacks hold weak references and add what happened to pending;
 * scheduleLocked() then queues a single deliver(), which hands the gathered value to the handler.
 * Methods whose names end in Locked expect impl_->mutex to be held. A source starts suspended, so
 * its owner sets the handlers, and a timer's schedule, before calling resume(). Cancelling ends
 * the event-loop registration first and queues the cancel handler once no delivery is under way.
 */
#include "Frameworks/Dispatch/Source.h"

#include "Frameworks/Dispatch/EventLoop.h"
#include "Frameworks/Dispatch/QueueImpl.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace dispatch {
namespace {

std::mutex gSignalsMutex;
sigset_t gSignals = [] {
    sigset_t set;
    sigemptyset(&set);
    return set;
}();

// Every source alive, so that the program's end can cancel them (weak: the registry keeps none alive).
std::mutex gLiveMutex;
// Never freed, so a source destroyed during static destruction still finds the map. A source's
// destructor removes its entry before the address can be reused, which keeps the keys unique.
std::map<const Source*, std::weak_ptr<Source>>* gLive = new std::map<const Source*, std::weak_ptr<Source>>;

void addLive(const SourcePtr& source) {
    std::lock_guard lock(gLiveMutex);
    gLive->emplace(source.get(), source);
}

// The create, delete and moved-from or moved-to events concern entries of a watched directory;
// fileEvent() reports them as writes.
constexpr std::uint32_t kInotifyMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_CREATE | IN_DELETE |
                                       IN_MOVED_FROM | IN_MOVED_TO | IN_UNMOUNT;

}  // namespace

void setDefaultSignalHandler(int signo, std::function<void()> handler) {
    detail::EventLoop::shared().addSignal(
        signo, [handler = std::move(handler)](unsigned long) { handler(); }, true);
}

namespace detail {

void cancelLiveSources() {
    // Strong references are collected under the lock and cancelled after it. A source already
    // being destroyed yields null from lock() and is left to its destructor.
    std::vector<SourcePtr> live;
    {
        std::lock_guard lock(gLiveMutex);
        for (auto& [raw, weak] : *gLive)
            if (auto source = weak.lock()) live.push_back(std::move(source));
    }
    for (auto& source : live) source->cancel();
    // Dropping the last reference here destroys a source: its destructor takes gLiveMutex.
    live.clear();
}

}  // namespace detail

// Signals are added when a source is created and stay after it is cancelled, so the set only
// grows.
sigset_t sourceSignals() {
    std::lock_guard lock(gSignalsMutex);
    return gSignals;
}

struct Source::Impl {
    using EventLoop = detail::EventLoop;

    Type type;
    QueuePtr queue;

    mutable std::mutex mutex;
    Block handler;
    Block cancelHandler;
    int suspendCount = 1;  // sources start suspended
    bool cancelled = false;
    bool delivering = false;  // a delivery is queued or running
    unsigned long pending = 0;
    // The value of the latest delivery. It is atomic, so data() reads it without the mutex.
    std::atomic<unsigned long> current{0};

    // Timers.
    bool scheduled = false;  // a schedule is set and has expiries left
    WallTime next{};
    std::chrono::nanoseconds interval = kForever;
    EventLoop::Id timerId = 0;
    bool armed = false;
    // Raised on each arm and disarm. A callback that was already waiting for the mutex then
    // carries an older number, and timerFired() ignores it.
    std::uint64_t generation = 0;

    // Signals and file-system events.
    int handle = -1;
    unsigned long mask = 0;
    EventLoop::Id registration = 0;
    nlink_t links = 0;
    off_t size = 0;
};

Source::Source(Type type, QueuePtr queue) : impl_(std::make_unique<Impl>()) {
    if (!queue) throw std::invalid_argument("dispatch: a source needs a queue");
    impl_->type = type;
    impl_->queue = std::move(queue);
}

Source::~Source() {
    {
        std::lock_guard lock(gLiveMutex);
        gLive->erase(this);
    }
    // No delivery can be queued or running here, since its block holds a strong reference. A
    // source dropped without cancel() still gets its cancel handler queued.
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled) return;
    impl_->cancelled = true;
    unregisterLocked();
    if (impl_->cancelHandler) impl_->queue->async(std::move(impl_->cancelHandler));
}

void Source::unregisterLocked() {
    auto& loop = detail::EventLoop::shared();
    switch (impl_->type) {
        case Type::timer:
            disarmTimerLocked();
            break;
        case Type::signal:
            loop.removeSignal(impl_->registration);
            break;
        case Type::fileSystem:
            loop.removeWatch(impl_->registration);
            break;
        case Type::read:
            loop.removeReadable(impl_->registration);
            break;
    }
}

SourcePtr Source::createRead(int fd, QueuePtr queue) {
    SourcePtr source(new Source(Type::read, std::move(queue)));
    addLive(source);
    source->impl_->handle = fd;
    std::weak_ptr<Source> weak = source;
    source->impl_->registration = detail::EventLoop::shared().addReadable(fd, [weak, fd] {
        if (auto s = weak.lock()) {
            int waiting = 0;
            // When the size is unknown or zero, 1 stands in: scheduleLocked() ignores a pending
            // value of zero, and the handler would not be called.
            if (ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) waiting = 1;
            s->addData(static_cast<unsigned long>(waiting));
        }
    });
    return source;
}

SourcePtr Source::createTimer(QueuePtr queue) {
    SourcePtr source(new Source(Type::timer, std::move(queue)));
    addLive(source);
    return source;
}

SourcePtr Source::createSignal(int signo, QueuePtr queue) {
    SourcePtr source(new Source(Type::signal, std::move(queue)));
    addLive(source);
    source->impl_->handle = signo;
    {
        std::lock_guard lock(gSignalsMutex);
        sigaddset(&gSignals, signo);
    }
    std::weak_ptr<Source> weak = source;
    source->impl_->registration = detail::EventLoop::shared().addSignal(signo, [weak](unsigned long count) {
        if (auto s = weak.lock()) s->addData(count);
    });
    return source;
}

SourcePtr Source::createFileSystem(int fd, unsigned long mask, QueuePtr queue) {
    SourcePtr source(new Source(Type::fileSystem, std::move(queue)));
    addLive(source);
    auto& impl = *source->impl_;
    impl.handle = fd;
    impl.mask = mask;
    // The starting size and link count, against which fileEvent() detects growth and link changes.
    // They are read before the watch is added, so a change in between still differs from them.
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        impl.links = st.st_nlink;
        impl.size = st.st_size;
    }
    std::weak_ptr<Source> weak = source;
    // The descriptor's magic link names the open file itself, whatever its path is now.
    impl.registration = detail::EventLoop::shared().addWatch("/proc/self/fd/" + std::to_string(fd), kInotifyMask,
                                                             [weak](std::uint32_t events) {
                                                                 if (auto s = weak.lock()) s->fileEvent(events);
                                                             });
    return source;
}

Source::Type Source::type() const { return impl_->type; }

const QueuePtr& Source::queue() const { return impl_->queue; }

void Source::setEventHandler(Block handler) {
    // Declared before the lock so that it is destroyed after it: what the old handler captured may
    // call back into this source.
    Block old;
    std::lock_guard lock(impl_->mutex);
    old = std::move(impl_->handler);
    impl_->handler = std::move(handler);
}

void Source::setCancelHandler(Block handler) {
    Block old;
    std::lock_guard lock(impl_->mutex);
    old = std::move(impl_->cancelHandler);
    impl_->cancelHandler = std::move(handler);
}

void Source::setTimer(WallTime start, std::chrono::nanoseconds interval, std::chrono::nanoseconds) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->type != Type::timer) throw std::logic_error("dispatch: setTimer on a source that is not a timer");
    if (impl_->cancelled) return;
    // The new schedule replaces the old one, and clearing pending below drops expiries not yet
    // delivered. While the source is suspended armTimerLocked() does nothing, and the last
    // resume() arms the timer. An interval of kForever, or one not above zero, gives a single
    // expiry.
    disarmTimerLocked();
    impl_->scheduled = true;
    impl_->next = start;
    impl_->interval = interval;
    impl_->pending = 0;
    armTimerLocked();
}

// Calls nest. A running handler is not interrupted, but a delivery still in the queue sees the
// count and leaves pending for resume().
void Source::suspend() {
    std::lock_guard lock(impl_->mutex);
    if (++impl_->suspendCount == 1 && impl_->type == Type::timer)
        disarmTimerLocked();  // re-armed on resume; expiries missed meanwhile arrive as one call then
}

void Source::resume() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->suspendCount == 0) throw std::logic_error("dispatch: resume of a source that is not suspended");
    if (--impl_->suspendCount > 0) return;
    armTimerLocked();
    scheduleLocked();
}

void Source::cancel() {
    Block released;  // destroyed after the lock: what it captured may reach back into this source
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled) return;
    impl_->cancelled = true;
    unregisterLocked();
    // With a delivery under way, deliver() finishes the cancellation instead, so the cancel
    // handler is queued after the event handler has returned.
    if (!impl_->delivering) finishCancelLocked(released);
}

bool Source::isCancelled() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->cancelled;
}

unsigned long Source::data() const { return impl_->current.load(); }

int Source::handle() const { return impl_->handle; }

unsigned long Source::mask() const { return impl_->mask; }

void Source::armTimerLocked() {
    auto& impl = *impl_;
    if (impl.type != Type::timer || !impl.scheduled || impl.cancelled || impl.suspendCount > 0 || impl.armed) return;
    std::uint64_t generation = ++impl.generation;
    std::weak_ptr<Source> weak = weak_from_this();
    impl.timerId = detail::EventLoop::shared().addWallDeadline(impl.next, [weak, generation] {
        if (auto s = weak.lock()) s->timerFired(generation);
    });
    impl.armed = true;
}

void Source::disarmTimerLocked() {
    auto& impl = *impl_;
    ++impl.generation;  // an expiry already on its way is recognised as stale
    if (!impl.armed) return;
    impl.armed = false;
    detail::EventLoop::shared().removeDeadline(impl.timerId);
}

void Source::timerFired(std::uint64_t generation) {
    std::lock_guard lock(impl_->mutex);
    auto& impl = *impl_;
    if (generation != impl.generation || !impl.armed) return;
    impl.armed = false;
    unsigned long count = 1;
    if (impl.interval != kForever && impl.interval.count() > 0) {
        // Every period that passed (a suspension, a clock set forward) counts, in one call.
        auto late = wallNow() - impl.next;
        // Due at 100 s with a 10 s interval and handled at 135 s: late is 35 s, which adds 3 for a
        // count of 4. The next expiry is then 140 s, on the original grid and ahead of the clock.
        if (late.count() > 0) count += static_cast<unsigned long>(late / impl.interval);
        // Saturated: a next expiry beyond what the clock holds never comes.
        auto maxCount = static_cast<unsigned long>(std::chrono::nanoseconds::max() / impl.interval);
        auto step =
            count > maxCount ? std::chrono::nanoseconds::max() : impl.interval * static_cast<std::int64_t>(count);
        // Compared by subtraction, as adding the step first could overflow.
        if (impl.next.time_since_epoch() > WallTime::duration::max() - step) {
            impl.scheduled = false;
        } else {
            impl.next += std::chrono::duration_cast<WallTime::duration>(step);
            armTimerLocked();
        }
    } else {
        impl.scheduled = false;
    }
    impl.pending += count;
    scheduleLocked();
}

// Signal counts of 2 and 1 that arrive during a delivery reach the handler as one call with 3; the
// flags of several file events are merged.
void Source::addData(unsigned long data) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->cancelled) return;
    if (impl_->type == Type::fileSystem)
        impl_->pending |= data;
    else if (impl_->type == Type::read)
        impl_->pending = data;  // the latest estimate, not a sum
    else
        impl_->pending += data;
    scheduleLocked();
}

void Source::fileEvent(std::uint32_t events) {
    unsigned long flags = 0;
    if (events & (IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)) flags |= vnode::kWrite;
    if (events & IN_ATTRIB) flags |= vnode::kAttrib;
    if (events & IN_DELETE_SELF) flags |= vnode::kDelete;
    if (events & IN_MOVE_SELF) flags |= vnode::kRename;
    if (events & IN_UNMOUNT) flags |= vnode::kRevoke;
    {
        std::lock_guard lock(impl_->mutex);
        // inotify reports an unlink of an open file as an attribute change; the link count tells.
        struct stat st {};
        // A write that grows the file from 100 to 150 bytes gives write and extend. Removing its
        // last name takes the link count from 1 to 0, which gives attrib, link and delete.
        if ((events & (IN_MODIFY | IN_ATTRIB)) && fstat(impl_->handle, &st) == 0) {
            if (st.st_size > impl_->size) flags |= vnode::kExtend;
            if (st.st_nlink != impl_->links) flags |= vnode::kLink;
            if (st.st_nlink == 0) flags |= vnode::kDelete;
            impl_->size = st.st_size;
            impl_->links = st.st_nlink;
        }
        // Only what the owner asked for passes, though the size and link count are updated either
        // way. The lock ends here because addData() takes the same mutex.
        flags &= impl_->mask;
    }
    if (flags) addData(flags);
}

void Source::scheduleLocked() {
    auto& impl = *impl_;
    if (impl.cancelled || impl.suspendCount > 0 || impl.delivering || impl.pending == 0) return;
    // Stays set until deliver() ends, so the handler does not overlap itself even on a concurrent
    // queue.
    impl.delivering = true;
    impl.queue->async([self = shared_from_this()] { self->deliver(); });
}

void Source::deliver() {
    Block handler;
    {
        Block released;
        std::lock_guard lock(impl_->mutex);
        if (impl_->cancelled || impl_->suspendCount > 0 || impl_->pending == 0) {
            impl_->delivering = false;
            if (impl_->cancelled) finishCancelLocked(released);
            return;
        }
        impl_->current = impl_->pending;
        impl_->pending = 0;
        handler = impl_->handler;
    }
    if (handler) detail::runReportingExceptions(handler, impl_->queue->label());
    // The copy's captures are released while the mutex is free, in case their destructors call
    // into this source.
    handler = nullptr;
    Block released;
    std::lock_guard lock(impl_->mutex);
    impl_->delivering = false;
    if (impl_->cancelled) {
        finishCancelLocked(released);
        return;
    }
    if (impl_->type == Type::read)
        detail::EventLoop::shared().rearmReadable(impl_->registration);  // only now: the handler has read
    // Picks up what arrived while the handler ran.
    scheduleLocked();
}

// Callers declare `released` before their lock, so the event handler is destroyed once the mutex
// is free. A source gets here at most once, from cancel() or from the delivery that was under way.
void Source::finishCancelLocked(Block& released) {
    // Handlers are released once cancelled; what they captured goes with them.
    released = std::move(impl_->handler);
    impl_->handler = nullptr;
    if (impl_->cancelHandler) {
        impl_->queue->async(std::move(impl_->cancelHandler));
        impl_->cancelHandler = nullptr;
    }
}

}  // namespace dispatch
