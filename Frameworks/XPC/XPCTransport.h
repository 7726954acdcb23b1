// Private to fw_xpc: sockets, framing and peer identity under the XPC object layer.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ns::xpc {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Who is at the other end of a socket, as the kernel saw it when the connection was made.
struct PeerCredentials {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::shared_ptr<UniqueFd> pidfd;  // pins the process (not reused while held)
    std::string executablePath;       // empty when it could not be read
};

// SO_PEERCRED (unless `known` holds what it said already), plus (with `pin`) a pidfd of the peer and its
// executable path. Returns false when the peer is already gone or, with `pin`, when it could not be pinned
// to the process it connected from.
bool readPeerCredentials(int socketFd, bool pin, PeerCredentials& out, const ucred* known = nullptr);

// One frame: a 4-byte big-endian length, then that many bytes of payload.
inline constexpr size_t kMaxFrameSize = 64u * 1024 * 1024;
// Received frames not yet handled, charged at their decoded size (see frameCharge), beyond this pause
// reading the socket (bounded memory per peer).
inline constexpr size_t kMaxUnconsumedBytes = 32u * 1024 * 1024;

// What one process lets other processes hold of it through its listeners. Tests may tune it.
struct ConnectionLimits {
    size_t perPeerUid = 64;  // accepted connections of one non-root uid, per listener
    size_t total = 256;      // accepted connections of the process, all listeners (root's never refused)
    size_t bufferedBytes = 256u * 1024 * 1024;       // large frames being received, all non-root channels
    size_t bufferedBytesPerUid = 16u * 1024 * 1024;  // of which one non-root uid (one frame always fits)
    std::chrono::milliseconds silentTimeout{10000};  // an accepted peer's time to send a whole message
    std::chrono::milliseconds frameTimeout{30000};   // a large frame's time from its length to its end
    // Memory a peer holds in the process: its frames not yet handled (charged at their decoded size) and
    // the replies queued for it. Over its uid's or all non-root uids' share, its channels stop reading.
    // A uid or the non-root uids that hold nothing may always take one frame.
    size_t heldPerUid = 32u * 1024 * 1024;
    size_t heldByOthers = 96u * 1024 * 1024;  // all non-root uids together
    // Output queued for one peer beyond one frame; past it (or without progress for writeTimeout) the
    // peer is not reading and its channel is closed.
    size_t outputPerConnection = 16u * 1024 * 1024;
    std::chrono::milliseconds writeTimeout{10000};
    // Frames received and sent, none for this long: the allocator gives back the memory it keeps (malloc_trim).
    std::chrono::milliseconds quietBeforeTrim{5000};
};
ConnectionLimits& connectionLimits();
// How often the allocator was told to give back its memory after the process's frames stopped (tests).
size_t memoryTrims();
// Bytes admitted for large frames that are still arriving, in every channel of the process.
size_t bufferedBytes();
// Of which the channels of `uid`.
size_t bufferedBytesOf(uid_t uid);
// What the peers of `uid` hold in the process now (frames not yet handled, queued output); every non-root
// uid's together for uid -1.
size_t heldBytesOf(uid_t uid);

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

// A received frame's payload: `size()` bytes of `storage` from `offset`. A large frame comes in the buffer
// it was read into (behind its length), a small one in a buffer of its own.
struct ReceivedFrame {
    ReadBuffer storage;
    size_t offset = 0;
    size_t length = 0;
    const uint8_t* data() const { return storage.data() + offset; }
    size_t size() const { return length; }
};

// A connected stream socket read by the process's I/O threads (one at a time) and written by any thread.
class Channel : public std::enable_shared_from_this<Channel> {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // Both run on an I/O thread (or a caller reading its own reply) under the channel's read lock; keep
        // them short. With `mayRunHere` the delegate may return work instead of handing it to a queue: the
        // I/O thread runs it at once, off the read lock, and reads the socket again afterwards.
        // The frame comes charged at frameCharge(frame.size()), which the delegate gives back to `from`
        // (consumed) once it is done with it, in parts if it likes.
        virtual std::function<void()> channelReceivedFrame(Channel& from, ReceivedFrame frame, bool mayRunHere) = 0;
        // Once, after the last frame. `byPeer`: the peer closed or the socket failed (not close()).
        virtual void channelClosed(bool byPeer) = 0;
        // At most once, under the read lock: an I/O thread found nothing of the peer's first frame yet and
        // waits for it.
        virtual void channelAwaitsFirstFrame() {}
    };

    // `nonBlocking`: the socket was made so (accept4 with SOCK_NONBLOCK). With `staysBlocking` a blocking
    // socket is left so: every read and write of the channel's own is non-blocking all the same
    // (MSG_DONTWAIT), and a synchronous caller may wait for its reply in recv itself (readOnCaller).
    static std::shared_ptr<Channel> make(UniqueFd fd, bool nonBlocking = false, bool staysBlocking = false);
    ~Channel();

    // Starts reading; the channel holds the delegate until it has reported channelClosed. With `watchLater`
    // the I/O threads watch the socket only from watch() or the first releaseReading() on: a client whose
    // first message is a synchronous call reads the listener's first frame itself, and no I/O thread wakes
    // for it. Such a channel's input is then read by its synchronous callers, the I/O threads waiting only
    // for the peer's end (reading what is left then), until expectInput().
    void start(std::shared_ptr<Delegate> delegate, bool watchLater = false);
    // Lets the I/O threads watch the socket (a channel started with `watchLater`); no-op otherwise.
    void watch();
    // From now on the I/O threads read whatever comes (a reply nobody waits for in readOnCaller, a call of
    // the peer's); for good.
    void expectInput();
    // The uid at the other end (accepted channels, before start): what it holds is charged to that uid.
    void setOwner(uid_t uid);
    // Sends one frame without ever blocking: what the socket does not take now waits in the channel's
    // output queue, which the I/O threads write as the peer reads. False when the channel is closed or
    // broken, or when the peer does not read (its queue is full: the channel is then closed).
    bool send(const std::vector<uint8_t>& payload);
    // The same, the frame's bytes that wait kept as they are instead of copied.
    bool send(std::vector<uint8_t>&& payload);
    // Closes both directions; the delegate then hears channelClosed(false). Idempotent, any thread.
    // With `endHere`, a channel nobody reads now ends on this thread and the delegate hears it here:
    // only for a caller that holds no lock the delegate takes. Its socket is then closed at once when no
    // output waits (nobody can claim or poll it any more).
    void close(bool endHere = false);
    // The delegate gives back `charge` of what its received frames were charged (see channelReceivedFrame).
    void consumed(size_t charge);
    // For a thread that waits for a reply: takes the socket out of the I/O threads' set, so that its reply
    // wakes only this thread. False when the channel cannot be read now (not started, ended, paused, or
    // another thread reads it). Every true is followed by releaseReading().
    bool claimReading();
    void releaseReading();
    // The claiming thread, when the socket is readable: reads what it holds now and hands complete frames to
    // the delegate on this thread (in order, under the read lock). False when the channel has ended, failed
    // or holds a large frame: release it then and let the I/O threads go on. With `wait` (only where
    // waitsInRecv()) it first waits in recv for the next bytes, off the read lock: whatever ends the channel
    // shuts its socket, which ends that wait.
    bool readOnCaller(bool wait = false);
    // The socket was left blocking (see make): a claiming caller may read with `wait`.
    bool waitsInRecv() const { return staysBlocking_; }
    // Closes the channel (as if the peer had gone) unless a whole frame arrived within `delay`.
    void closeIfSilentFor(std::chrono::milliseconds delay);
    // The socket, open for the channel object's life (an ended channel is shut down, not closed) unless
    // close(true) ended it with nobody reading: poll it for input while reading is claimed.
    int pollFd() const { return fd_; }
    int fd() const { return fd_; }

    // Reads again after waiting for room for a large frame or for a frame's charge.
    void resumeAfterWaiting();
    // Writes queued output (an I/O thread, when the socket has room).
    void flushOutput();

    struct Impl;

private:
    Channel() = default;
    // `owned`: the payload itself, which may be moved into the output queue.
    bool sendFrame(const std::vector<uint8_t>& payload, std::vector<uint8_t>* owned);
    std::unique_ptr<Impl> impl_;
    int fd_ = -1;
    bool staysBlocking_ = false;
};

// On an I/O thread handling a channel's input under its read lock (where neither a user's handler nor an
// object's destructor may run): `work` runs on this thread once the lock is let go. False elsewhere.
// `mayBlock` (a handler of the user's, chosen while mayBlockHere()): another thread is made to wait for
// events before it runs.
bool canRunWhenUnlocked();
void runWhenUnlocked(std::function<void()> work, bool mayBlock);

// A listening socket whose new connections are handed, one by one, to a callback on an I/O thread. The
// callbacks of every acceptor and timer of the process run one at a time. A callback may return work to
// run on that thread once it is done (see mayBlockHere).
class Acceptor {
public:
    // The accepted sockets are non-blocking.
    static std::shared_ptr<Acceptor> make(UniqueFd listeningFd,
                                          std::function<std::function<void()>(UniqueFd)> onAccept);
    ~Acceptor();
    void close();
    int fd() const;

    struct Impl;

private:
    Acceptor() = default;
    std::shared_ptr<Impl> impl_;
};

// A one-shot timer on the I/O thread; destroying or cancelling it before it fires stops it.
class IoTimer {
public:
    static std::shared_ptr<IoTimer> after(std::chrono::milliseconds delay, std::function<void()> fire);
    ~IoTimer();
    void cancel();

    struct Impl;

private:
    IoTimer() = default;
    std::shared_ptr<Impl> impl_;
};

// True on an I/O thread that may run a handler (a call, a new connection) itself: before it does, another
// I/O thread is made to wait for events, so that a slow handler stalls no other socket.
bool mayBlockHere();
// Like mayBlockHere, but also true when no other thread waits, as long as the pool may grow: another is
// started before the handler runs (new connections: their delegate).
bool mayGrowHere();

// The program's end: runs what was handed to the I/O threads before this call, then stops them and joins
// them. Afterwards ioStopped() is true and nothing handed to them runs any more.
void stopIoThread();
bool ioStopped();
// How many I/O threads run now (tests).
size_t ioThreadCount();

// ---- Domains and sockets ----

// Letters, digits, '.', '-' and '_': a name that is one path component.
bool isValidServiceName(const std::string& name);

// The folder under which every socket of the stand-in lives ($BX_XPC_ROOT, else /var/run/xpc).
std::string domainRoot();
std::string systemDomainFolder();
std::string userDomainFolder(uid_t uid);

// Creates (or checks) the folders of a domain; false with a message when a folder is missing and
// cannot be made, or is owned or writable by someone it must not be.
bool prepareSystemDomain(bool forPublishing, std::string& error);
// Root reclaims a user's folder that another user made first; others only check theirs.
bool prepareUserDomain(uid_t uid, std::string& error);
// A client's checks before it connects: the user's folder is a 0700 folder of that user, and the socket
// a socket of `owner` or root (so another user's squatting folder or socket is never talked to).
bool checkUserDomain(uid_t uid, std::string& error);
bool checkSocketOwner(const std::string& path, uid_t owner, std::string& error);
// The folder of anonymous listeners: not listable, so their random names are capabilities.
bool prepareAnonymousFolder(std::string& folder, std::string& error);
// True when `path` names a socket the stand-in could have made (an endpoint received from a peer).
bool isDomainSocketPath(const std::string& path);

// A connect that waits while the listener's backlog is full; an invalid fd and errno-style `error` on
// failure. With `nonBlocking` the socket is left non-blocking.
UniqueFd connectSocket(const std::string& path, int& error, bool nonBlocking = false);
// Binds and listens at `path` under its lock file, replacing a stale socket but never a live one. The
// socket appears under its name only once it listens, so whoever watches the folder can connect at once.
UniqueFd publishSocket(const std::string& path, unsigned mode, std::string& error);

// A name of the system domain that a running job declares (MachServiceDeclarations.h).
bool isDeclaredServiceRunning(const std::string& name);
// Waits until that name accepts a connection, its job's process ends or publicationWait passes: the
// connected non-blocking socket, or none and the reason. A readable `cancelFd` (an eventfd) ends it at once.
UniqueFd awaitPublication(const std::string& name, std::string& error, int cancelFd = -1);

// ---- XPC services of the caller's bundle ----

// The bundle folder that holds the running program (<bundle>/Contents/MacOS/<program>), or empty.
std::string bundleOfExecutable(const std::string& executablePath);
std::string currentExecutablePath();
// Connects to the named XPC service of the caller's bundle, starting it first when it does not run.
UniqueFd connectBundleService(const std::string& serviceName, std::string& error);

// Service side: the listening socket the launcher handed over, with the bundle whose programs may
// connect. False when this process was not started as an XPC service.
struct ServiceLaunchInfo {
    UniqueFd listeningFd;
    std::string socketPath;
    std::string bundlePath;
};
bool takeServiceLaunchInfo(ServiceLaunchInfo& info, std::string& error);
// Removes the service's socket when no peer is waiting to be accepted, under the launch lock; true
// when the service may exit.
bool retireServiceSocket(const std::string& socketPath, int listeningFd);

}  // namespace ns::xpc
