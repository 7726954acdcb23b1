#include "Frameworks/Dispatch/EventLoop.h"

#include "Frameworks/Lifetime/Lifetime.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace dispatch {
namespace {

std::atomic<std::int64_t> gWallOffsetNs{0};

}  // namespace

WallTime wallNow() {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(
               std::chrono::nanoseconds(gWallOffsetNs.load(std::memory_order_relaxed)));
}

namespace testing {

void setWallClockOffset(std::chrono::nanoseconds offset) {
    gWallOffsetNs.store(offset.count());
    detail::EventLoop::shared().wallClockChanged();
}

}  // namespace testing

namespace detail {
namespace {

enum Tag : std::uint64_t {
    kWake = 1,
    kWallTimer = 2,
    kSteadyTimer = 3,
    kInotify = 4,
    kSignalBase = 1000,      // + signal number
    kReadBase = 1ull << 32,  // + registration id
};

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Converts a time since the clock's epoch into an absolute timerfd value; never zero (zero disarms)
// and never beyond what a timespec holds comfortably.
itimerspec absoluteTimer(std::chrono::nanoseconds sinceEpoch) {
    using namespace std::chrono;
    constexpr nanoseconds kMin{1};
    constexpr nanoseconds kMax = duration_cast<nanoseconds>(hours(24 * 365 * 200));
    sinceEpoch = std::clamp(sinceEpoch, kMin, kMax);
    itimerspec spec{};
    spec.it_value.tv_sec = duration_cast<seconds>(sinceEpoch).count();
    spec.it_value.tv_nsec = (sinceEpoch % seconds(1)).count();
    return spec;
}

}  // namespace

struct EventLoop::Impl {
    using Steady = std::chrono::steady_clock;

    std::mutex mutex;
    int epfd = -1, wakefd = -1, wallfd = -1, steadyfd = -1;
    // Made on the first watch: inotify instances are few per user (128 by default), and most programs
    // (tools, peers) never watch a file, so holding one each would let a busy machine refuse event loops.
    std::atomic<int> inotifyfd{-1};
    Id nextId = 1;

    struct Deadline {
        std::function<void()> callback;
        bool wall;
        std::multimap<WallTime, Id>::iterator wallPos;
        std::multimap<Steady::time_point, Id>::iterator steadyPos;
    };
    std::map<Id, Deadline> deadlines;
    std::multimap<WallTime, Id> wallOrder;
    std::multimap<Steady::time_point, Id> steadyOrder;

    struct SignalEntry {
        int signo;
        std::function<void(unsigned long)> callback;
        bool fallback;  // called only while no other entry takes the signal
    };
    std::map<Id, SignalEntry> signals;
    std::map<int, int> signalFds;  // signal number -> signalfd

    struct WatchEntry {
        int wd;
        std::function<void(std::uint32_t)> callback;
    };
    std::map<Id, WatchEntry> watches;

    struct ReadEntry {
        int fd;
        std::function<void()> callback;
    };
    std::map<Id, ReadEntry> readers;

    std::atomic<std::uint64_t> wakeups{0};
    std::atomic<bool> stopping{false};
    bool stopped = false;  // under mutex: registrations are refused (their callbacks dropped)
    std::jthread thread;

    Impl() {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        wallfd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        steadyfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (epfd < 0 || wakefd < 0 || wallfd < 0 || steadyfd < 0)
            fail("dispatch: cannot create the event thread's descriptors");
        watch(wakefd, kWake);
        watch(wallfd, kWallTimer);
        watch(steadyfd, kSteadyTimer);
    }

    // The inotify instance, made on first use (called with the mutex held); -1 with errno set on failure.
    int inotifyLocked() {
        int fd = inotifyfd.load();
        if (fd >= 0) return fd;
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd < 0) return -1;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kInotify;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
        inotifyfd.store(fd);
        return fd;
    }

    void watch(int fd, std::uint64_t tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = tag;
        if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) fail("dispatch: epoll_ctl");
    }

    void wake() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wakefd, &one, sizeof one);
    }

    // Arms both timerfds for the earliest deadlines (called with the mutex held).
    void rearmLocked() {
        using namespace std::chrono;
        itimerspec off{};
        if (wallOrder.empty()) {
            timerfd_settime(wallfd, 0, &off, nullptr);
        } else {
            // The stand-in's wall clock runs at an offset from the real one (the test seam).
            std::int64_t real;
            if (__builtin_sub_overflow(duration_cast<nanoseconds>(wallOrder.begin()->first.time_since_epoch()).count(),
                                       gWallOffsetNs.load(), &real))
                real = gWallOffsetNs.load() > 0 ? std::numeric_limits<std::int64_t>::min()
                                                : std::numeric_limits<std::int64_t>::max();
            auto spec = absoluteTimer(nanoseconds(real));
            timerfd_settime(wallfd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr);
        }
        if (steadyOrder.empty()) {
            timerfd_settime(steadyfd, 0, &off, nullptr);
        } else {
            // steady_clock is CLOCK_MONOTONIC on Linux.
            auto spec = absoluteTimer(duration_cast<nanoseconds>(steadyOrder.begin()->first.time_since_epoch()));
            timerfd_settime(steadyfd, TFD_TIMER_ABSTIME, &spec, nullptr);
        }
    }

    void drain(int fd) {
        std::uint64_t buf;
        while (read(fd, &buf, sizeof buf) > 0) {
        }
    }

    // The wall-clock timer's read: true when it found the machine's clock set (ECANCELED) and no expiry.
    bool drainWall() {
        std::uint64_t buf;
        bool expired = false;
        ssize_t got;
        while ((got = read(wallfd, &buf, sizeof buf)) > 0) expired = true;
        return !expired && got < 0 && errno == ECANCELED;
    }

    void runDue() {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mutex);
            auto wall = wallNow();
            while (!wallOrder.empty() && wallOrder.begin()->first <= wall) {
                Id id = wallOrder.begin()->second;
                wallOrder.erase(wallOrder.begin());
                auto it = deadlines.find(id);
                due.push_back(std::move(it->second.callback));
                deadlines.erase(it);
            }
            auto steady = Steady::now();
            while (!steadyOrder.empty() && steadyOrder.begin()->first <= steady) {
                Id id = steadyOrder.begin()->second;
                steadyOrder.erase(steadyOrder.begin());
                auto it = deadlines.find(id);
                due.push_back(std::move(it->second.callback));
                deadlines.erase(it);
            }
            rearmLocked();
        }
        for (auto& callback : due) callback();
    }

    void readSignals(int signo) {
        int fd;
        {
            std::lock_guard lock(mutex);
            auto it = signalFds.find(signo);
            if (it == signalFds.end()) return;
            fd = it->second;
        }
        unsigned long count = 0;
        signalfd_siginfo info[8];
        ssize_t n;
        while ((n = read(fd, info, sizeof info)) > 0) count += static_cast<unsigned long>(n) / sizeof(signalfd_siginfo);
        if (count == 0) return;
        std::vector<std::function<void(unsigned long)>> callbacks, fallbacks;
        {
            std::lock_guard lock(mutex);
            for (auto& [id, entry] : signals)
                if (entry.signo == signo) (entry.fallback ? fallbacks : callbacks).push_back(entry.callback);
        }
        if (callbacks.empty()) callbacks.swap(fallbacks);
        for (auto& callback : callbacks) callback(count);
    }

    void readable(Id id) {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            auto it = readers.find(id);
            if (it == readers.end()) return;
            callback = it->second.callback;
        }
        callback();
    }

    void readInotify() {
        alignas(inotify_event) char buf[16 * 1024];
        ssize_t n;
        while ((n = read(inotifyfd.load(), buf, sizeof buf)) > 0) {
            for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                auto* ev = reinterpret_cast<inotify_event*>(buf + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                std::vector<std::function<void(std::uint32_t)>> callbacks;
                {
                    std::lock_guard lock(mutex);
                    for (auto& [id, entry] : watches) {
                        if (entry.wd != ev->wd) continue;
                        callbacks.push_back(entry.callback);
                        if (ev->mask & IN_IGNORED)
                            entry.wd = -1;  // the kernel dropped the watch; nothing to remove later
                    }
                }
                for (auto& callback : callbacks) callback(ev->mask);
            }
        }
    }

    void loop() {
        epoll_event events[16];
        for (;;) {
            int n = epoll_wait(epfd, events, 16, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::fprintf(stderr, "dispatch: epoll_wait failed: %s\n", std::strerror(errno));
                return;
            }
            if (stopping.load()) return;
            // The machine's clock being set is no wake-up of the program's own (an idle program still makes
            // none): the count leaves out a turn that had nothing else.
            bool clockSetOnly = true;
            for (int i = 0; i < n; ++i) {
                auto tag = events[i].data.u64;
                clockSetOnly = clockSetOnly && tag == kWallTimer;
                if (tag == kWake)
                    drain(wakefd);
                else if (tag == kWallTimer)
                    clockSetOnly = drainWall() && clockSetOnly;  // deadlines are re-evaluated below
                else if (tag == kSteadyTimer)
                    drain(steadyfd);
                else if (tag == kInotify)
                    readInotify();
                else if (tag >= kReadBase)
                    readable(tag - kReadBase);
                else if (tag >= kSignalBase)
                    readSignals(static_cast<int>(tag - kSignalBase));
            }
            if (!clockSetOnly) wakeups.fetch_add(1, std::memory_order_relaxed);
            runDue();
        }
    }
};

EventLoop& EventLoop::shared() {
    // Never destroyed: sources and queues reach it from anywhere, static destructors included; its thread
    // is joined by the program's end, after which registrations are refused.
    static EventLoop* loop = [] {
        auto* l = new EventLoop();
        l->impl_->thread = lifetime::startThread([impl = l->impl_] { impl->loop(); });
        lifetime::atEnd(lifetime::Stage::events, [l] {
            cancelLiveSources();
            l->stop();
        });
        return l;
    }();
    return *loop;
}

void EventLoop::stop() {
    impl_->stopping = true;
    impl_->wake();
    if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
    // What the registrations hold (queues, blocks, sources) goes away outside the lock.
    std::map<Id, Impl::Deadline> deadlines;
    std::map<Id, Impl::SignalEntry> signals;
    std::map<Id, Impl::WatchEntry> watches;
    std::map<Id, Impl::ReadEntry> readers;
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    deadlines.swap(impl_->deadlines);
    impl_->wallOrder.clear();
    impl_->steadyOrder.clear();
    signals.swap(impl_->signals);
    watches.swap(impl_->watches);
    readers.swap(impl_->readers);
}

EventLoop::EventLoop() : impl_(new Impl) {}

EventLoop::Id EventLoop::addWallDeadline(WallTime when, std::function<void()> callback) {
    std::unique_lock lock(impl_->mutex);
    Id id = impl_->nextId++;
    if (impl_->stopped) {
        lock.unlock();
        return id;
    }
    auto pos = impl_->wallOrder.emplace(when, id);
    impl_->deadlines.emplace(id, Impl::Deadline{std::move(callback), true, pos, {}});
    if (pos == impl_->wallOrder.begin()) impl_->rearmLocked();
    return id;
}

EventLoop::Id EventLoop::addSteadyDeadline(std::chrono::steady_clock::time_point when, std::function<void()> callback) {
    std::unique_lock lock(impl_->mutex);
    Id id = impl_->nextId++;
    if (impl_->stopped) {
        lock.unlock();
        return id;
    }
    auto pos = impl_->steadyOrder.emplace(when, id);
    impl_->deadlines.emplace(id, Impl::Deadline{std::move(callback), false, {}, pos});
    if (pos == impl_->steadyOrder.begin()) impl_->rearmLocked();
    return id;
}

void EventLoop::removeDeadline(Id id) {
    std::function<void()> released;  // destroyed outside the lock: it may own anything
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->deadlines.find(id);
    if (it == impl_->deadlines.end()) return;
    if (it->second.wall)
        impl_->wallOrder.erase(it->second.wallPos);
    else
        impl_->steadyOrder.erase(it->second.steadyPos);
    released = std::move(it->second.callback);
    impl_->deadlines.erase(it);
    impl_->rearmLocked();
}

EventLoop::Id EventLoop::addSignal(int signo, std::function<void(unsigned long)> callback, bool fallback) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopped) {
        lock.unlock();
        return impl_->nextId++;
    }
    if (!impl_->signalFds.count(signo)) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signo);
        // Blocked before it is ignored: an ignored signal that is blocked stays pending for the signalfd.
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        // SIGCHLD keeps its default: ignoring it would make the kernel reap children itself (no SIGCHLD,
        // and waitpid fails with ECHILD). Its default action is to do nothing, so no thread is at risk.
        if (signo != SIGCHLD) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            if (sigaction(signo, &ignore, nullptr) != 0) fail("dispatch: cannot take over the signal");
        }
        int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
        if (fd < 0) fail("dispatch: signalfd");
        impl_->signalFds[signo] = fd;
        impl_->watch(fd, kSignalBase + static_cast<std::uint64_t>(signo));
    }
    Id id = impl_->nextId++;
    impl_->signals.emplace(id, Impl::SignalEntry{signo, std::move(callback), fallback});
    return id;
}

void EventLoop::removeSignal(Id id) {
    std::function<void(unsigned long)> released;
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->signals.find(id);
    if (it == impl_->signals.end()) return;
    released = std::move(it->second.callback);
    impl_->signals.erase(it);
    // The signalfd stays: the signal remains blocked and ignored, and a later source reuses it.
}

EventLoop::Id EventLoop::addWatch(const std::string& path, std::uint32_t mask,
                                  std::function<void(std::uint32_t)> callback) {
    std::unique_lock lock(impl_->mutex);
    if (impl_->stopped) {
        lock.unlock();
        return impl_->nextId++;
    }
    // Several sources may watch one file: the kernel keeps one watch per inode, so masks are added up
    // and each source filters what it asked for.
    const int fd = impl_->inotifyLocked();
    int wd = fd < 0 ? -1 : inotify_add_watch(fd, path.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) throw std::system_error(errno, std::generic_category(), "dispatch: cannot watch \"" + path + "\"");
    Id id = impl_->nextId++;
    impl_->watches.emplace(id, Impl::WatchEntry{wd, std::move(callback)});
    return id;
}

void EventLoop::removeWatch(Id id) {
    std::function<void(std::uint32_t)> released;
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->watches.find(id);
    if (it == impl_->watches.end()) return;
    int wd = it->second.wd;
    released = std::move(it->second.callback);
    impl_->watches.erase(it);
    if (wd < 0) return;
    for (auto& [other, entry] : impl_->watches)
        if (entry.wd == wd) return;
    inotify_rm_watch(impl_->inotifyfd.load(), wd);
}

EventLoop::Id EventLoop::addReadable(int fd, std::function<void()> callback) {
    std::unique_lock lock(impl_->mutex);
    Id id = impl_->nextId++;
    if (impl_->stopped) {
        lock.unlock();
        return id;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kReadBase + id;
    if (epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) fail("dispatch: cannot watch the descriptor");
    impl_->readers.emplace(id, Impl::ReadEntry{fd, std::move(callback)});
    return id;
}

void EventLoop::rearmReadable(Id id) {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->readers.find(id);
    if (it == impl_->readers.end()) return;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kReadBase + id;
    epoll_ctl(impl_->epfd, EPOLL_CTL_MOD, it->second.fd, &ev);
}

void EventLoop::removeReadable(Id id) {
    std::function<void()> released;
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->readers.find(id);
    if (it == impl_->readers.end()) return;
    epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, it->second.fd, nullptr);
    released = std::move(it->second.callback);
    impl_->readers.erase(it);
}

void EventLoop::wallClockChanged() { impl_->wake(); }

std::uint64_t EventLoop::wakeups() const { return impl_->wakeups.load(); }

std::size_t EventLoop::wallDeadlines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->wallOrder.size();
}

}  // namespace detail
}  // namespace dispatch
