/*
 * Passes notifications between processes through file names in a shared folder: a post creates a
 * file whose name encodes the notification, then removes it, and inotify carries the name to every
 * watching process. Each center has one delivery thread, started by the first observer added,
 * which decodes names, picks matching observers and runs their blocks one after another. Posting
 * needs no thread. Two locks are used: `mutex` for the observers and descriptors, `delivery` while
 * blocks run. `mutex` may be taken while `delivery` is held, never the other way round, so blocks
 * can add and remove observers.
 */
#include "Frameworks/Foundation/DistributedNotificationCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Frameworks/Environment/Overrides.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Log/Log.h"

namespace ns {
namespace {

constexpr size_t kTokenLength = 8;
constexpr char kSeparator = '~';

// Draws one random byte per character and maps it onto the 36 letters and digits, so byte 40 gives
// index 4, "e". The token only keeps file names apart; the decoder skips over it by its fixed
// length.
std::string randomToken() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t b[kTokenLength];
    size_t got = 0;
    while (got < sizeof b) {
        // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from
        // `got`.
        ssize_t n = getrandom(b + got, sizeof b - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            for (size_t i = got; i < sizeof b; ++i) b[i] = static_cast<uint8_t>(std::rand());  // O_EXCL keeps it unique
            break;
        }
        got += static_cast<size_t>(n);
    }
    std::string s;
    for (uint8_t c : b) s.push_back(kChars[c % 36]);
    return s;
}

// File names may hold any byte but NUL and "/"; "%" and the separator are escaped so that the
// parts can be told apart.
std::string escape(std::string_view raw) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : raw) {
        // Each escaped byte grows to three: "~" (0x7E) becomes "%7E" and "/" becomes "%2F". That
        // growth counts against the size limit checked when posting.
        if (c == 0 || c == '/' || c == '%' || c == kSeparator) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// Notifications are hints and any local user can post a flood of them: each observer gets at most a
// burst of kBurst, then kPerSecond; what arrives beyond that is coalesced into the latest one, delivered
// when the observer may take one again. So a flood costs a bounded amount of memory and work.
struct RateBound {
    // A token bucket: a full one lets 64 through at once, and an empty one is full again after 2
    // seconds without deliveries.
    static constexpr double kBurst = 64;
    static constexpr double kPerSecond = 32;
    double tokens = kBurst;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

    void refill(std::chrono::steady_clock::time_point now) {
        // The cap keeps a long quiet time from saving up more than one burst.
        tokens = std::min(kBurst, tokens + std::chrono::duration<double>(now - last).count() * kPerSecond);
        last = now;
    }
    bool take(std::chrono::steady_clock::time_point now) {
        refill(now);
        if (tokens < 1) return false;
        tokens -= 1;
        return true;
    }
    // How long until one can be taken.
    std::chrono::milliseconds wait() const {
        // Rounded up so that the poll does not wake just before a token is there: with 0 tokens,
        // 1/32 s is 31.25 ms and gives 32. With more than one token the result can be negative,
        // which heldTimeout() clamps to 0.
        return std::chrono::milliseconds(static_cast<int64_t>(std::ceil((1 - tokens) / kPerSecond * 1000)));
    }
};

// `err` becomes an underlying POSIX error; with 0 the error carries only the description and the
// path.
ErrorPtr folderError(const std::filesystem::path& folder, const std::string& reason, int err = 0) {
    std::vector<ErrorPtr> underlying;
    if (err) underlying.push_back(Error::posix(err));
    return Error::make(NSCocoaErrorDomain, NSFileWriteUnknownError,
                       Dictionary{{std::string(NSLocalizedDescriptionKey),
                                   "The notification folder \u201C" + folder.string() + "\u201D " + reason + "."},
                                  {std::string(NSFilePathErrorKey), folder.string()}},
                       std::move(underlying));
}

// The folder must be a real directory owned by root or by us; a folder others may write into must
// have the sticky bit, so that no user can remove or replace what another created in it.
bool checkFolder(const std::filesystem::path& folder, bool create, ErrorPtr* error) {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link in the folder's place fails the directory
    // test below.
    if (::lstat(folder.c_str(), &st) != 0) {
        int err = errno;
        if (err != ENOENT || !create) {
            setError(error, folderError(folder, "is missing", err));
            return false;
        }
        // EEXIST means another process made the folder since the lstat above; the second lstat
        // then looks at what is really there, and it goes through the same checks as a folder
        // found at the start.
        if (::mkdir(folder.c_str(), 01777) != 0 && errno != EEXIST) {
            setError(error, folderError(folder, "couldn\u2019t be created", errno));
            return false;
        }
        if (::lstat(folder.c_str(), &st) != 0) {
            setError(error, folderError(folder, "is missing", errno));
            return false;
        }
        if (st.st_uid == geteuid() && S_ISDIR(st.st_mode)) {
            ::chmod(folder.c_str(), 01777);  // mkdir applied the umask
            // Keeps the copy in step with the chmod, as the checks below read `st` and not the
            // disk. Under a umask of 022 it would otherwise still say 0755.
            st.st_mode = S_IFDIR | 01777;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        setError(error, folderError(folder, "is not a folder"));
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        setError(error, folderError(folder, "belongs to another user"));
        return false;
    }
    // 0755 passes, 01777 passes, 0777 and 0775 do not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
        setError(error, folderError(folder, "is writable by others without the sticky bit"));
        return false;
    }
    return true;
}

// Shared between the map and the delivery thread's lists of targets, so an observer removed during
// a delivery lives until that delivery lets go of it. `active` is atomic because it is cleared
// without holding a lock.
struct Observer {
    std::string name;
    DistributedNotificationCenter::Block block;
    std::atomic<bool> active{true};
    // The delivery thread's own.
    RateBound rate;
    // The latest notification the rate bound kept back; while it is set, later ones replace it
    // instead of being delivered ahead of it.
    std::optional<Notification> held;
};

}  // namespace

// The center holds this through a shared pointer, which lets the handler registered for the
// program's end keep it alive by itself.
struct DistributedNotificationCenter::State {
    explicit State(std::filesystem::path f) : folder(std::move(f)) {}
    ~State() { stop(); }

    std::filesystem::path folder;

    std::mutex mutex;  // guards everything below but the delivery lock
    std::map<uint64_t, std::shared_ptr<Observer>> observers;
    uint64_t nextId = 1;
    int inotifyFd = -1;
    int stopFd = -1;
    int folderWatch = -1;
    int parentWatch = -1;
    std::jthread thread;
    bool ended = false;  // the program's end stopped it: no thread starts again

    std::mutex delivery;  // held while a block runs
    // Atomic because removeObserver() compares it with its own thread without taking a lock.
    std::atomic<std::thread::id> deliveryThread{};

    // Caller holds `mutex`.
    void attachLocked() {
        // Ensures that either the folder is watched or, failing that, its parent is, so that its
        // creation is noticed.
        if (folderWatch >= 0) return;
        // This call is made for its side effect of creating the folder; the next one decides
        // whether what is there may be watched. A folder that fails the checks is not listened to.
        checkFolder(folder, true, nullptr);
        ErrorPtr ignored;
        if (checkFolder(folder, false, &ignored)) {
            folderWatch = inotify_add_watch(inotifyFd, folder.c_str(),
                                            IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
        }
        if (folderWatch >= 0) {
            // The parent is watched only while the folder cannot be; if the folder goes away
            // later, this method sets the parent watch again when needed.
            if (parentWatch >= 0) inotify_rm_watch(inotifyFd, parentWatch);
            parentWatch = -1;
            return;
        }
        // Not there yet (a non-root process started before the daemon made it): wait for its creation.
        if (parentWatch < 0) {
            parentWatch =
                inotify_add_watch(inotifyFd, folder.parent_path().c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
            // The folder may have appeared after the failed watch and before the parent watch was
            // set, and then no event would tell of it. The recursion ends after one step, as
            // `parentWatch` is set by now.
            if (parentWatch >= 0 && ::access(folder.c_str(), F_OK) == 0) attachLocked();
        }
    }

    // Caller holds `mutex`. Does nothing when the thread already runs. After a failure the
    // descriptors are closed again, so the next observer added makes a fresh attempt.
    bool startLocked() {
        if (thread.joinable()) return true;
        if (ended) return false;
        inotifyFd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (inotifyFd < 0 || stopFd < 0) {
            closeFds();
            return false;
        }
        // The watch is set before the thread starts: the kernel queues what is posted from here
        // on, so nothing is lost while the thread gets going.
        attachLocked();
        thread = lifetime::startThread([this] { run(); });
        return true;
    }

    void closeFds() {
        if (inotifyFd >= 0) ::close(inotifyFd);
        if (stopFd >= 0) ::close(stopFd);
        inotifyFd = stopFd = -1;
        // Watch numbers belong to the inotify descriptor just closed and mean nothing to a new
        // one.
        folderWatch = parentWatch = -1;
    }

    void stop(bool forGood = false) {
        std::jthread t;
        {
            std::lock_guard lock(mutex);
            // Set before the test for a running thread, so that a center that never had an
            // observer cannot start one later either.
            if (forGood) ended = true;
            if (!thread.joinable()) return;
            uint64_t one = 1;
            if (::write(stopFd, &one, sizeof one) < 0) { /* the join below still ends it once poll sees the fd */
            }
            // Moving the thread out under the lock lets just one caller join it; a second stop()
            // finds nothing joinable and returns. The join itself must happen without `mutex`,
            // which run() takes for each event.
            t = std::move(thread);
        }
        // A block may call this on the delivery thread, which cannot join itself.
        if (t.get_id() != std::this_thread::get_id())
            t.join();
        else
            t.detach();
        std::lock_guard lock(mutex);
        closeFds();
    }

    void run() {
        deliveryThread = std::this_thread::get_id();
        // Holds many events per read; the alignment is needed because the events are read in place
        // through a cast pointer.
        alignas(struct inotify_event) char buf[65536];
        for (;;) {
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            // No timeout unless a notification is held back for a rate-bound observer.
            if (::poll(fds, 2, heldTimeout()) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the inotify descriptor, so a stop wins over events still queued,
            // which are then not delivered.
            if (fds[1].revents) return;
            // The usual way here is the timeout: a held notification has come due.
            if (!(fds[0].revents & POLLIN)) {
                releaseHeld();
                continue;
            }
            ssize_t n = ::read(inotifyFd, buf, sizeof buf);
            if (n <= 0) continue;
            // Filled under `mutex` but delivered after it is released, since a block may add or
            // remove observers and that takes the same lock.
            std::vector<Notification> arrived;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<struct inotify_event*>(p);
                // Events vary in size: `len` counts the name with its NUL padding and is 0 for
                // events about the watched folder itself. The view below stops at the first NUL
                // and so drops the padding.
                p += sizeof(struct inotify_event) + ev->len;
                std::string_view name = ev->len ? std::string_view(ev->name) : std::string_view();
                std::lock_guard lock(mutex);
                // Compared with the current watch for each event, because an earlier event of the
                // same read may have replaced it; leftovers of the old watch then match nothing.
                if (ev->wd == folderWatch && folderWatch >= 0) {
                    if ((ev->mask & IN_CREATE) && !(ev->mask & IN_ISDIR)) {
                        std::string why;
                        if (auto note = decodeFileName(name, why))
                            arrived.push_back(std::move(*note));
                        else
                            reportUndecodable(why);
                    }
                    if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        // A moved folder would still be watched at its new place, so the watch is
                        // dropped by hand. After IN_IGNORED the kernel has already removed it.
                        if (!(ev->mask & IN_IGNORED)) inotify_rm_watch(inotifyFd, folderWatch);
                        folderWatch = -1;
                        attachLocked();
                    }
                } else if (ev->wd == parentWatch && parentWatch >= 0 && (ev->mask & IN_ISDIR) &&
                           name == folder.filename().string()) {
                    // The parent reports every new folder in it, so only the one with the awaited
                    // name counts. It is checked again in full before it is watched.
                    attachLocked();
                }
            }
            for (auto& note : arrived) deliver(note);
            releaseHeld();
        }
    }

    // One line for a name that does not decode, at most one a second (with how many were passed over).
    void reportUndecodable(const std::string& why) {
        // With five bad names within a second, the first is logged and four are counted; the next
        // bad name after that second logs a line that ends with "4 more".
        const auto now = std::chrono::steady_clock::now();
        if (now - lastReport < std::chrono::seconds(1)) {
            ++unreported;
            return;
        }
        lastReport = now;
        std::string line = "Dropped a distributed notification that does not decode: " + why;
        if (unreported) line += " (and " + std::to_string(unreported) + " more since the last such line)";
        unreported = 0;
        oslog::write(oslog::defaultLog(), oslog::Type::Info, line);
    }

    // Copies the matches so that `mutex` is free again before any block runs. An observer with an
    // empty name gets every notification.
    std::vector<std::shared_ptr<Observer>> observersFor(const std::string& name) {
        std::vector<std::shared_ptr<Observer>> targets;
        std::lock_guard lock(mutex);
        for (const auto& [id, o] : observers)
            if (o->name.empty() || o->name == name) targets.push_back(o);
        return targets;
    }

    void call(Observer& o, const Notification& note) {
        // Tested right before the block, because the observer may have been removed since the list
        // was made, even by the block that ran just before.
        if (!o.active) return;
        try {
            o.block(note);
        } catch (...) {
            // An observer's failure must not end delivery to the others.
        }
    }

    void deliver(const Notification& note) {
        const auto targets = observersFor(note.name);
        const auto now = std::chrono::steady_clock::now();
        // Held across all targets: removeObserver() waits on it to be sure that no block is still
        // running.
        std::lock_guard lock(delivery);
        for (const auto& o : targets) {
            // An observer that already holds one takes no token here, which keeps the order: the
            // newer notification replaces the held one and waits for releaseHeld().
            if (o->held || !o->rate.take(now)) {
                o->held = note;  // the latest stands for all held back
                continue;
            }
            call(*o, note);
        }
    }

    std::vector<std::shared_ptr<Observer>> holding() {
        std::vector<std::shared_ptr<Observer>> out;
        std::lock_guard lock(mutex);
        for (const auto& [id, o] : observers)
            if (o->held) out.push_back(o);
        return out;
    }

    // The time in milliseconds until the first holding observer has a token, or -1, which makes
    // poll wait without limit. Two observers that need 32 and 10 ms give 10.
    int heldTimeout() {
        int timeout = -1;
        for (const auto& o : holding()) {
            o->rate.refill(std::chrono::steady_clock::now());
            const int wait = static_cast<int>(std::max<int64_t>(0, o->rate.wait().count()));
            timeout = timeout < 0 ? wait : std::min(timeout, wait);
        }
        return timeout;
    }

    void releaseHeld() {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(delivery);
        // At most one notification per observer is waiting, so one pass is enough; observers still
        // without a token stay held for the next timeout.
        for (const auto& o : holding()) {
            if (!o->rate.take(now)) continue;
            Notification note = std::move(*o->held);
            // Moving the value out leaves the optional engaged, so without the reset the observer
            // would count as holding an empty notification.
            o->held.reset();
            call(*o, note);
        }
    }

    std::chrono::steady_clock::time_point lastReport{};
    uint64_t unreported = 0;
};

// Reverses the naming done by postNotificationName(): "abcd1234~Done~" gives the name "Done" with
// no user information. On failure `why` holds the reason for the log line.
std::optional<Notification> DistributedNotificationCenter::decodeFileName(std::string_view fileName, std::string& why) {
    if (fileName.size() < kTokenLength + 2 || fileName[kTokenLength] != kSeparator) {
        why = "no token";
        return std::nullopt;
    }
    std::string_view rest = fileName.substr(kTokenLength + 1);
    // The first separator is the right one, because any inside the name was escaped when posted.
    size_t sep = rest.find(kSeparator);
    if (sep == std::string_view::npos) {
        why = "no separator";
        return std::nullopt;
    }
    auto name = percentDecoded(rest.substr(0, sep));
    auto info = percentDecoded(rest.substr(sep + 1));
    if (!name || name->empty() || !info) {
        why = "a bad escape or an empty name";
        return std::nullopt;
    }
    Notification n{std::move(*name), {}};
    // Nothing after the separator means an empty dictionary; the poster writes no property list
    // for one.
    if (!info->empty()) {
        ErrorPtr error;
        auto v = PropertyListSerialization::propertyListWithBytes(info->data(), info->size(), &error);
        if (!v || !v->dictionary()) {
            why = v ? "the user information is not a dictionary"
                    : "the user information is not a property list: " +
                          Value(error->userInfo()).stringForKey(NSDebugDescriptionErrorKey).value_or("");
            return std::nullopt;
        }
        n.userInfo = std::move(*v->dictionary());
    }
    return n;
}

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
    // Never destroyed (observers may be added and removed from anywhere, static destructors included); its
    // thread is joined by the program's end, after which it delivers nothing.
    static DistributedNotificationCenter* center = [] {
        const char* v = bxenv::get(kFolderOverrideVariable);
        // An empty override counts as unset. The variable is read once, when the center is first
        // asked for.
        auto* c = new DistributedNotificationCenter(v && *v ? std::filesystem::path(v)
                                                            : std::filesystem::path(kDefaultFolder));
        // The handler holds the state itself. Stopping for good also keeps observers added during
        // the program's end from starting the thread again.
        lifetime::atEnd(lifetime::Stage::notifications, [state = c->state_] { state->stop(true); });
        return c;
    }();
    return *center;
}

DistributedNotificationCenter::DistributedNotificationCenter(std::filesystem::path folder)
    : state_(std::make_shared<State>(std::move(folder))) {}

DistributedNotificationCenter::~DistributedNotificationCenter() { state_->stop(); }

const std::filesystem::path& DistributedNotificationCenter::folder() const { return state_->folder; }

NotificationObserverToken DistributedNotificationCenter::addObserverForName(std::string name, Block block) {
    auto o = std::make_shared<Observer>();
    o->name = std::move(name);
    o->block = std::move(block);
    std::lock_guard lock(state_->mutex);
    // The result is not used: the observer is registered either way, and the next one added tries
    // to start the thread again.
    state_->startLocked();
    // Starts at 1 and counts up, so an observer's number is not handed out again after its
    // removal.
    uint64_t id = state_->nextId++;
    state_->observers.emplace(id, std::move(o));
    return NotificationObserverToken{id};
}

void DistributedNotificationCenter::removeObserver(NotificationObserverToken token) {
    if (!token) return;
    std::shared_ptr<Observer> removed;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->observers.find(token.id);
        if (it == state_->observers.end()) return;
        // Moved out so that the block and what it captured are not destroyed while `mutex` is
        // held; their destructors might call back into the center.
        removed = std::move(it->second);
        state_->observers.erase(it);
    }
    // Cleared before the wait: a delivery that already has this observer in its list then skips
    // it, so once this returns on another thread the block does not run again. On the delivery
    // thread the wait would lock a mutex that thread already holds.
    removed->active = false;
    // Wait for a block that may be running right now, unless we are that block.
    if (state_->deliveryThread.load() != std::this_thread::get_id()) std::lock_guard wait(state_->delivery);
}

bool DistributedNotificationCenter::postNotificationName(std::string_view name, const Dictionary& userInfo,
                                                         ErrorPtr* error) {
    if (name.empty()) {
        setError(error,
                 Error::make(NSCocoaErrorDomain, NSPropertyListWriteInvalidError, "A notification needs a name."));
        return false;
    }
    std::string info;
    if (!userInfo.empty()) {
        auto data = PropertyListSerialization::dataWithPropertyList(userInfo, PropertyListFormat::Binary, error);
        if (!data) return false;
        info.assign(data->begin(), data->end());
    }
    std::string encoded = std::string(1, kSeparator) + escape(name) + kSeparator + escape(info);
    // Measured after escaping, as that is what the file name must hold. "Done" without user
    // information takes 8 + 1 + 4 + 1 = 14 bytes; each zero byte of a binary property list takes
    // three.
    if (kTokenLength + encoded.size() > kMaxEncodedSize) {
        setError(error, Error::make(NSCocoaErrorDomain, NSPropertyListWriteInvalidError,
                                    "The notification \u201C" + std::string(name) +
                                        "\u201D is too large: its name and user information take " +
                                        std::to_string(kTokenLength + encoded.size()) + " bytes of at most " +
                                        std::to_string(kMaxEncodedSize) + "."));
        return false;
    }
    const auto& folder = state_->folder;
    if (!checkFolder(folder, true, error)) return false;
    // The file is created and removed relative to this descriptor, so both happen in the same
    // folder even if the path is renamed in between.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        setError(error, folderError(folder, "couldn\u2019t be opened", errno));
        return false;
    }
    // Only a name already taken leads to another attempt, with a new token; any other failure ends
    // the post at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string file = randomToken() + encoded;
        int fd = ::openat(dir, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            // Saved because the close that follows may change errno.
            int err = errno;
            ::close(dir);
            setError(error, folderError(folder, "couldn\u2019t take the notification", err));
            return false;
        }
        ::close(fd);
        // The creation event already carries everything; the file itself is not needed.
        ::unlinkat(dir, file.c_str(), 0);
        ::close(dir);
        return true;
    }
    ::close(dir);
    // Reached only when all eight tokens were taken.
    setError(error, folderError(folder, "couldn\u2019t take the notification", EEXIST));
    return false;
}

}  // namespace ns
