// The I/O threads and the sockets they read.
#include <fcntl.h>
#include <malloc.h>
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
#include "Frameworks/XPC/XPCWire.h"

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
// An I/O thread that has done its last work for an event counts itself as waiting for events before it
// re-arms the socket (see Loop::returning).
thread_local bool tCountedWaiting = false;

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
    // `events`: what epoll reported (EPOLLIN, EPOLLHUP, ...).
    virtual void ready(uint32_t events) = 0;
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

    // Registers `fd` for input, armed once; returns the id its events carry.
    uint64_t add(int fd, std::shared_ptr<Source> source) {
        const uint64_t id = enroll(std::move(source));
        control(EPOLL_CTL_ADD, fd, id, EPOLLIN | EPOLLONESHOT);
        return id;
    }
    // Gives a source its id without putting a descriptor in the set yet: `enter` does, armed, once the
    // source's first reader is done with it (a new connection read at once by the thread that accepted it).
    uint64_t enroll(std::shared_ptr<Source> source) {
        uint64_t id;
        {
            std::lock_guard guard(lock_);
            id = nextId_++;
            sources_.emplace(id, std::move(source));
        }
        startFirstThread();
        return id;
    }
    // `events`: EPOLLIN, or EPOLLRDHUP for a socket whose input its owner reads itself (only the peer's end
    // is reported: a hang-up and an error always are).
    void enter(int fd, uint64_t id, uint32_t events = EPOLLIN) {
        control(EPOLL_CTL_ADD, fd, id, events | EPOLLONESHOT);
    }
    void arm(int fd, uint64_t id, uint32_t events = EPOLLIN) { control(EPOLL_CTL_MOD, fd, id, events | EPOLLONESHOT); }
    // A channel's queued output: a second descriptor of its socket, registered for room to write only
    // while output waits (its input stays with the socket's own registration).
    uint64_t addWriter(int fd, std::shared_ptr<Source> source) {
        uint64_t id;
        {
            std::lock_guard guard(lock_);
            id = nextId_++;
            sources_.emplace(id, std::move(source));
        }
        control(EPOLL_CTL_ADD, fd, id, EPOLLOUT | EPOLLONESHOT);
        startFirstThread();
        return id;
    }
    void armWriter(int fd, uint64_t id) { control(EPOLL_CTL_MOD, fd, id, EPOLLOUT | EPOLLONESHOT); }
    // Like remove, but hands the source to the caller, who lets it go where no lock of its own is held.
    std::shared_ptr<Source> take(int fd, uint64_t id) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        std::lock_guard guard(lock_);
        std::shared_ptr<Source> gone;
        if (auto it = sources_.find(id); it != sources_.end()) {
            gone = std::move(it->second);
            sources_.erase(it);
        }
        return gone;
    }
    // Keeps the registration but reports nothing (not even a hang-up) until armed again.
    void disarm(int fd, uint64_t id) { control(EPOLL_CTL_MOD, fd, id, EPOLLONESHOT); }
    void remove(int fd, uint64_t id) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        forget(id);
    }
    // Drops the source of a descriptor that is out of the set, or whose one-shot entry has fired and is
    // not armed again: such an entry reports nothing more and goes with the descriptor's close.
    void forget(uint64_t id) {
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

    // An I/O thread done with its event's work (it runs nothing more before it waits again) counts as
    // waiting from here: re-arming its socket often reports the peer's next message at once, to another
    // thread, which found none waiting while this one was on its way back and handed the call to its
    // queue (a pool thread's wake-up and a reply from there, one call in nine of a steady ping-pong).
    void returning() {
        if (!tIoThread || tCountedWaiting) return;
        std::lock_guard guard(lock_);
        ++waiting_;
        tCountedWaiting = true;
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
        for (auto& worker : workers) {
            if (!worker.thread.joinable()) continue;
            // An I/O thread ending the program (exit() in a handler) goes on to the process's end: its own
            // thread object must not join it when the list goes.
            if (worker.thread.get_id() == std::this_thread::get_id())
                worker.thread.detach();
            else
                worker.thread.join();
        }
    }

    size_t threadCount() {
        std::lock_guard guard(lock_);
        return threads_;
    }

private:
    static constexpr uint64_t kPostId = 1, kTimerId = 2, kStopId = 3;
    static constexpr size_t kSteadyThreads = 2;

public:
    static constexpr size_t kMaxThreads = 64;

private:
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
                if (!counted) ++waiting_;
                counted = false;
                if (stopping_) {
                    --waiting_;
                    break;
                }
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
            if (n == 1) handle(event.data.u64, event.events);
            counted = std::exchange(tCountedWaiting, false);
        }
        std::lock_guard guard(lock_);
        --threads_;
        done = true;
    }

    void handle(uint64_t id, uint32_t events) {
        if (id == kPostId) return runPosts();
        if (id == kTimerId) return fireTimers();
        if (id == kStopId) return;
        std::shared_ptr<Source> source;
        {
            std::lock_guard guard(lock_);
            if (auto it = sources_.find(id); it != sources_.end()) source = it->second;
        }
        if (source) source->ready(events);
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
            // Cancelled timers go too, though not due: the fd is set for the next live one. A silence timer
            // is cancelled as soon as its peer speaks; left in the heap, each woke an I/O thread at its time,
            // so ten seconds into a steady stream of connections every connection cost one more wake-up.
            while (!timers_.empty() && (timers_.top()->when <= now || timers_.top()->cancelled.load())) {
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

std::atomic<size_t> waitingCount{0};  // channels in waitingForRoom
void resumeWaiting();

// Memory the allocator keeps for the next large call (the daemon's and services' malloc settings) goes back
// to the system once the process's frames have stopped for quietBeforeTrim: one trim for a burst of calls.
std::atomic<uint64_t> framesMoved{0};
std::atomic<bool> trimWaiting{false};
std::atomic<size_t> trims{0};

void trimWhenQuiet(uint64_t seen) {
    loop().addTimer(connectionLimits().quietBeforeTrim, [seen] {
        const uint64_t now = framesMoved.load();
        if (now != seen) return trimWhenQuiet(now);
        trimWaiting = false;
        // A frame counted between the load and the flag armed nothing: look once more.
        if (framesMoved.load() != now && !trimWaiting.exchange(true)) return trimWhenQuiet(framesMoved.load());
        ::malloc_trim(0);
        ++trims;
    });
}

// A frame received or sent: the trim waits for the traffic to stop.
void noteFrame() {
    const uint64_t seen = framesMoved.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!trimWaiting.load(std::memory_order_relaxed) && !trimWaiting.exchange(true)) trimWhenQuiet(seen);
}

// What the peers of one uid hold in this process, through the channels accepted from them. Root's are
// counted but never limited; so are a process's own client channels, which have no account.
struct Account {
    uid_t uid = 0;
    std::atomic<size_t> held{0};          // frames not yet handled (their charge) and queued output
    std::atomic<size_t> admitted{0};      // large frames being received
    std::atomic<size_t> handlersHere{0};  // handlers running on I/O threads
};
std::atomic<size_t> othersHeld{0}, othersAdmitted{0}, othersHandlersHere{0}, ownAdmitted{0};
std::mutex accountsLock;
auto* accounts = new std::unordered_map<uid_t, std::weak_ptr<Account>>;

std::shared_ptr<Account> accountFor(uid_t uid) {
    std::lock_guard guard(accountsLock);
    auto& slot = (*accounts)[uid];
    if (auto account = slot.lock()) return account;
    if (accounts->size() > 64) std::erase_if(*accounts, [](const auto& entry) { return entry.second.expired(); });
    auto account = std::make_shared<Account>();
    account->uid = uid;
    (*accounts)[uid] = account;
    return account;
}

bool limited(const Account* account) { return account && account->uid != 0; }

// Adds `n` to `counter` unless that passes `limit` while it already holds something.
bool reserve(std::atomic<size_t>& counter, size_t n, size_t limit) {
    size_t before = counter.load();
    do {
        if (before > 0 && before + n > limit) return false;
    } while (!counter.compare_exchange_weak(before, before + n));
    return true;
}

// Charges `n` to a non-root account and to all non-root uids together; false (nothing charged) without room.
bool tryHold(Account* account, size_t n) {
    if (!limited(account)) {
        if (account) account->held += n;
        return true;
    }
    const auto& limits = connectionLimits();
    if (!reserve(account->held, n, limits.heldPerUid)) return false;
    if (!reserve(othersHeld, n, limits.heldByOthers)) {
        account->held -= n;
        return false;
    }
    return true;
}

// Charges that cannot wait (queued output): reading stops instead once the account is over its share.
void hold(Account* account, size_t n) {
    if (!account) return;
    account->held += n;
    if (limited(account)) othersHeld += n;
}

void release(Account* account, size_t n) {
    if (account && n) {
        account->held -= n;
        if (limited(account)) othersHeld -= n;
    }
    if (waitingCount.load()) resumeWaiting();
}

// Whether a handler of this account's peer may run on an I/O thread: one uid takes at most a quarter of
// them, all non-root uids together all but eight, so root's calls and new connections always find one.
bool mayRunFor(const Account* account) {
    if (!limited(account)) return true;
    return account->handlersHere.load() < Loop::kMaxThreads / 4 && othersHandlersHere.load() < Loop::kMaxThreads - 8;
}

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

size_t memoryTrims() { return trims.load(); }

size_t bufferedBytesOf(uid_t uid) {
    if (uid == uid_t(-1)) return othersAdmitted.load();
    std::lock_guard guard(accountsLock);
    auto it = accounts->find(uid);
    auto account = it == accounts->end() ? nullptr : it->second.lock();
    return account ? account->admitted.load() : 0;
}

size_t heldBytesOf(uid_t uid) {
    if (uid == uid_t(-1)) return othersHeld.load();
    std::lock_guard guard(accountsLock);
    auto it = accounts->find(uid);
    auto account = it == accounts->end() ? nullptr : it->second.lock();
    return account ? account->held.load() : 0;
}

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

struct Channel::Impl {
    int fd = -1;
    std::shared_ptr<Delegate> delegate;  // under readLock
    // The reader's state below is guarded by readLock: an I/O thread reads, or a caller that claimed it.
    std::mutex readLock;
    ReadBuffer buffer;  // bytes [bufferStart, bufferEnd) are unread
    size_t bufferStart = 0;
    size_t bufferEnd = 0;
    uint64_t sourceId = 0;       // under readLock: the loop's id while registered
    bool registered = false;     // under readLock
    bool inSet = false;          // under readLock: the socket is in the loop's epoll set
    bool spent = false;          // under readLock: its one-shot entry fired and was not armed since
    bool hungUp = false;         // under readLock: the loop saw both directions shut (the peer's close)
    bool peerShut = false;       // under readLock and writeLock: so did our read of its end
    bool armed = false;          // under readLock: the loop reports the next input (or only the peer's end)
    bool armedForInput = false;  // under readLock: armed for input, not only for the peer's end
    // Under readLock: the I/O threads read what comes. False for a client whose synchronous callers read
    // their replies themselves (see expectInput): the set then reports only the peer's end, and a claim
    // and its release change nothing in it.
    bool watchInput = true;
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
    std::shared_ptr<Timer> frameTimer;    // under readLock: the large frame in progress must end in time
    uint64_t frameCount = 0;              // under readLock: large frames admitted so far
    // Under readLock: a whole frame waits in the buffer for room in its sender's budgets (reading stops).
    bool starved = false;
    bool awaitingTold = false;         // under readLock: the delegate heard channelAwaitsFirstFrame
    std::weak_ptr<Source> source;      // under readLock: the loop's view, to deliver again after starving
    std::shared_ptr<Account> account;  // set before start; null for a client's channel
    Channel* self = nullptr;           // the channel that owns this state
    // Output the socket did not take at once (under writeLock): whole frames, the first partly written.
    std::deque<std::vector<uint8_t>> out;
    size_t outOffset = 0;
    size_t outBytes = 0;
    int writerFd = -1;  // a second descriptor of the socket, registered for room while output waits
    uint64_t writerId = 0;
    bool shutAfterFlush = false;  // closed with output waiting: the write side shuts once it is written
    std::chrono::steady_clock::time_point lastProgress;
    std::shared_ptr<Timer> stallTimer;
};

std::shared_ptr<Channel> Channel::make(UniqueFd fd, bool nonBlocking, bool staysBlocking) {
    int raw = fd.release();
    // A new socket's only status flag is the one set here (the access mode is not changed by F_SETFL).
    if (!nonBlocking && !staysBlocking) ::fcntl(raw, F_SETFL, O_NONBLOCK);
    auto channel = std::shared_ptr<Channel>(new Channel());
    channel->fd_ = raw;
    channel->staysBlocking_ = staysBlocking && !nonBlocking;
    channel->impl_ = std::make_unique<Impl>();
    channel->impl_->fd = raw;
    channel->impl_->self = channel.get();
    return channel;
}

Channel::~Channel() {
    // Nobody else can hold this channel any more. The descriptor stays open for the object's life (ended
    // channels are shut down): a caller may still poll it, and its number is never another file's then.
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Under readLock: lets the loop report the socket's next input unless someone else reads it now or
// reading waits (paused, or for room for a large frame).
void rearmIfIdle(Channel::Impl& impl) {
    if (impl.reported || !impl.registered || impl.owned || impl.inEvent || impl.paused.load() || impl.waitingForRoom ||
        impl.starved)
        return;
    if (impl.armed && impl.armedForInput == impl.watchInput) return;
    const uint32_t events = impl.watchInput ? EPOLLIN : EPOLLRDHUP;
    if (impl.inSet) {
        loop().arm(impl.fd, impl.sourceId, events);
    } else {
        loop().enter(impl.fd, impl.sourceId, events);
        impl.inSet = true;
    }
    impl.armed = true;
    impl.armedForInput = impl.watchInput;
    impl.spent = false;
}

// Under readLock: the channel's registration goes. A socket out of the set, or one whose one-shot entry
// fired and was not armed since (it reports nothing more, and goes with the socket's close), needs no
// removal from the set.
void unregister(Channel::Impl& impl) {
    if (impl.inSet && !impl.spent)
        loop().remove(impl.fd, impl.sourceId);
    else
        loop().forget(impl.sourceId);
    impl.registered = impl.armed = impl.armedForInput = impl.inSet = impl.spent = false;
}

// Under writeLock: both directions end, unless output waits: then reading ends now (which wakes readers
// as a shutdown does) and writing once the output is written or given up.
void shutDownLocked(Channel::Impl& impl) {
    if (impl.shutDown) return;
    impl.shutDown = true;
    if (impl.out.empty()) {
        // Both directions are shut already when the peer closed (its close shut ours): a shutdown would
        // change nothing but cost a system call per connection.
        if (!impl.peerShut) ::shutdown(impl.fd, SHUT_RDWR);
    } else {
        ::shutdown(impl.fd, SHUT_RD);
        impl.shutAfterFlush = true;
    }
}

// Under writeLock: no more output waits; the writer's registration goes (handed to `keep`, released by
// the caller off the lock: it may hold the channel's last reference).
void stopWriterLocked(Channel::Impl& impl, std::shared_ptr<Source>& keep) {
    if (impl.stallTimer) impl.stallTimer->cancelled = true;
    impl.stallTimer.reset();
    if (impl.writerFd < 0) return;
    keep = loop().take(impl.writerFd, impl.writerId);
    ::close(impl.writerFd);
    impl.writerFd = -1;
}

// Under writeLock: the output is given up (the peer has gone, or does not read); the socket shuts.
void dropOutputLocked(Channel::Impl& impl, std::shared_ptr<Source>& keep) {
    release(impl.account.get(), impl.outBytes);
    impl.out.clear();
    impl.outOffset = impl.outBytes = 0;
    stopWriterLocked(impl, keep);
    impl.shutAfterFlush = false;
    impl.shutDown = true;
    ::shutdown(impl.fd, SHUT_RDWR);
}

// Under writeLock: writes queued output until the socket is full (then waits for room again) or none is left.
void writeQueuedLocked(Channel::Impl& impl, std::shared_ptr<Source>& keep) {
    while (!impl.out.empty()) {
        auto& front = impl.out.front();
        ssize_t n =
            ::send(impl.fd, front.data() + impl.outOffset, front.size() - impl.outOffset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            impl.outOffset += size_t(n);
            impl.lastProgress = std::chrono::steady_clock::now();
            if (impl.outOffset == front.size()) {
                const size_t size = front.size();
                impl.out.pop_front();
                impl.outOffset = 0;
                impl.outBytes -= size;
                release(impl.account.get(), size);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            loop().armWriter(impl.writerFd, impl.writerId);
            return;
        }
        return dropOutputLocked(impl, keep);  // the peer has gone
    }
    stopWriterLocked(impl, keep);
    if (impl.shutAfterFlush) {
        impl.shutAfterFlush = false;
        ::shutdown(impl.fd, SHUT_RDWR);
    }
}

// The loop's view of a channel's queued output; it keeps the channel alive until that is written or given up.
class WriterSource final : public Source {
public:
    explicit WriterSource(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    void ready(uint32_t) override { channel_->flushOutput(); }

private:
    std::shared_ptr<Channel> channel_;
};

// A peer that takes none of its output within writeTimeout does not read: its channel is closed.
void watchOutput(const std::shared_ptr<Channel>& channel, Channel::Impl& impl, std::chrono::milliseconds after) {
    std::weak_ptr<Channel> weak = channel;
    Channel::Impl* const state = &impl;
    impl.stallTimer = loop().addTimer(after, [weak, state] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<Source> keep;
        {
            std::lock_guard lock(state->writeLock);
            if (state->out.empty() || !state->stallTimer) return;
            const auto bound = connectionLimits().writeTimeout;
            const auto idle = std::chrono::steady_clock::now() - state->lastProgress;
            if (idle < bound) {
                watchOutput(
                    self, *state,
                    std::chrono::duration_cast<std::chrono::milliseconds>(bound - idle) + std::chrono::milliseconds(1));
                return;
            }
            dropOutputLocked(*state, keep);
        }
        self->close();
    });
}

// Under readLock: the large frame in progress no longer holds its budgets.
void releaseAdmitted(Channel::Impl& impl) {
    if (!impl.admitted) return;
    admittedBytes -= impl.admitted;
    if (limited(impl.account.get())) {
        impl.account->admitted -= impl.admitted;
        othersAdmitted -= impl.admitted;
    } else {
        ownAdmitted -= impl.admitted;
    }
    impl.admitted = 0;
    if (impl.frameTimer) impl.frameTimer->cancelled = true;
    impl.frameTimer.reset();
    resumeWaiting();
}

// Under readLock: reports the end once and lets the socket go. `stillWriting`: the peer only shut its
// writing end; writing goes on until the channel is closed or let go.
void finish(const std::shared_ptr<Channel>& self, Channel::Impl& impl, bool byPeer, bool stillWriting = false) {
    if (impl.reported) return;
    impl.reported = true;
    if (impl.registered) unregister(impl);
    if (!stillWriting) {
        std::lock_guard lock(impl.writeLock);
        impl.writeClosed = true;
        shutDownLocked(impl);
    }
    auto delegate = std::move(impl.delegate);
    ReadBuffer().swap(impl.buffer);
    impl.bufferStart = impl.bufferEnd = 0;
    if (impl.silenceTimer) impl.silenceTimer->cancelled = true;
    impl.silenceTimer.reset();
    releaseAdmitted(impl);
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
        // What the frame may cost once decoded is charged before it is: a frame without room waits in the
        // buffer (and reading stops) until its sender's earlier frames are handled or its replies read.
        // Replies are not held back by the calls queued before them (a handler may wait for one).
        const uint8_t* p = impl.buffer.data() + impl.bufferStart;
        const bool call = p[4] == uint8_t(MessageKind::Call);
        const size_t charge = frameCharge(length);
        const size_t before = impl.unconsumed.load();
        if ((call && before > 0 && before + charge > kMaxUnconsumedBytes) || !tryHold(impl.account.get(), charge)) {
            impl.starved = true;
            break;
        }
        ReceivedFrame frame;
        frame.length = length;
        if (length > kLargeFrame) {
            // A large frame was read into a buffer sized for it (makeRoom): handed over as it is rather than
            // copied out, the few bytes read after it (if any) staying behind in a buffer of their own.
            const size_t end = impl.bufferStart + 4 + length;
            ReadBuffer rest(impl.buffer.begin() + std::ptrdiff_t(end),
                            impl.buffer.begin() + std::ptrdiff_t(impl.bufferEnd));
            frame.offset = impl.bufferStart + 4;
            frame.storage = std::move(impl.buffer);
            impl.buffer = std::move(rest);
            impl.bufferStart = 0;
            impl.bufferEnd = impl.buffer.size();
        } else {
            frame.storage.assign(p + 4, p + 4 + length);
            impl.bufferStart += 4 + length;
        }
        impl.unconsumed += charge;
        impl.spoke = true;
        noteFrame();
        releaseAdmitted(impl);
        if (impl.delegate) {
            struct Delivering {
                Delivering() { ++tDelivering; }
                ~Delivering() { --tDelivering; }
            } delivering;
            work = impl.delegate->channelReceivedFrame(*impl.self, std::move(frame), mayRunHere);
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
// false when there is no room now (the reader then waits until admitted bytes fall). A non-root uid takes at most its share of the budget (one frame always fits), so one account cannot
// hold it all; root's frames and a client's replies have a budget of their own.
bool admitLargeFrame(Channel::Impl& impl) {
    if (impl.admitted || impl.bufferEnd - impl.bufferStart < 4) return true;
    size_t length = frameLengthAt(impl);
    if (length <= kLargeFrame) return true;
    const auto& limits = connectionLimits();
    Account* account = impl.account.get();
    if (limited(account)) {
        if (!reserve(account->admitted, length, limits.bufferedBytesPerUid)) return false;
        if (!reserve(othersAdmitted, length, limits.bufferedBytes)) {
            account->admitted -= length;
            return false;
        }
    } else {
        size_t before = ownAdmitted.load();
        do {
            if (before + length > limits.bufferedBytes) return false;
        } while (!ownAdmitted.compare_exchange_weak(before, before + length));
    }
    admittedBytes += length;
    impl.admitted = length;
    ++impl.frameCount;
    return true;
}

// Under readLock: a large frame that was admitted must arrive whole within frameTimeout, or its channel
// is closed (as if its peer had gone): a slow sender does not keep its budget.
void watchLargeFrame(const std::shared_ptr<Channel>& channel, Channel::Impl& impl) {
    std::weak_ptr<Channel> weak = channel;
    Channel::Impl* const state = &impl;
    const uint64_t which = impl.frameCount;
    impl.frameTimer = loop().addTimer(connectionLimits().frameTimeout, [weak, state, which] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(state->readLock);
        if (state->reported || !state->admitted || state->frameCount != which) return;
        // Whole and waiting for room to be handled is not late.
        if (state->bufferEnd - state->bufferStart >= 4 + state->admitted) return;
        state->closing = true;
        finish(self, *state, true);
    });
}

// Admits the large frame in progress, or queues the channel to read again once other channels' large
// frames have gone through (false: stop reading for now). The second look after queueing catches a
// release that happened in between.
bool admitOrWait(const std::shared_ptr<Channel>& self, Channel::Impl& impl) {
    auto admitted = [&] {
        if (!admitLargeFrame(impl)) return false;
        if (impl.admitted && !impl.frameTimer) watchLargeFrame(self, impl);
        return true;
    };
    if (admitted()) return true;
    {
        std::lock_guard guard(waitingLock);
        waitingForRoom.push_back(self);
        waitingCount = waitingForRoom.size();
    }
    if (admitted()) return true;
    impl.waitingForRoom = true;
    return false;
}

// Under readLock, after deliverFrames left a frame waiting for room: the channel waits to be resumed by
// the next release. The second look after queueing catches a release that happened in between.
void waitForCharge(const std::shared_ptr<Channel>& self, Channel::Impl& impl) {
    {
        std::lock_guard guard(waitingLock);
        waitingForRoom.push_back(self);
        waitingCount = waitingForRoom.size();
    }
    if (impl.bufferEnd - impl.bufferStart < 5) return;
    const size_t charge = frameCharge(frameLengthAt(impl));
    const auto& limits = connectionLimits();
    const size_t mine = impl.unconsumed.load();
    bool room = mine == 0 || mine + charge <= kMaxUnconsumedBytes ||
                impl.buffer[impl.bufferStart + 4] != uint8_t(MessageKind::Call);
    if (room && limited(impl.account.get())) {
        const size_t uid = impl.account->held.load(), others = othersHeld.load();
        room =
            (uid == 0 || uid + charge <= limits.heldPerUid) && (others == 0 || others + charge <= limits.heldByOthers);
    }
    if (room) resumeWaiting();
}

// Room after the unread bytes for at least one more chunk, or for the rest of the frame in progress when
// its length is known and allowed (small, or admitted): a large frame is then read without regrowing
// and copying its buffer chunk by chunk. An admitted frame's buffer ends where the frame does (its last
// bytes never make it grow again), so that it can be handed over whole.
// `atLeast`: bytes a caller has read already and puts there.
void makeRoom(Channel::Impl& impl, size_t atLeast = 0) {
    size_t want = kReadChunk;
    size_t unread = impl.bufferEnd - impl.bufferStart;
    if (unread >= 4) {
        size_t length = frameLengthAt(impl);
        if (length <= kMaxFrameSize && (impl.admitted || length <= kLargeFrame) && 4 + length > unread)
            want = length > kLargeFrame ? 4 + length - unread : std::max(want, 4 + length - unread);
    }
    want = std::max(want, atLeast);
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
    Account* const account = impl.account.get();
    for (;;) {
        if (impl.broken) return finish(self, impl, true);
        std::function<void()> work;
        if (!deliverFrames(impl, mayRunHere && mayRunFor(account), work)) return finish(self, impl, true);
        if (impl.reported) return;
        if (work) {
            lock.unlock();
            loop().beforeBlocking();
            {
                // The handler runs off the lock: what it ends may run at once (or on its queue).
                auto* const whenUnlocked = std::exchange(tWhenUnlocked, nullptr);
                const bool counted = limited(account);
                if (counted) {
                    ++account->handlersHere;
                    ++othersHandlersHere;
                }
                work();
                if (counted) {
                    --account->handlersHere;
                    --othersHandlersHere;
                }
                tWhenUnlocked = whenUnlocked;
            }
            work = nullptr;
            lock.lock();
            if (impl.reported) return;
            if (impl.owned) {
                // A caller claimed the socket meanwhile: it reads only what arrives from now on, so the frames
                // already read go to their queues here (none runs on this thread).
                if (!deliverFrames(impl, false, work)) return finish(self, impl, true);
                if (impl.starved) waitForCharge(self, impl);
                return;
            }
            // What arrived meanwhile is reported once the socket is armed again.
            more = false;
            continue;
        }
        if (impl.closing) return finish(self, impl, false);
        if (impl.starved) return waitForCharge(self, impl);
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
        if (n == 0) {
            if (impl.hungUp) {
                std::lock_guard writing(impl.writeLock);
                impl.peerShut = true;
            }
            // A client that shut only its writing end still reads: the calls it sent are answered (their
            // handlers hold the channel), and it hears the end once the last of them lets the channel go.
            return finish(self, impl, true, !impl.hungUp && impl.account);
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!impl.spoke && !impl.awaitingTold && impl.delegate) {
                impl.awaitingTold = true;
                impl.delegate->channelAwaitsFirstFrame();
            }
            return;
        }
        return finish(self, impl, true);
    }
}

// The loop's view of a started channel; it keeps the channel alive until it has ended.
class ChannelSource final : public Source {
public:
    ChannelSource(std::shared_ptr<Channel> channel, Channel::Impl& impl) : channel_(std::move(channel)), impl_(impl) {}
    void ready(uint32_t events) override { deliver(loop().mayBlockHere(), true, events & EPOLLHUP); }
    // `mayRun`: a handler may run on this thread (not from a post, which would hold the posts behind it).
    // `fromSet`: the loop reported the socket (its armed entry fired), and the thread waits for events
    // again right after; `hungUp`: with a hang-up.
    void deliver(bool mayRun, bool fromSet = false, bool hungUp = false) {
        std::vector<UnlockedWork> whenUnlocked;
        {
            std::unique_lock lock(impl_.readLock);
            if (fromSet && impl_.armed) impl_.spent = true;
            if (hungUp) impl_.hungUp = true;
            impl_.armed = impl_.armedForInput = false;
            // A claiming caller reads the socket now; it arms it again when it lets it go.
            if (!impl_.reported && !impl_.owned && !impl_.inEvent) {
                impl_.inEvent = true;
                auto* const outer = std::exchange(tWhenUnlocked, &whenUnlocked);
                pump(channel_, impl_, lock, mayRun);
                tWhenUnlocked = outer;
                impl_.inEvent = false;
                if (fromSet && whenUnlocked.empty()) loop().returning();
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

void Channel::start(std::shared_ptr<Delegate> delegate, bool watchLater) {
    auto self = shared_from_this();
    auto& impl = *impl_;
    // Nobody reads before the delegate is set, so taking the read lock here cannot wait for a reader.
    std::lock_guard lock(impl.readLock);
    if (impl.reported || impl.registered) return;
    impl.delegate = std::move(delegate);
    impl.watchInput = !watchLater;
    if (impl.closing) {
        // The delegate hears of the end on an I/O thread, not under its caller's locks.
        loop().post([self] {
            std::lock_guard lock(self->impl_->readLock);
            finish(self, *self->impl_, false);
        });
        return;
    }
    auto source = std::make_shared<ChannelSource>(self, impl);
    impl.source = source;
    // A channel this thread reads at once enters the set when it is done with it (armed then).
    bool readHere = tStartedHere != nullptr;
    impl.sourceId = readHere || watchLater ? loop().enroll(source) : loop().add(fd_, source);
    impl.registered = true;
    impl.armed = impl.armedForInput = impl.inSet = !readHere && !watchLater;
    if (readHere) tStartedHere->push_back(std::move(source));
}

void Channel::watch() {
    auto& impl = *impl_;
    std::lock_guard lock(impl.readLock);
    if (!impl.inSet) rearmIfIdle(impl);
}

void Channel::expectInput() {
    auto& impl = *impl_;
    std::lock_guard lock(impl.readLock);
    if (impl.watchInput) return;
    impl.watchInput = true;
    if (impl.inSet) rearmIfIdle(impl);
}

void Channel::setOwner(uid_t uid) { impl_->account = accountFor(uid); }

bool Channel::send(const std::vector<uint8_t>& payload) { return sendFrame(payload, nullptr); }

bool Channel::send(std::vector<uint8_t>&& payload) { return sendFrame(payload, &payload); }

bool Channel::sendFrame(const std::vector<uint8_t>& payload, std::vector<uint8_t>* owned) {
    if (payload.empty() || payload.size() > kMaxFrameSize) return false;
    uint8_t header[4] = {uint8_t(payload.size() >> 24), uint8_t(payload.size() >> 16), uint8_t(payload.size() >> 8),
                         uint8_t(payload.size())};
    auto self = shared_from_this();
    auto& impl = *impl_;
    std::shared_ptr<Source> keep;
    std::unique_lock lock(impl.writeLock);
    if (impl.writeClosed || impl.shutDown) return false;
    noteFrame();
    const size_t total = 4 + payload.size();
    size_t sent = 0;
    if (impl.out.empty()) {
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
            ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                sent += size_t(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        if (sent == total) return true;
    } else if (impl.outBytes >= connectionLimits().outputPerConnection) {
        // The peer does not read what it was sent: it is let go like one that went away.
        dropOutputLocked(impl, keep);
        lock.unlock();
        close();
        return false;
    }
    // The rest waits for the peer to read; the I/O threads write it when the socket has room.
    const auto queue = [&](std::vector<uint8_t> bytes) {
        hold(impl.account.get(), bytes.size());
        impl.outBytes += bytes.size();
        impl.out.push_back(std::move(bytes));
    };
    if (owned) {
        // The frame itself waits (held whole, as it stays in memory whole): a large frame is not copied
        // again. Bytes of it were written only when nothing else waited, so it is the queue's front then.
        if (sent < 4) queue(std::vector<uint8_t>(header + sent, header + 4));
        const size_t written = sent > 4 ? sent - 4 : 0;
        queue(std::move(*owned));
        if (written > 0) impl.outOffset = written;
    } else {
        std::vector<uint8_t> rest;
        rest.reserve(total - sent);
        if (sent < 4) rest.insert(rest.end(), header + sent, header + 4);
        rest.insert(rest.end(), payload.begin() + std::ptrdiff_t(sent > 4 ? sent - 4 : 0), payload.end());
        queue(std::move(rest));
    }
    if (impl.writerFd < 0) {
        impl.writerFd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        if (impl.writerFd < 0) {
            dropOutputLocked(impl, keep);
            lock.unlock();
            close();
            return false;
        }
        impl.lastProgress = std::chrono::steady_clock::now();
        impl.writerId = loop().addWriter(impl.writerFd, std::make_shared<WriterSource>(self));
        watchOutput(self, impl, connectionLimits().writeTimeout);
    }
    return true;
}

void Channel::flushOutput() {
    auto self = shared_from_this();
    std::shared_ptr<Source> keep;
    std::lock_guard lock(impl_->writeLock);
    writeQueuedLocked(*impl_, keep);
}

void Channel::close(bool endHere) {
    if (impl_->closing.exchange(true)) return;
    impl_->closedLocally = true;
    if (endHere && tDelivering == 0) {  // else this thread may hold a read lock already
        auto& impl = *impl_;
        std::unique_lock lock(impl.readLock, std::try_to_lock);
        if (lock && !impl.inEvent && !impl.owned) {
            auto self = shared_from_this();  // the loop's source may hold the last other reference
            {
                std::lock_guard writeLock(impl.writeLock);
                if (impl.out.empty() && !impl.shutDown) {
                    // Nobody reads the socket now or can claim it any more, and no output waits: it is closed
                    // here rather than taken out of the loop's set and shut down (its close ends its entry in
                    // the set and the connection alike, two system calls less per connection).
                    if (impl.registered) loop().forget(impl.sourceId);
                    impl.registered = impl.armed = impl.armedForInput = impl.inSet = impl.spent = false;
                    impl.shutDown = true;
                    ::close(fd_);
                    fd_ = impl.fd = -1;
                }
            }
            // Out of the loop's set before the shutdown, so that its hang-up wakes no I/O thread.
            if (impl.registered) unregister(impl);
            {
                std::lock_guard writeLock(impl.writeLock);
                shutDownLocked(impl);
            }
            finish(self, impl, false);
            return;
        }
    }
    // Wakes a writer blocked in poll and a reader; the fd itself closes with the object.
    {
        std::lock_guard lock(impl_->writeLock);
        shutDownLocked(*impl_);
    }
    auto self = shared_from_this();
    loop().post([self] {
        std::lock_guard lock(self->impl_->readLock);
        finish(self, *self->impl_, false);
    });
}

void Channel::consumed(size_t charge) {
    if (charge == 0) return;
    size_t before = impl_->unconsumed.fetch_sub(charge);
    release(impl_->account.get(), charge);
    if (before - charge <= kMaxUnconsumedBytes / 2 && impl_->paused.exchange(false)) {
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
    if (impl.reported || impl.closing || impl.paused || impl.broken || impl.waitingForRoom || impl.starved ||
        !impl.registered || impl.owned)
        return false;
    impl.owned = true;
    if (impl.armed && impl.armedForInput) {
        // An event already on its way finds the socket owned and leaves it alone. Armed only for the
        // peer's end, the entry stays: the reply does not fire it.
        loop().disarm(fd_, impl.sourceId);
        impl.armed = impl.armedForInput = false;
    }
    return true;
}

void Channel::releaseReading() {
    auto& impl = *impl_;
    std::lock_guard lock(impl.readLock);
    impl.owned = false;
    rearmIfIdle(impl);
}

bool Channel::readOnCaller(bool wait) {
    auto& impl = *impl_;
    // Waits for the next bytes off the read lock (claimed: nobody else reads the socket), into a small buffer
    // of its own, since the read buffer is the lock's: a reply then costs the caller one recv, not a poll
    // and a recv. Whatever ends the channel shuts its socket down, which ends the wait.
    uint8_t first[4096];
    size_t waited = 0;
    if (wait && staysBlocking_) {
        ssize_t n;
        do {
            n = ::recv(fd_, first, sizeof first, 0);
        } while (n < 0 && errno == EINTR);
        if (n == 0) return false;  // the end: the I/O threads see it too once armed
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        waited = n > 0 ? size_t(n) : 0;
    }
    std::lock_guard lock(impl.readLock);
    if (impl.reported) return false;
    // What was read goes to the buffer whatever else holds: a frame waiting for room (set meanwhile by an
    // I/O thread handing on what it had read) keeps the bytes behind it.
    bool mayHoldMore = true;
    if (waited) {
        makeRoom(impl, waited);
        std::memcpy(impl.buffer.data() + impl.bufferEnd, first, waited);
        impl.bufferEnd += waited;
        mayHoldMore = waited == sizeof first;
    }
    if (impl.closing || impl.paused || impl.broken || impl.waitingForRoom || impl.starved || !impl.delegate)
        return false;
    for (;;) {
        if (waited) {
            waited = 0;
        } else if (!mayHoldMore) {
            return true;
        } else {
            makeRoom(impl);
            size_t room = impl.buffer.size() - impl.bufferEnd;
            ssize_t n = ::recv(fd_, impl.buffer.data() + impl.bufferEnd, room, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n <= 0) return false;  // end of stream or failure: an I/O thread sees it too once armed and ends it
            impl.bufferEnd += size_t(n);
            mayHoldMore = size_t(n) == room;
        }
        std::function<void()> none;
        if (!deliverFrames(impl, false, none)) {
            // An I/O thread ends the channel once the caller lets it go; the shutdown makes it readable.
            impl.broken = true;
            ::shutdown(fd_, SHUT_RDWR);
            return false;
        }
        // A frame without room is left to the I/O threads, which resume it once room is given back.
        if (impl.starved) {
            waitForCharge(shared_from_this(), impl);
            return false;
        }
        // A large frame is left to the I/O threads, which admit it or wait for room.
        if (impl.bufferEnd - impl.bufferStart >= 4 && !impl.admitted && frameLengthAt(impl) > kLargeFrame) return false;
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
    // The listener's answer must be read now, whoever was to read it.
    if (!impl_->inSet || !impl_->watchInput) {
        impl_->watchInput = true;
        rearmIfIdle(*impl_);
    }
}

namespace {

void resumeWaiting() {
    std::vector<std::weak_ptr<Channel>> waiting;
    {
        std::lock_guard guard(waitingLock);
        waiting.swap(waitingForRoom);
        waitingCount = 0;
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
    std::shared_ptr<Source> source;
    {
        std::lock_guard lock(impl.readLock);
        if (impl.reported) return;
        if (impl.waitingForRoom) {
            impl.waitingForRoom = false;
            // The rest of the admitted frame is still in the socket: arming reports it.
            if (!admitOrWait(self, impl)) return;
        }
        if (impl.starved) {
            // The waiting frame is in the buffer already, where arming would not report it: deliver it here.
            impl.starved = false;
            source = impl.source.lock();
        }
        if (!source) return rearmIfIdle(impl);
    }
    static_cast<ChannelSource&>(*source).deliver(false);
}

// ---- Acceptor ----

struct Acceptor::Impl : Source, std::enable_shared_from_this<Acceptor::Impl> {
    explicit Impl(int fd) : fd(fd) {}
    int fd;
    uint64_t sourceId = 0;
    std::function<std::function<void()>(UniqueFd)> onAccept;  // under gAcceptTimerLock
    std::atomic<bool> closed{false};

    void ready(uint32_t) override {
        std::vector<std::function<void()>> work;
        {
            std::lock_guard serial(gAcceptTimerLock);
            if (closed) return;
            for (;;) {
                int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                // One connection per report: a second accept4 mostly found the backlog empty, a system call for
                // nothing per connection. Others waiting are reported again once the socket is armed, to
                // another I/O thread if one waits, which takes them while this one reads the first.
                if (client >= 0) {
                    if (auto then = onAccept(UniqueFd(client))) work.push_back(std::move(then));
                    break;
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
            // Read here, not reported by the loop (these sockets are not in its set yet).
            for (auto& source : started) static_cast<ChannelSource&>(*source).deliver(loop().mayBlockHere());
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
