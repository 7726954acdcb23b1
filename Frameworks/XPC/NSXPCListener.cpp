/*
 * Listens on a Unix socket, admits or refuses each peer, and offers admitted connections to a
 * delegate. resume() publishes or takes over the socket and starts an acceptor; its callback
 * counts the peer against the limits on the I/O thread, then has accepted() run on the listener's
 * serial queue to check credentials and ask the delegate. Every admitted connection stays counted
 * until connectionEnded() or its end handler gives the count back. For an XPC service those
 * counts, together with open transactions, decide when the idle timer may end the blocking
 * resume(). The delegate must be set before resume(), since a peer arriving without one is turned
 * away.
 */
#include "Frameworks/XPC/NSXPCListener.h"

#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "Frameworks/Environment/Overrides.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/XPCConnectionImpl.h"

namespace ns {

// State shared by the caller's threads, the listener queue and the I/O callbacks. What changes
// after construction is guarded by `lock`, except the atomic pendingAccepts, which the acceptor
// raises without it.
struct NSXPCListener::Impl {
    enum class Kind { Named, Anonymous, Service };
    Kind kind = Kind::Anonymous;
    std::string name;
    dispatch::QueuePtr queue = dispatch::Queue::createSerial("com.brellix.xpc.listener");
    // Set by the factory functions right after construction. Callbacks copy it instead of a strong
    // pointer, because the listener owns the acceptor and timer that hold them and would otherwise
    // keep itself alive.
    std::weak_ptr<NSXPCListener> self;

    mutable std::mutex lock;
    std::weak_ptr<NSXPCListenerDelegate> delegate;
    bool resumed = false;
    bool invalidated = false;
    std::string socketPath;
    std::shared_ptr<xpc::Acceptor> acceptor;

    // XPC service: the bundle whose programs may connect, and the idle exit.
    std::string bundlePath;
    // A plain number for retireServiceSocket(); the descriptor itself is owned by the acceptor.
    int listeningFd = -1;
    size_t activeConnections = 0;
    size_t transactions = 0;                // held by the service itself: busy without connections
    std::atomic<size_t> pendingAccepts{0};  // accepted by the I/O thread, not yet handled
    std::shared_ptr<xpc::IoTimer> idleTimer;

    // Limits on what other processes hold (see xpc::ConnectionLimits), counted from accept to end.
    std::map<uid_t, size_t> connectionsPerUid;
    std::chrono::steady_clock::time_point lastRefusalLog{};
    size_t refusalsNotLogged = 0;
    bool admit(uid_t uid);                     // under lock
    void refused(uid_t uid, const char* why);  // under lock
    std::chrono::milliseconds idleDelay{60000};
    // Set under the lock by the idle timer or by invalidate(); it is what a service's resume()
    // waits for.
    bool finished = false;
    std::condition_variable finishedChanged;

    void accepted(xpc::UniqueFd fd, const ucred& cred);
    void connectionEnded(uid_t uid);
    void armIdleTimerLocked();
};

namespace {

// Returns 32 hex digits from 16 random bytes; the byte 0x3a becomes "3a".
std::string randomName() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
        // A call may be interrupted or return fewer bytes than asked, so only a positive count
        // advances and the loop asks for the rest.
        if (n > 0) got += size_t(n);
    }
    static const char* digits = "0123456789abcdef";
    std::string name;
    for (unsigned char b : bytes) {
        name += digits[b >> 4];
        name += digits[b & 15];
    }
    return name;
}

// Every listener alive, for the program's end (weak: the registry keeps none alive).
std::mutex gLiveListenersMutex;
// Allocated and never freed: the service listener is a function static destroyed at program exit,
// and its destructor still erases itself here.
auto* gLiveListeners = new std::map<const NSXPCListener*, std::weak_ptr<NSXPCListener>>;

// Registers the listener but leaves `self` empty; each factory must set it before resume(), whose
// callbacks would otherwise find no listener.
std::shared_ptr<NSXPCListener> makeListener(NSXPCListener::Impl::Kind kind, std::string name) {
    auto impl = std::make_unique<NSXPCListener::Impl>();
    impl->kind = kind;
    impl->name = std::move(name);
    auto listener = std::make_shared<NSXPCListener>(std::move(impl));
    std::lock_guard lock(gLiveListenersMutex);
    gLiveListeners->emplace(listener.get(), listener);
    return listener;
}

ErrorPtr listenerError(const std::string& text) {
    return Error::make(NSCocoaErrorDomain, NSXPCConnectionInvalid,
                       Dictionary{{std::string(NSDebugDescriptionErrorKey), Value(text)}});
}

}  // namespace

NSXPCListener::NSXPCListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NSXPCListener::~NSXPCListener() {
    {
        std::lock_guard lock(gLiveListenersMutex);
        gLiveListeners->erase(this);
    }
    invalidate();
}

void xpc::invalidateLiveListeners() {
    // Declared outside the locked block on purpose. Dropping what may be the last reference runs
    // the destructor, which takes the registry mutex again and would deadlock if that happened
    // inside the block.
    std::vector<std::shared_ptr<NSXPCListener>> live;
    {
        std::lock_guard lock(gLiveListenersMutex);
        for (auto& [raw, weak] : *gLiveListeners)
            if (auto listener = weak.lock()) live.push_back(std::move(listener));
    }
    for (auto& listener : live) listener->invalidate();
}

std::shared_ptr<NSXPCListener> NSXPCListener::listenerWithMachServiceName(std::string name) {
    auto listener = makeListener(Impl::Kind::Named, std::move(name));
    listener->impl_->self = listener;
    return listener;
}

std::shared_ptr<NSXPCListener> NSXPCListener::anonymousListener() {
    auto listener = makeListener(Impl::Kind::Anonymous, {});
    listener->impl_->self = listener;
    return listener;
}

std::shared_ptr<NSXPCListener> NSXPCListener::serviceListener() {
    static std::shared_ptr<NSXPCListener> listener = [] {
        auto l = makeListener(Impl::Kind::Service, {});
        l->impl_->self = l;
        return l;
    }();
    return listener;
}

// Blocks while the service runs and gives the program's exit status: 0 after an idle exit or an
// invalidation, 1 when resume() fails.
int runXPCService(std::shared_ptr<NSXPCListenerDelegate> delegate) {
    // The listener holds its delegate weakly; this holds it while serving and lets it go on return, not
    // when the caller's full expression ends (which may be after the program's end).
    const std::shared_ptr<NSXPCListenerDelegate> held = std::move(delegate);
    auto listener = NSXPCListener::serviceListener();
    listener->setDelegate(held);
    return listener->resume() ? 0 : 1;
}

void NSXPCListener::setDelegate(std::weak_ptr<NSXPCListenerDelegate> delegate) {
    std::lock_guard lock(impl_->lock);
    impl_->delegate = std::move(delegate);
}

const std::string& NSXPCListener::serviceName() const { return impl_->name; }

// Null until resume() has set a socket path, so an anonymous listener must be resumed before its
// endpoint is sent to anyone.
std::shared_ptr<const NSXPCListenerEndpoint> NSXPCListener::endpoint() const {
    std::lock_guard lock(impl_->lock);
    if (impl_->socketPath.empty()) return nullptr;
    return std::make_shared<NSXPCListenerEndpoint>(impl_->socketPath);
}

bool NSXPCListener::resume(ErrorPtr* error) {
    std::unique_lock lock(impl_->lock);
    if (impl_->invalidated) {
        setError(error, listenerError("the listener was invalidated"));
        return false;
    }
    if (xpc::ioStopped()) {
        setError(error, listenerError("the program is ending"));
        return false;
    }
    // A repeated call succeeds at once, and for a service it does not wait for the end as the
    // first call does.
    if (impl_->resumed) return true;
    std::string failure;
    xpc::UniqueFd fd;
    switch (impl_->kind) {
        case Impl::Kind::Named: {
            if (!xpc::isValidServiceName(impl_->name)) {
                failure = "invalid service name \"" + impl_->name + "\"";
                break;
            }
            // Root publishes in the system domain with mode 0666, so other users can connect;
            // anyone else publishes in their own domain with mode 0600.
            bool system = ::geteuid() == 0;
            if (system ? !xpc::prepareSystemDomain(true, failure) : !xpc::prepareUserDomain(::geteuid(), failure))
                break;
            std::string path =
                (system ? xpc::systemDomainFolder() : xpc::userDomainFolder(::geteuid())) + "/" + impl_->name;
            fd = xpc::publishSocket(path, system ? 0666 : 0600, failure);
            if (fd) impl_->socketPath = path;
            break;
        }
        case Impl::Kind::Anonymous: {
            std::string folder;
            if (!xpc::prepareAnonymousFolder(folder, failure)) break;
            std::string path = folder + "/" + randomName();
            fd = xpc::publishSocket(path, 0666, failure);
            if (fd) {
                impl_->socketPath = path;
                ::unlink((path + ".lock").c_str());  // nobody else can know the name
            }
            break;
        }
        case Impl::Kind::Service: {
            xpc::ServiceLaunchInfo info;
            if (!xpc::takeServiceLaunchInfo(info, failure)) break;
            impl_->socketPath = info.socketPath;
            impl_->bundlePath = info.bundlePath;
            fd = std::move(info.listeningFd);
            impl_->listeningFd = fd.get();
            if (const char* idle = bxenv::get("BX_XPC_SERVICE_IDLE_EXIT")) {
                // Text that is not a number reads as 0 and, like a negative value, leaves the 60
                // second default; "5" gives 5000 ms.
                long seconds = std::atol(idle);
                if (seconds > 0) impl_->idleDelay = std::chrono::milliseconds(seconds * 1000);
            }
            break;
        }
    }
    // Each failing case leaves fd empty and its reason in `failure`. `resumed` is still false
    // here, so a later call tries again.
    if (!fd) {
        setError(error, listenerError(failure));
        return false;
    }
    impl_->resumed = true;
    std::weak_ptr<NSXPCListener> weak = impl_->self;
    impl_->acceptor = xpc::Acceptor::make(std::move(fd), [weak](xpc::UniqueFd client) -> std::function<void()> {
        auto listener = weak.lock();
        if (!listener) return nullptr;
        // Limits are applied here, before any work is spent on the peer: a refused socket just closes.
        ucred cred{};
        socklen_t length = sizeof(cred);
        if (::getsockopt(client.get(), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return nullptr;
        {
            std::lock_guard guard(listener->impl_->lock);
            if (!listener->impl_->admit(cred.uid)) return nullptr;
        }
        auto shared = std::make_shared<xpc::UniqueFd>(std::move(client));
        // Raised before the block is queued, so an idle timer firing in between sees the
        // connection coming and does not end the service.
        ++listener->impl_->pendingAccepts;
        auto queue = listener->impl_->queue;
        dispatch::Block accept = [listener, shared, cred] { listener->impl_->accepted(std::move(*shared), cred); };
        // As with calls: an idle listener queue is taken now and the I/O thread runs the delegate itself,
        // starting another I/O thread first when none waits.
        if (xpc::mayGrowHere() && queue->tryTake())
            return [queue, accept = std::move(accept)] { queue->runTaken(accept); };
        // Otherwise the delegate runs later on the listener's queue, and the null result leaves
        // the I/O thread nothing to run.
        queue->async(std::move(accept));
        return nullptr;
    });
    if (impl_->kind != Impl::Kind::Service) return true;

    // An XPC service runs until it has been idle for a while, then gives its name back and returns.
    impl_->armIdleTimerLocked();
    // The wait releases the lock, which the accept callback, accepted() and the idle timer all
    // need.
    impl_->finishedChanged.wait(lock, [&] { return impl_->finished; });
    return true;
}

// Safe to repeat: only the first call acts, and the destructor relies on that after an explicit
// invalidation.
void NSXPCListener::invalidate() {
    std::shared_ptr<xpc::Acceptor> acceptor;
    std::string path;
    {
        std::lock_guard lock(impl_->lock);
        if (impl_->invalidated) return;
        impl_->invalidated = true;
        // Moved out so that close() and unlink() run without the lock, which the accept callback
        // also takes.
        acceptor = std::move(impl_->acceptor);
        // A service got its path from its launch information rather than publishing it, so its
        // socket file is left in place.
        if (impl_->kind != Impl::Kind::Service) path = impl_->socketPath;
        impl_->idleTimer.reset();
        // A service's resume() returns: its program goes on to its end.
        impl_->finished = true;
        impl_->finishedChanged.notify_all();
    }
    if (acceptor) {
        acceptor->close();
        if (!path.empty()) ::unlink(path.c_str());
    }
}

namespace {
// Shared by all listeners of the process, each with its own lock, hence atomic.
std::atomic<size_t> acceptedInProcess{0};
}  // namespace

// Checks the limits and, on success, takes one place for the uid and one in the process; each true
// result must be matched by one release. Root skips the checks but is still counted. With a
// perPeerUid of 2, a user's third simultaneous connection is refused.
bool NSXPCListener::Impl::admit(uid_t uid) {
    const auto& limits = xpc::connectionLimits();
    if (uid != 0) {
        if (connectionsPerUid[uid] >= limits.perPeerUid) {
            refused(uid, "its user holds too many connections");
            return false;
        }
        if (acceptedInProcess.load() >= limits.total) {
            refused(uid, "the process holds too many connections");
            return false;
        }
        if (xpc::bufferedBytesOf(uid) >= limits.bufferedBytesPerUid) {
            refused(uid, "too many bytes are being received from its user");
            return false;
        }
    }
    ++connectionsPerUid[uid];
    ++acceptedInProcess;
    return true;
}

void NSXPCListener::Impl::refused(uid_t uid, const char* why) {
    // One line per listener and ten seconds at most: a flood of refusals does not flood the log.
    auto now = std::chrono::steady_clock::now();
    // The default time point means nothing was logged yet, so the first refusal is written at
    // once. With refusals at 0, 3, 7 and 12 seconds, the first and last are logged, and the last
    // adds "2 more refused".
    if (lastRefusalLog != std::chrono::steady_clock::time_point{} && now - lastRefusalLog < std::chrono::seconds(10)) {
        ++refusalsNotLogged;
        return;
    }
    std::string text = "XPC listener " + (name.empty() ? socketPath : name) + " refused a connection of uid " +
                       std::to_string(uid) + ": " + why;
    if (refusalsNotLogged) text += " (" + std::to_string(refusalsNotLogged) + " more refused since the last line)";
    refusalsNotLogged = 0;
    lastRefusalLog = now;
    static const oslog::Log log = oslog::create("com.brellix.xpc", "listener");
    oslog::write(log, oslog::Type::Error, text);
}

// Runs on the listener queue for a peer that admit() has already counted, so every way out has to
// give that count back.
void NSXPCListener::Impl::accepted(xpc::UniqueFd fd, const ucred& cred) {
    const uid_t uid = cred.uid;
    auto listener = self.lock();
    if (!listener) {
        --acceptedInProcess;
        return;
    }
    {
        std::lock_guard guard(lock);
        // Both counts change under one lock, so the idle timer, which checks them under it, cannot
        // find the connection missing from both.
        --pendingAccepts;
        ++activeConnections;
        idleTimer.reset();
    }
    xpc::PeerCredentials peer;
    // What SO_PEERCRED said at accept (the kernel's record of the connect), then pinned: gone, or not
    // pinned, is refused.
    bool allowed = xpc::readPeerCredentials(fd.get(), true, peer, &cred);
    if (allowed && kind == Kind::Service) {
        // Only programs of this bundle running as this user reach an XPC service.
        const std::string prefix = bundlePath + "/";
        // The trailing slash keeps out siblings sharing the name's beginning: "/a/Foo.xpc/"
        // matches "/a/Foo.xpc/bin/x" but not "/a/Foo.xpc2/bin/x".
        allowed = peer.uid == ::geteuid() && peer.executablePath.compare(0, prefix.size(), prefix) == 0;
    }
    std::shared_ptr<NSXPCListenerDelegate> strongDelegate;
    {
        std::lock_guard guard(lock);
        if (invalidated) allowed = false;
        // Held strongly for the call below, which is made without the lock so that the delegate
        // may itself call setDelegate() or beginTransaction().
        strongDelegate = delegate.lock();
    }
    if (!allowed) return connectionEnded(uid);
    auto channel = xpc::Channel::make(std::move(fd), true);
    // What this peer makes the process hold is charged to its user.
    channel->setOwner(uid);
    // A peer that never sends a whole message does not hold its connection; one that has spoken keeps it.
    channel->closeIfSilentFor(xpc::connectionLimits().silentTimeout);
    auto connection = NSXPCConnection::Impl::makeAccepted(channel, std::move(peer));
    {
        std::weak_ptr<NSXPCListener> weak = listener;
        std::lock_guard guard(connection->impl().lock);
        // Installed before the delegate sees the connection, so that an early end is counted too.
        // When the listener is gone its per-user map went with it, and only the process-wide count
        // remains to be lowered.
        connection->impl().onEnd = [weak, uid] {
            if (auto l = weak.lock())
                l->impl_->connectionEnded(uid);
            else
                --acceptedInProcess;
        };
    }
    // A missing delegate, a false answer and a std::exception are all treated as a refusal, and
    // the connection is invalidated.
    bool accept = false;
    try {
        accept = strongDelegate && strongDelegate->shouldAcceptNewConnection(*listener, connection);
    } catch (const std::exception&) {
        accept = false;
    }
    if (!accept) connection->invalidate();
}

// Takes the lock itself, so callers must not hold it. A user's entry is erased when its count
// reaches zero, and the last connection to end restarts the idle delay unless a transaction is
// open.
void NSXPCListener::Impl::connectionEnded(uid_t uid) {
    std::lock_guard guard(lock);
    --acceptedInProcess;
    if (auto it = connectionsPerUid.find(uid); it != connectionsPerUid.end() && --it->second == 0)
        connectionsPerUid.erase(it);
    if (activeConnections > 0) --activeConnections;
    if (activeConnections == 0 && transactions == 0) armIdleTimerLocked();
}

// Keeps a service from exiting while it works without connections; the idle delay starts over once
// the returned object is destroyed. That object refers to the listener weakly and may outlive it.
std::unique_ptr<NSXPCListener::Transaction> NSXPCListener::beginTransaction() {
    {
        std::lock_guard guard(impl_->lock);
        ++impl_->transactions;
        impl_->idleTimer.reset();
    }
    return std::make_unique<Transaction>(weak_from_this());
}

NSXPCListener::Transaction::Transaction(std::weak_ptr<NSXPCListener> listener) : listener_(std::move(listener)) {}

NSXPCListener::Transaction::~Transaction() {
    // Declared before the guard so that it is released after the unlock: if this is the last
    // reference, the listener's destructor takes the same lock.
    auto listener = listener_.lock();
    if (!listener) return;
    auto& impl = *listener->impl_;
    std::lock_guard guard(impl.lock);
    if (impl.transactions > 0) --impl.transactions;
    if (impl.transactions == 0 && impl.activeConnections == 0) impl.armIdleTimerLocked();
}

// The caller holds the lock. The counts are not checked here but when the timer fires, so resume()
// can arm it even with a transaction already open.
void NSXPCListener::Impl::armIdleTimerLocked() {
    if (kind != Kind::Service || finished || invalidated) return;
    std::weak_ptr<NSXPCListener> weak = self;
    // Timers and acceptors fire one at a time: every connection accepted is counted by then.
    idleTimer = xpc::IoTimer::after(idleDelay, [weak] {
        auto listener = weak.lock();
        if (!listener) return;
        auto& impl = *listener->impl_;
        std::lock_guard guard(impl.lock);
        // Returning without a new timer is enough when something is still busy: the end of the
        // last connection or transaction arms the next one.
        if (impl.activeConnections > 0 || impl.transactions > 0 || impl.pendingAccepts > 0 || impl.finished) return;
        // If the socket cannot be retired the service keeps running and tries again after another
        // full idle delay.
        if (!xpc::retireServiceSocket(impl.socketPath, impl.listeningFd)) {
            impl.armIdleTimerLocked();
            return;
        }
        impl.finished = true;
        impl.finishedChanged.notify_all();
    });
}

}  // namespace ns
