// The I/O threads and the sockets they read.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/XPC/XPCLifetime.h"
#include "Frameworks/XPC/XPCTransport.h"

namespace ns::xpc {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

std::atomic<bool> gIoStopped{false};
thread_local bool tIoThread = false;

class Source;
// Set while an I/O thread runs a listener's delegate: channels started meanwhile are read by this thread
// once the delegate returns (a new connection's first call usually waits in its socket by then), instead
// of waking another thread for them.
thread_local std::vector<std::shared_ptr<Source>>* tStartedHere = nullptr;
// Set while an I/O thread handles a channel's input under its read lock: work that may not run under that
// lock (see runWhenUnlocked) waits here and runs on this thread once the lock is let go.
// `mayBlock`: a handler of the user's, which another thread must be waiting for events beside.
struct UnlockedWork {
    std::function<void()> work;
    bool mayBlock = false;
};
thread_local std::vector<UnlockedWork>* tWhenUnlocked = nullptr;

// ---- The I/O loop ----
// A few threads wait in one epoll set. Every source is registered one-shot, so an event goes to one
// thread, and a socket is re-armed only when nobody reads it: a synchronous caller that reads its own
// reply takes its socket out of the set meanwhile, so the reply wakes nobody else. A thread about to run a
// handler first makes sure that another thread waits for events (the pool grows when handlers block);
// threads beyond two retire after idling. Sources registered level-triggered: none but the stop signal.

class Source {
public:
    virtual ~Source() = default;
    virtual void ready() = 0;
};

struct Timer {
    std::chrono::steady_clock::time_point when;
    std::function<void()> fire;
    std::atomic<bool> cancelled{false};
};

struct TimerLater {
    bool operator()(const std::shared_ptr<Timer>& a, const std::shared_ptr<Timer>& b) const {
        return a->when > b->when;
    }
};

// Acceptors and timers fire one at a time, as they did on one thread: a service's idle check then never
// runs between an accept and the count of the connection it took.
std::mutex gAcceptTimerLock;

class Loop {
public:
    Loop() {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        postFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (epoll_ < 0 || postFd_ < 0 || stopFd_ < 0 || timerFd_ < 0) {
            std::perror("XPC: cannot create the I/O loop");
            std::abort();
        }
        control(EPOLL_CTL_ADD, postFd_, kPostId, EPOLLIN | EPOLLONESHOT);
        control(EPOLL_CTL_ADD, timerFd_, kTimerId, EPOLLIN | EPOLLONESHOT);
        control(EPOLL_CTL_ADD, stopFd_, kStopId, EPOLLIN);
    }

    // Registers `fd` for input, armed once unless `armed` is false; returns the id its events carry.
    uint64_t add(int fd, std::shared_ptr<Source> source, bool armed = true) {
        uint64_t id;
        {
            std::lock_guard guard(lock_);
            id = nextId_++;
            sources_.emplace(id, std::move(source));
        }
        control(EPOLL_CTL_ADD, fd, id, armed ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT);
        startFirstThread();
        return id;
    }
    void arm(int fd, uint64_t id) { control(EPOLL_CTL_MOD, fd, id, EPOLLIN | EPOLLONESHOT); }
    // Keeps the registration but reports nothing (not even a hang-up) until armed again.
    void disarm(int fd, uint64_t id) { control(EPOLL_CTL_MOD, fd, id, EPOLLONESHOT); }
    void remove(int fd, uint64_t id) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        std::shared_ptr<Source> gone;  // released outside the lock: it may hold the last reference of a channel
        std::lock_guard guard(lock_);
        if (auto it = sources_.find(id); it != sources_.end()) {
            gone = std::move(it->second);
            sources_.erase(it);
        }
    }

    void post(std::function<void()> task) {
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            posts_.push_back(std::move(task));
        }
        startFirstThread();
        uint64_t one = 1;
        while (::write(postFd_, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
    }

    std::shared_ptr<Timer> addTimer(std::chrono::milliseconds delay, std::function<void()> fire) {
        auto timer = std::make_shared<Timer>();
        timer->when = std::chrono::steady_clock::now() + delay;
        timer->fire = std::move(fire);
        {
            std::lock_guard guard(lock_);
            if (stopping_) return timer;
            bool earliest = timers_.empty() || timer->when < timers_.top()->when;
            timers_.push(timer);
            if (earliest) programTimerLocked();
        }
        startFirstThread();
        return timer;
    }

    // A handler runs here only while another thread waits for events: then no thread is started on the
    // way to it, and a call that finds none waiting goes to its queue as before.
    bool mayBlockHere() {
        if (!tIoThread || lifetime::endBegun()) return false;
        std::lock_guard guard(lock_);
        return !stopping_ && waiting_ > 0;
    }

    // A new connection's delegate runs on the I/O thread that accepted it even when no other thread waits
    // for events: beforeBlocking then starts one, which stays while connections keep coming (threads above
    // two retire only after idling). Handing the accept to the listener's queue instead woke a pool thread
    // for every connection whenever the other I/O thread was busy with the previous one's end.
    bool mayGrowHere() {
        if (!tIoThread || lifetime::endBegun()) return false;
        std::lock_guard guard(lock_);
        return !stopping_ && (waiting_ > 0 || threads_ < kMaxThreads);
    }

    // Before an I/O thread runs a handler: someone else must wait for events meanwhile (the one that did
    // when the handler was chosen may have taken an event since).
    void beforeBlocking() {
        {
            std::lock_guard guard(lock_);
            if (waiting_ > 0 || stopping_ || threads_ >= kMaxThreads || lifetime::endBegun()) return;
        }
        spawn();
    }

    void stop() {
        {
            std::lock_guard guard(lock_);
            if (!started_) {
                stopping_ = true;
                return;
            }
        }
        // Runs behind what was posted before (a channel's close), then wakes every thread for good.
        post([this] {
            std::lock_guard guard(lock_);
            stopping_ = true;
            uint64_t one = 1;
            (void)!::write(stopFd_, &one, sizeof(one));
            stopped_.notify_all();
        });
        std::list<Worker> workers;
        {
            std::unique_lock guard(lock_);
            // From here no thread is added; an I/O thread ending the program cannot wait for its own post.
            if (tIoThread) {
                stopping_ = true;
                uint64_t one = 1;
                (void)!::write(stopFd_, &one, sizeof(one));
            }
            stopped_.wait(guard, [&] { return stopping_; });
            workers.swap(workers_);
        }
        for (auto& worker : workers)
            if (worker.thread.joinable() && worker.thread.get_id() != std::this_thread::get_id()) worker.thread.join();
    }

    size_t threadCount() {
        std::lock_guard guard(lock_);
        return threads_;
    }

private:
    static constexpr uint64_t kPostId = 1, kTimerId = 2, kStopId = 3;
    static constexpr size_t kSteadyThreads = 2;
    static constexpr size_t kMaxThreads = 64;
    static constexpr int kRetireAfterMs = 5000;

    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void control(int op, int fd, uint64_t id, uint32_t events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = id;
        ::epoll_ctl(epoll_, op, fd, &event);
    }

    void startFirstThread() {
        {
            std::lock_guard guard(lock_);
            if (started_ || stopping_) return;
            started_ = true;
        }
        // Both steady threads at once: the first handler then finds the second waiting for events.
        for (size_t i = 0; i < kSteadyThreads; ++i) spawn();
        // The program's end invalidates every listener and connection, then stops the threads.
        lifetime::atEnd(lifetime::Stage::xpc, [] { endAll(); });
    }

    // Starts a thread outside the lock: other threads keep taking events meanwhile.
    void spawn() {
        std::list<Worker> retired;
        {
            std::lock_guard guard(lock_);
            if (stopping_) return;
            // Threads that retired are joined here, so that their number stays bounded.
            for (auto it = workers_.begin(); it != workers_.end();) {
                auto next = std::next(it);
                if (it->done->load()) retired.splice(retired.end(), workers_, it);
                it = next;
            }
            ++threads_;
            ++waiting_;  // counted as waiting from now: it goes straight to epoll_wait
        }
        for (auto& worker : retired)
            if (worker.thread.joinable()) worker.thread.join();
        auto done = std::make_shared<std::atomic<bool>>(false);
        Worker worker{lifetime::startThread([this, done] { run(*done); }), done};
        std::unique_lock guard(lock_);
        if (!stopping_) {
            workers_.push_back(std::move(worker));
            return;
        }
        // The stop took the list before this thread was in it: it sees the stop and ends at once.
        guard.unlock();
        worker.thread.join();
    }

    void run(std::atomic<bool>& done) {
        tIoThread = true;
        bool counted = true;  // spawn() counted this thread as waiting
        for (;;) {
            int timeout;
            {
                std::lock_guard guard(lock_);
                if (stopping_) break;
                if (!counted) ++waiting_;
                counted = false;
                timeout = threads_ > kSteadyThreads ? kRetireAfterMs : -1;
            }
            epoll_event event{};
            int n = ::epoll_wait(epoll_, &event, 1, timeout);
            {
                std::lock_guard guard(lock_);
                --waiting_;
                if (stopping_) break;
                if (n == 0 && threads_ > kSteadyThreads) {
                    --threads_;
                    done = true;
                    return;
                }
            }
            if (n == 1) handle(event.data.u64);
        }
        std::lock_guard guard(lock_);
        --threads_;
        done = true;
    }

    void handle(uint64_t id) {
        if (id == kPostId) return runPosts();
        if (id == kTimerId) return fireTimers();
        if (id == kStopId) return;
        std::shared_ptr<Source> source;
        {
            std::lock_guard guard(lock_);
            if (auto it = sources_.find(id); it != sources_.end()) source = it->second;
        }
        if (source) source->ready();
    }

    void runPosts() {
        uint64_t count;
        while (::read(postFd_, &count, sizeof(count)) < 0 && errno == EINTR) {
        }
        // One thread at a time runs posts (the event fd is one-shot), so they run in the order posted.
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard guard(lock_);
                batch.swap(posts_);
            }
            if (batch.empty()) break;
            for (auto& task : batch) {
                {
                    std::lock_guard guard(lock_);
                    if (stopping_) return;
                }
                task();
            }
        }
        arm(postFd_, kPostId);
    }

    void programTimerLocked() {
        itimerspec spec{};
        if (!timers_.empty()) {
            auto ns =
                std::chrono::duration_cast<std::chrono::nanoseconds>(timers_.top()->when.time_since_epoch()).count();
            spec.it_value.tv_sec = ns / 1000000000;
            spec.it_value.tv_nsec = ns % 1000000000;
            if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
        }
        ::timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
    }

    void fireTimers() {
        uint64_t expirations;
        while (::read(timerFd_, &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
        }
        std::vector<std::shared_ptr<Timer>> due;
        {
            std::lock_guard guard(lock_);
            auto now = std::chrono::steady_clock::now();
            while (!timers_.empty() && timers_.top()->when <= now) {
                due.push_back(timers_.top());
                timers_.pop();
            }
            programTimerLocked();
        }
        {
            std::lock_guard serial(gAcceptTimerLock);
            for (auto& timer : due) {
                if (!timer->cancelled.load()) timer->fire();
                timer->fire = nullptr;
            }
        }
        arm(timerFd_, kTimerId);
    }

    int epoll_ = -1, postFd_ = -1, stopFd_ = -1, timerFd_ = -1;
    std::mutex lock_;
    std::condition_variable stopped_;
    bool started_ = false;
    bool stopping_ = false;
    size_t threads_ = 0;
    size_t waiting_ = 0;  // threads in (or on their way to) epoll_wait
    std::list<Worker> workers_;
    uint64_t nextId_ = 16;
    std::unordered_map<uint64_t, std::shared_ptr<Source>> sources_;
    std::deque<std::function<void()>> posts_;
    std::priority_queue<std::shared_ptr<Timer>, std::vector<std::shared_ptr<Timer>>, TimerLater> timers_;
};

// Never destroyed: sources and timers of objects that outlive the program's end still refer to it.
Loop& loop() {
    static Loop* instance = new Loop();
    return *instance;
}

constexpr size_t kReadChunk = 64 * 1024;
// Frames above this are admitted against the process's buffered-bytes limit before their body is read.
constexpr size_t kLargeFrame = 4 * kReadChunk;

std::atomic<size_t> admittedBytes{0};
std::mutex waitingLock;
std::vector<std::weak_ptr<Channel>> waitingForRoom;  // paused until admitted bytes fall

void resumeWaiting();

}  // namespace

ConnectionLimits& connectionLimits() {
    static ConnectionLimits limits = [] {
        ConnectionLimits l;
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
            // An accepted connection holds two descriptors (socket, the peer's pidfd); a quarter of the limit
            // leaves room for the clients and files of the process itself.
            l.total = std::clamp<size_t>(size_t(files.rlim_cur) / 4, 64, 4096);
            l.perPeerUid = std::max<size_t>(16, l.total / 4);
        }
        return l;
    }();
    return limits;
}

size_t bufferedBytes() { return admittedBytes.load(); }

bool mayBlockHere() { return loop().mayBlockHere(); }

bool mayGrowHere() { return loop().mayGrowHere(); }

bool canRunWhenUnlocked() { return tWhenUnlocked != nullptr; }

void runWhenUnlocked(std::function<void()> work, bool mayBlock) {
    tWhenUnlocked->push_back({std::move(work), mayBlock});
}

void stopIoThread() {
    if (gIoStopped.exchange(true)) return;
    loop().stop();
}

bool ioStopped() { return gIoStopped.load(); }

size_t ioThreadCount() { return loop().threadCount(); }

// ---- Channel ----

namespace {

// Leaves new bytes uninitialised: a read buffer's room is filled by recv, and zeroing 64 KiB for every new
// connection showed in its profile.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <typename U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using ReadBuffer = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

}  // namespace

struct Channel::Impl {
    int fd = -1;
    std::shared_ptr<Delegate> delegate;  // under readLock
    // The reader's state below is guarded by readLock: an I/O thread reads, or a caller that claimed it.
    std::mutex readLock;
    ReadBuffer buffer;  // bytes [bufferStart, bufferEnd) are unread
    size_t bufferStart = 0;
    size_t bufferEnd = 0;
    uint64_t sourceId = 0;     // under readLock: the loop's id while registered
    bool registered = false;   // under readLock
    bool armed = false;        // under readLock: the loop reports the next input
    bool inEvent = false;      // under readLock: an I/O thread handles the socket (maybe off the lock)
    bool owned = false;        // under readLock: a caller reads its own reply
    std::mutex writeLock;      // serialises writers and the final close
    bool writeClosed = false;  // under writeLock
    bool shutDown = false;     // under writeLock: both directions are shut; the fd closes with the object
    std::atomic<bool> closing{false};
    std::atomic<bool> closedLocally{false};
    std::atomic<size_t> unconsumed{0};
    std::atomic<bool> paused{false};
    bool reported = false;                // under readLock
    bool broken = false;                  // under readLock: a caller saw a malformed frame
    size_t admitted = 0;                  // under readLock: bytes of the large frame in progress
    bool waitingForRoom = false;          // under readLock
    std::atomic<bool> spoke{false};       // a whole frame has arrived
    std::shared_ptr<Timer> silenceTimer;  // under readLock
};

std::shared_ptr<Channel> Channel::make(UniqueFd fd, bool nonBlocking) {
    int raw = fd.release();
    // A new socket's only status flag is the one set here (the access mode is not changed by F_SETFL).
    if (!nonBlocking) ::fcntl(raw, F_SETFL, O_NONBLOCK);
    auto channel = std::shared_ptr<Channel>(new Channel());
    channel->fd_ = raw;
    channel->impl_ = std::make_unique<Impl>();
    channel->impl_->fd = raw;
    return channel;
}

Channel::~Channel() {
    // Nobody else can hold this channel any more. The descriptor stays open for the object's life (ended
    // channels are shut down): a caller may still poll it, and its number is never another file's then.
    ::close(fd_);
}

namespace {

// Under readLock: lets the loop report the socket's next input unless someone else reads it now or
// reading waits (paused, or for room for a large frame).
void rearmIfIdle(Channel::Impl& impl) {
    if (impl.reported || !impl.registered || impl.armed || impl.owned || impl.inEvent || impl.paused.load() ||
        impl.waitingForRoom)
        return;
    loop().arm(impl.fd, impl.sourceId);
    impl.armed = true;
}

// Under readLock: reports the end once and lets the socket go.
void finish(const std::shared_ptr<Channel>& self, Channel::Impl& impl, bool byPeer) {
    if (impl.reported) return;
    impl.reported = true;
    if (impl.registered) {
        loop().remove(impl.fd, impl.sourceId);
        impl.registered = impl.armed = false;
    }
    {
        std::lock_guard lock(impl.writeLock);
        impl.writeClosed = true;
        if (!impl.shutDown) ::shutdown(impl.fd, SHUT_RDWR);
        impl.shutDown = true;
    }
    auto delegate = std::move(impl.delegate);
    ReadBuffer().swap(impl.buffer);
    impl.bufferStart = impl.bufferEnd = 0;
    if (impl.silenceTimer) impl.silenceTimer->cancelled = true;
    impl.silenceTimer.reset();
    if (impl.admitted) {
        admittedBytes -= impl.admitted;
        impl.admitted = 0;
        resumeWaiting();
    }
    if (delegate) delegate->channelClosed(byPeer && !impl.closedLocally.load());
    (void)self;
}

// Frames being handed to a delegate on this thread, under their channel's read lock.
thread_local int tDelivering = 0;

size_t frameLengthAt(const Channel::Impl& impl) {
    const uint8_t* p = impl.buffer.data() + impl.bufferStart;
    return (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
}

// Hands complete frames in the buffer to the delegate, stopping after one whose handler it gave back as
// `work`; false on a malformed length.
bool deliverFrames(Channel::Impl& impl, bool mayRunHere, std::function<void()>& work) {
    for (;;) {
        size_t available = impl.bufferEnd - impl.bufferStart;
        if (available < 4) break;
        size_t length = frameLengthAt(impl);
        if (length == 0 || length > kMaxFrameSize) return false;
        if (available < 4 + length) break;
        const uint8_t* p = impl.buffer.data() + impl.bufferStart;
        std::vector<uint8_t> frame(p + 4, p + 4 + length);
        impl.bufferStart += 4 + length;
        impl.unconsumed += length;
        impl.spoke = true;
        if (impl.admitted) {
            admittedBytes -= impl.admitted;
            impl.admitted = 0;
            resumeWaiting();
        }
        if (impl.delegate) {
            struct Delivering {
                Delivering() { ++tDelivering; }
                ~Delivering() { --tDelivering; }
            } delivering;
            work = impl.delegate->channelReceivedFrame(std::move(frame), mayRunHere);
            if (work) break;
        }
    }
    if (impl.bufferStart == impl.bufferEnd) {
        impl.bufferStart = impl.bufferEnd = 0;
        // A large frame does not keep its buffer for the rest of the connection.
        if (impl.buffer.size() > 4 * kReadChunk) ReadBuffer().swap(impl.buffer);
    }
    return true;
}

// A large frame whose head has arrived is admitted against the process's limit before its body is read;
// false when there is no room now (the reader then waits until admitted bytes fall).
bool admitLargeFrame(Channel::Impl& impl) {
    if (impl.admitted || impl.bufferEnd - impl.bufferStart < 4) return true;
    size_t length = frameLengthAt(impl);
    if (length <= kLargeFrame) return true;
    size_t before = admittedBytes.load();
    do {
        if (before + length > connectionLimits().bufferedBytes) return false;
    } while (!admittedBytes.compare_exchange_weak(before, before + length));
    impl.admitted = length;
    return true;
}

// Admits the large frame in progress, or queues the channel to read again once other channels' large
// frames have gone through (false: stop reading for now). The second look after queueing catches a
// release that happened in between.
bool admitOrWait(const std::shared_ptr<Channel>& self, Channel::Impl& impl) {
    if (admitLargeFrame(impl)) return true;
    {
        std::lock_guard guard(waitingLock);
        waitingForRoom.push_back(self);
    }
    if (admitLargeFrame(impl)) return true;
    impl.waitingForRoom = true;
    return false;
}

// Room after the unread bytes for at least one more chunk, or for the rest of the frame in progress when
// its length is known and allowed (small, or admitted): a large frame is then read without regrowing
// and copying its buffer chunk by chunk.
void makeRoom(Channel::Impl& impl) {
    size_t want = kReadChunk;
    size_t unread = impl.bufferEnd - impl.bufferStart;
    if (unread >= 4) {
        size_t length = frameLengthAt(impl);
        if (length <= kMaxFrameSize && (impl.admitted || length <= kLargeFrame) && 4 + length > unread)
            want = std::max(want, 4 + length - unread);
    }
    if (impl.buffer.size() - impl.bufferEnd >= want) return;
    if (impl.bufferStart > 0) {
        std::memmove(impl.buffer.data(), impl.buffer.data() + impl.bufferStart, unread);
        impl.bufferEnd = unread;
        impl.bufferStart = 0;
    }
    if (impl.buffer.size() - impl.bufferEnd < want) impl.buffer.resize(impl.bufferEnd + want);
}

// An I/O thread, under readLock (held by `lock`): reads and delivers until the socket holds nothing more
// for now, the channel ends, reading must wait, or a caller claimed the socket. A handler the delegate
// hands back runs here, off the lock.
void pump(const std::shared_ptr<Channel>& self, Channel::Impl& impl, std::unique_lock<std::mutex>& lock,
          bool mayRunHere) {
    bool more = true;  // the last read filled its room: the socket may hold more
    for (;;) {
        if (impl.broken) return finish(self, impl, true);
        std::function<void()> work;
        if (!deliverFrames(impl, mayRunHere, work)) return finish(self, impl, true);
        if (impl.reported) return;
        if (work) {
            lock.unlock();
            loop().beforeBlocking();
            {
                // The handler runs off the lock: what it ends may run at once (or on its queue).
                auto* const whenUnlocked = std::exchange(tWhenUnlocked, nullptr);
                work();
                tWhenUnlocked = whenUnlocked;
            }
            work = nullptr;
            lock.lock();
            if (impl.reported) return;
            if (impl.owned) {
                // A caller claimed the socket meanwhile: it reads only what arrives from now on, so the frames
                // already read go to their queues here (none runs on this thread).
                if (!deliverFrames(impl, false, work)) return finish(self, impl, true);
                return;
            }
            // What arrived meanwhile is reported once the socket is armed again.
            more = false;
            continue;
        }
        if (impl.closing) return finish(self, impl, false);
        if (!admitOrWait(self, impl)) return;
        if (impl.unconsumed.load() > kMaxUnconsumedBytes) {
            impl.paused = true;
            // consumed() may have drained everything between the check and the flag.
            if (impl.unconsumed.load() > kMaxUnconsumedBytes) return;
            impl.paused = false;
        }
        if (!more) return;
        makeRoom(impl);
        size_t room = impl.buffer.size() - impl.bufferEnd;
        ssize_t n = ::recv(impl.fd, impl.buffer.data() + impl.bufferEnd, room, MSG_DONTWAIT);
        if (n > 0) {
            impl.bufferEnd += size_t(n);
            more = size_t(n) == room;
            continue;
        }
        if (n == 0) return finish(self, impl, true);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return finish(self, impl, true);
    }
}

// The loop's view of a started channel; it keeps the channel alive until it has ended.
class ChannelSource final : public Source {
public:
    ChannelSource(std::shared_ptr<Channel> channel, Channel::Impl& impl) : channel_(std::move(channel)), impl_(impl) {}
    void ready() override {
        std::vector<UnlockedWork> whenUnlocked;
        {
            std::unique_lock lock(impl_.readLock);
            impl_.armed = false;
            // A claiming caller reads the socket now; it arms it again when it lets it go.
            if (!impl_.reported && !impl_.owned && !impl_.inEvent) {
                impl_.inEvent = true;
                auto* const outer = std::exchange(tWhenUnlocked, &whenUnlocked);
                pump(channel_, impl_, lock, loop().mayBlockHere());
                tWhenUnlocked = outer;
                impl_.inEvent = false;
                rearmIfIdle(impl_);
            }
        }
        for (auto& item : whenUnlocked) {
            if (item.mayBlock) loop().beforeBlocking();
            item.work();
        }
    }

private:
    std::shared_ptr<Channel> channel_;
    Channel::Impl& impl_;
};

}  // namespace

void Channel::start(std::shared_ptr<Delegate> delegate) {
    auto self = shared_from_this();
    auto& impl = *impl_;
    // Nobody reads before the delegate is set, so taking the read lock here cannot wait for a reader.
    std::lock_guard lock(impl.readLock);
    if (impl.reported || impl.registered) return;
    impl.delegate = std::move(delegate);
    if (impl.closing) {
        // The delegate hears of the end on an I/O thread, not under its caller's locks.
        loop().post([self] {
            std::lock_guard lock(self->impl_->readLock);
            finish(self, *self->impl_, false);
        });
        return;
    }
    auto source = std::make_shared<ChannelSource>(self, impl);
    bool readHere = tStartedHere != nullptr;
    impl.sourceId = loop().add(fd_, source, !readHere);
    impl.registered = true;
    impl.armed = !readHere;
    if (readHere) tStartedHere->push_back(std::move(source));
}

bool Channel::send(const std::vector<uint8_t>& payload) {
    if (payload.empty() || payload.size() > kMaxFrameSize) return false;
    uint8_t header[4] = {uint8_t(payload.size() >> 24), uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8),
                         uint8_t(payload.size())};
    std::lock_guard lock(impl_->writeLock);
    if (impl_->writeClosed) return false;
    size_t total = 4 + payload.size();
    size_t sent = 0;
    while (sent < total) {
        iovec parts[2];
        int count = 0;
        if (sent < 4) {
            parts[count++] = {header + sent, 4 - sent};
            parts[count++] = {const_cast<uint8_t*>(payload.data()), payload.size()};
        } else {
            parts[count++] = {const_cast<uint8_t*>(payload.data()) + (sent - 4), total - sent};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = size_t(count);
        ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += size_t(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The peer reads slowly: wait for room (or for the socket to break).
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
            continue;
        }
        return false;
    }
    return true;
}

void Channel::close(bool endHere) {
    if (impl_->closing.exchange(true)) return;
    impl_->closedLocally = true;
    if (endHere && tDelivering == 0) {  // else this thread may hold a read lock already
        auto& impl = *impl_;
        std::unique_lock lock(impl.readLock, std::try_to_lock);
        if (lock && !impl.inEvent && !impl.owned) {
            auto self = shared_from_this();  // the loop's source may hold the last other reference
            // Out of the loop's set before the shutdown, so that its hang-up wakes no I/O thread.
            if (impl.registered) {
                loop().remove(fd_, impl.sourceId);
                impl.registered = impl.armed = false;
            }
            {
                std::lock_guard writeLock(impl.writeLock);
                if (!impl.writeClosed && !impl.shutDown) ::shutdown(fd_, SHUT_RDWR);
                impl.shutDown = true;
            }
            finish(self, impl, false);
            return;
        }
    }
    // Wakes a writer blocked in poll and a reader; the fd itself closes with the object.
    {
        std::lock_guard lock(impl_->writeLock);
        if (!impl_->writeClosed && !impl_->shutDown) ::shutdown(fd_, SHUT_RDWR);
        impl_->shutDown = true;
    }
    auto self = shared_from_this();
    loop().post([self] {
        std::lock_guard lock(self->impl_->readLock);
        finish(self, *self->impl_, false);
    });
}

void Channel::consumed(size_t bytes) {
    size_t before = impl_->unconsumed.fetch_sub(bytes);
    if (before - bytes <= kMaxUnconsumedBytes / 2 && impl_->paused.exchange(false)) {
        // Called under the read lock too (a reply handled as it is read): arm it from the loop.
        auto self = shared_from_this();
        loop().post([self] {
            std::lock_guard lock(self->impl_->readLock);
            rearmIfIdle(*self->impl_);
        });
    }
}

bool Channel::claimReading() {
    auto& impl = *impl_;
    std::lock_guard lock(impl.readLock);
    if (impl.reported || impl.closing || impl.paused || impl.broken || impl.waitingForRoom || !impl.registered ||
        impl.owned)
        return false;
    impl.owned = true;
    if (impl.armed) {
        // An event already on its way finds the socket owned and leaves it alone.
        loop().disarm(fd_, impl.sourceId);
        impl.armed = false;
    }
    return true;
}

void Channel::releaseReading() {
    auto& impl = *impl_;
    std::lock_guard lock(impl.readLock);
    impl.owned = false;
    rearmIfIdle(impl);
}

bool Channel::readOnCaller() {
    auto& impl = *impl_;
    std::lock_guard lock(impl.readLock);
    if (impl.reported || impl.closing || impl.paused || impl.broken || impl.waitingForRoom || !impl.delegate)
        return false;
    for (;;) {
        makeRoom(impl);
        size_t room = impl.buffer.size() - impl.bufferEnd;
        ssize_t n = ::recv(fd_, impl.buffer.data() + impl.bufferEnd, room, MSG_DONTWAIT);
        if (n > 0) {
            impl.bufferEnd += size_t(n);
            std::function<void()> none;
            if (!deliverFrames(impl, false, none)) {
                // An I/O thread ends the channel once the caller lets it go; the shutdown makes it readable.
                impl.broken = true;
                ::shutdown(fd_, SHUT_RDWR);
                return false;
            }
            // A large frame is left to the I/O threads, which admit it or wait for room.
            if (impl.bufferEnd - impl.bufferStart >= 4 && !impl.admitted && frameLengthAt(impl) > kLargeFrame)
                return false;
            if (size_t(n) < room) return true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;  // end of stream or failure: an I/O thread sees it too once armed and ends the channel
    }
}

void Channel::closeIfSilentFor(std::chrono::milliseconds delay) {
    std::weak_ptr<Channel> weak = shared_from_this();
    auto timer = loop().addTimer(delay, [weak] {
        auto channel = weak.lock();
        if (!channel) return;
        auto& impl = *channel->impl_;
        std::lock_guard lock(impl.readLock);
        if (impl.reported || impl.spoke) return;
        impl.closing = true;
        finish(channel, impl, true);
    });
    std::lock_guard lock(impl_->readLock);
    if (impl_->reported || impl_->spoke) {
        timer->cancelled = true;
        return;
    }
    impl_->silenceTimer = std::move(timer);
}

namespace {

void resumeWaiting() {
    std::vector<std::weak_ptr<Channel>> waiting;
    {
        std::lock_guard guard(waitingLock);
        waiting.swap(waitingForRoom);
    }
    for (auto& weak : waiting) {
        loop().post([weak] {
            auto channel = weak.lock();
            if (!channel) return;
            channel->resumeAfterWaiting();
        });
    }
}

}  // namespace

void Channel::resumeAfterWaiting() {
    auto self = shared_from_this();
    auto& impl = *impl_;
    std::lock_guard lock(impl.readLock);
    if (impl.reported || !impl.waitingForRoom) return;
    impl.waitingForRoom = false;
    // The rest of the admitted frame is still in the socket: arming reports it.
    if (admitOrWait(self, impl)) rearmIfIdle(impl);
}

// ---- Acceptor ----

struct Acceptor::Impl : Source, std::enable_shared_from_this<Acceptor::Impl> {
    explicit Impl(int fd) : fd(fd) {}
    int fd;
    uint64_t sourceId = 0;
    std::function<std::function<void()>(UniqueFd)> onAccept;  // under gAcceptTimerLock
    std::atomic<bool> closed{false};

    void ready() override {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard serial(gAcceptTimerLock);
            if (closed) return;
            for (;;) {
                int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client >= 0) {
                    if (auto then = onAccept(UniqueFd(client))) work.push_back(std::move(then));
                    if (closed) break;
                    continue;
                }
                if (errno == EINTR || errno == ECONNABORTED) continue;
                break;  // EAGAIN, or a transient shortage of fds: wait for the next readiness
            }
            if (!closed) loop().arm(fd, sourceId);
        }
        for (auto& then : work) {
            loop().beforeBlocking();
            std::vector<std::shared_ptr<Source>> started;
            tStartedHere = &started;
            then();
            tStartedHere = nullptr;
            for (auto& source : started) source->ready();
        }
    }
};

std::shared_ptr<Acceptor> Acceptor::make(UniqueFd listeningFd,
                                         std::function<std::function<void()>(UniqueFd)> onAccept) {
    int raw = listeningFd.release();
    ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) | O_NONBLOCK);
    auto acceptor = std::shared_ptr<Acceptor>(new Acceptor());
    acceptor->impl_ = std::make_shared<Impl>(raw);
    acceptor->impl_->onAccept = std::move(onAccept);
    std::lock_guard serial(gAcceptTimerLock);
    acceptor->impl_->sourceId = loop().add(raw, acceptor->impl_);
    return acceptor;
}

Acceptor::~Acceptor() { close(); }

int Acceptor::fd() const { return impl_->fd; }

void Acceptor::close() {
    if (!impl_ || impl_->closed.exchange(true)) return;
    auto impl = impl_;
    loop().post([impl] {
        std::lock_guard serial(gAcceptTimerLock);
        loop().remove(impl->fd, impl->sourceId);
        ::close(impl->fd);
        impl->onAccept = nullptr;
    });
}

// ---- Timer ----

struct IoTimer::Impl {
    std::shared_ptr<Timer> timer;
};

std::shared_ptr<IoTimer> IoTimer::after(std::chrono::milliseconds delay, std::function<void()> fire) {
    auto t = std::shared_ptr<IoTimer>(new IoTimer());
    t->impl_ = std::make_shared<Impl>();
    t->impl_->timer = loop().addTimer(delay, std::move(fire));
    return t;
}

IoTimer::~IoTimer() { cancel(); }

void IoTimer::cancel() {
    if (impl_ && impl_->timer) impl_->timer->cancelled = true;
}

}  // namespace ns::xpc
