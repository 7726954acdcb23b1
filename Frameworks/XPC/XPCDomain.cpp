// Domains, socket paths, peer identity and the launching of XPC services of a bundle.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "Frameworks/Environment/Overrides.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/XPC/MachServiceDeclarations.h"
#include "Frameworks/XPC/XPCTransport.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace ns::xpc {

namespace {

std::string errnoText(int err) { return std::strerror(err); }

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// A name part for a temporary file beside its target; unpredictable where randomness is available.
static uint64_t randomNonce() {
    uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != sizeof nonce)
        nonce = uint64_t(::getpid()) << 32 ^ uint64_t(::time(nullptr));
    return nonce;
}

// Makes a missing folder with its final mode and owner in one step, then checks what is there (lstat:
// never a symlink). mkdir alone cannot: the umask narrows its mode and is process-wide, and a chmod
// after it leaves a moment in which a concurrent first user sees the wrong mode. So the folder is made
// under a random name beside it, given its mode and owner, and renamed into place without replacing:
// others see either nothing or the finished folder.
bool ensureFolder(const std::string& path, mode_t mode, uid_t owner, bool exactMode, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            error = "cannot inspect " + path + ": " + errnoText(errno);
            return false;
        }
        const std::string temporary = path + ".new-" + std::to_string(randomNonce());
        if (::mkdir(temporary.c_str(), 0700) != 0) {
            error = "cannot create " + path + ": " + errnoText(errno);
            return false;
        }
        // Owner before mode: a change of owner may clear mode bits.
        if ((owner != ::geteuid() && ::chown(temporary.c_str(), owner, static_cast<gid_t>(-1)) != 0) ||
            ::chmod(temporary.c_str(), mode) != 0) {
            error = "cannot give " + path + " its owner and mode: " + errnoText(errno);
            ::rmdir(temporary.c_str());
            return false;
        }
        if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            int err = errno;
            ::rmdir(temporary.c_str());
            if (err != EEXIST) {
                error = "cannot create " + path + ": " + errnoText(err);
                return false;
            }
            // Another process made it first: check its folder like any existing one.
        }
        if (::lstat(path.c_str(), &st) != 0) st = {};
    }
    if (!S_ISDIR(st.st_mode)) {
        error = path + " is not a folder";
        return false;
    }
    if (st.st_uid != owner) {
        error = path + " is not owned by uid " + std::to_string(owner);
        return false;
    }
    mode_t actual = st.st_mode & 07777;
    if (exactMode ? actual != mode : (actual & 022) != 0) {
        error = path + " has unsafe permissions";
        return false;
    }
    return true;
}

uint64_t fnv1a(const std::string& text) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string hex64(uint64_t v) {
    static const char* digits = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[size_t(i)] = digits[v & 15];
    return s;
}

UniqueFd lockFile(const std::string& path, std::string& error) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) {
        error = "cannot open lock " + path + ": " + errnoText(errno);
        return {};
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = "cannot lock " + path + ": " + errnoText(errno);
            return {};
        }
    }
    return fd;
}

}  // namespace

bool isValidServiceName(const std::string& name) {
    if (name.empty() || name.size() > 96 || name == "." || name == "..") return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

// ---- Peer identity ----

bool readPeerCredentials(int socketFd, bool pin, PeerCredentials& out, const ucred* known) {
    ucred cred{};
    socklen_t length = sizeof(cred);
    if (known)
        cred = *known;
    else if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return false;
    if (cred.pid <= 0) return false;
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;
    if (!pin) return true;

    // The kernel's own pidfd of the connecting process where it has one; else open one by pid and
    // make sure below that the socket's peer still holds it.
    int pidfd = -1;
    socklen_t pidfdLength = sizeof(pidfd);
    bool fromKernel = ::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLength) == 0 && pidfd >= 0;
    if (!fromKernel) {
        if (errno == ESRCH) return false;  // the peer has exited
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
        if (pidfd < 0) return false;
    }
    out.pidfd = std::make_shared<UniqueFd>(pidfd);

    char exe[PATH_MAX];
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", int(cred.pid));
    ssize_t n = ::readlink(link, exe, sizeof(exe) - 1);
    if (n > 0) out.executablePath.assign(exe, size_t(n));
    // A program whose file was replaced or removed while it ran is shown with " (deleted)" appended; the
    // path it was started from is the one without it (a file really named so still has a link).
    constexpr std::string_view kDeleted = " (deleted)";
    struct stat image {};
    if (out.executablePath.ends_with(kDeleted) && ::stat(link, &image) == 0 && image.st_nlink == 0)
        out.executablePath.resize(out.executablePath.size() - kDeleted.size());

    // Still alive after the read: the pid was not reused in between, so the path is the pinned
    // process's. A pidfd becomes readable once its process has exited.
    pollfd p{pidfd, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return false;
    if (!fromKernel) {
        // The pidfd was opened by number: the process behind it must still be at the other end, so a
        // connection whose client end has already been dropped is refused rather than misattributed.
        pollfd s{socketFd, POLLRDHUP, 0};
        if (::poll(&s, 1, 0) > 0 && (s.revents & (POLLRDHUP | POLLHUP))) return false;
    }
    return true;
}

// ---- Domains ----

std::string domainRoot() {
    const char* root = bxenv::get("BX_XPC_ROOT");
    std::string path = root && *root == '/' ? root : "/var/run/xpc";
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string systemDomainFolder() { return domainRoot() + "/system"; }
std::string userDomainFolder(uid_t uid) { return domainRoot() + "/user/" + std::to_string(uid); }

namespace {
void reserveUserFolders();
void startDomainKeeper();
bool askRootForUserDomain(std::string& error);
}  // namespace

bool prepareSystemDomain(bool forPublishing, std::string& error) {
    if (forPublishing) {
        if (::geteuid() != 0) {
            error = "only root publishes services in the system domain";
            return false;
        }
        if (!ensureFolder(domainRoot(), 0755, 0, false, error)) return false;
        // Root also makes the folders that other users' programs cannot create under the root-owned root:
        // the user domains and the anonymous listeners' folder.
        if (!ensureFolder(domainRoot() + "/user", 01733, 0, true, error)) return false;
        if (!ensureFolder(domainRoot() + "/anon", 01733, 0, true, error)) return false;
        if (!ensureFolder(systemDomainFolder(), 0755, 0, false, error)) return false;
        reserveUserFolders();
        startDomainKeeper();
        return true;
    }
    // A client trusts the system domain only when root alone can have put names in it.
    struct stat st {};
    std::string folder = systemDomainFolder();
    if (::lstat(folder.c_str(), &st) != 0) {
        error = "no system domain at " + folder;
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        error = folder + " is not a root-owned folder";
        return false;
    }
    return true;
}

namespace {

bool isUserFolder(const struct stat& st, uid_t uid) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

// Root takes a user's domain name back from whoever else made it: the squatter's entry is moved aside
// (left to its owner, never opened or followed) and the folder is made again for its user.
bool reclaimUserFolder(const std::string& root, uid_t uid, std::string& error) {
    const std::string path = root + "/user/" + std::to_string(uid);
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (isUserFolder(st, uid)) return true;
            unsigned char random[8];
            if (::getrandom(random, sizeof random, 0) != sizeof random) {
                error = "cannot move aside " + path + ": no randomness";
                return false;
            }
            std::string aside = root + "/user/.squatted-" + std::to_string(st.st_uid) + "-";
            for (unsigned char b : random) aside += "0123456789abcdef"[b & 15];
            if (::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
                error = "cannot move aside " + path + ": " + errnoText(errno);
                return false;
            }
            continue;
        }
        if (errno != ENOENT) {
            error = "cannot inspect " + path + ": " + errnoText(errno);
            return false;
        }
        if (::mkdir(path.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;  // raced: look again
            error = "cannot create " + path + ": " + errnoText(errno);
            return false;
        }
        // Still a folder of root's until it is given away: nobody else can have touched it.
        if (::chmod(path.c_str(), 0700) != 0 || (uid != 0 && ::chown(path.c_str(), uid, static_cast<gid_t>(-1)) != 0)) {
            error = "cannot give " + path + " to its user: " + errnoText(errno);
            return false;
        }
    }
    error = path + " keeps being taken by another user";
    return false;
}

// Every account's folder, made by root before any user can squat the name (once per process).
void reserveUserFolders() {
    static std::mutex lock;
    static std::vector<std::string> done;  // domain roots (tests use several)
    std::lock_guard guard(lock);
    if (std::find(done.begin(), done.end(), domainRoot()) != done.end()) return;
    done.push_back(domainRoot());
    {
        std::vector<uid_t> uids;
        ::setpwent();
        while (passwd* entry = ::getpwent()) {
            // Human accounts and root; a directory service with huge numbers of accounts is cut short.
            if ((entry->pw_uid == 0 || entry->pw_uid >= 1000) && entry->pw_uid != 65534) uids.push_back(entry->pw_uid);
            if (uids.size() >= 4096) break;
        }
        ::endpwent();
        std::string ignored;
        for (uid_t uid : uids) reclaimUserFolder(domainRoot(), uid, ignored);
    }
}

}  // namespace

bool prepareUserDomain(uid_t uid, std::string& error) {
    std::string root = domainRoot();
    if (::geteuid() == 0) {
        if (!ensureFolder(root, 0755, 0, false, error)) return false;
        if (!ensureFolder(root + "/user", 01733, 0, true, error)) return false;
        return reclaimUserFolder(root, uid, error);
    }
    struct stat st {};
    if (::lstat((root + "/user").c_str(), &st) != 0) {
        error = "no user domains at " + root + "/user";
        return false;
    }
    if (ensureFolder(userDomainFolder(uid), 0700, uid, true, error)) return true;
    // Another user made the name first (or left it unusable): root gives it back to its user on request.
    std::string why;
    if (uid != ::geteuid() || !askRootForUserDomain(why)) {
        if (!why.empty()) error += "; " + why;
        return false;
    }
    error.clear();
    return ensureFolder(userDomainFolder(uid), 0700, uid, true, error);
}

bool checkUserDomain(uid_t uid, std::string& error) {
    std::string folder = userDomainFolder(uid);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
        error = "no user domain at " + folder + ": " + errnoText(errno);
        return false;
    }
    if (!isUserFolder(st, uid)) {
        error = folder + " is not a private folder of uid " + std::to_string(uid) + " (owner uid " +
                std::to_string(st.st_uid) + ")";
        return false;
    }
    return true;
}

bool checkSocketOwner(const std::string& path, uid_t owner, std::string& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        error = "cannot connect to " + path + ": " + errnoText(errno);
        return false;
    }
    if (!S_ISSOCK(st.st_mode) || (st.st_uid != owner && st.st_uid != 0)) {
        error = path + " is not a socket of uid " + std::to_string(owner) + " or root";
        return false;
    }
    return true;
}

bool prepareAnonymousFolder(std::string& folder, std::string& error) {
    std::string root = domainRoot();
    if (::geteuid() == 0) {
        if (!ensureFolder(root, 0755, 0, false, error)) return false;
        folder = root + "/anon";
        return ensureFolder(folder, 01733, 0, true, error);
    }
    // Where root has made the shared, unlistable folder, use it; else stay in the user's own domain
    // (reachable by root and by this user only).
    folder = root + "/anon";
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 01733)
        return true;
    if (!prepareUserDomain(::geteuid(), error)) return false;
    folder = userDomainFolder(::geteuid());
    return true;
}

bool isDomainSocketPath(const std::string& path) {
    std::string root = domainRoot() + "/";
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0) return false;
    std::filesystem::path p(path);
    for (const auto& part : p.relative_path()) {
        if (part == "." || part == ".." || part.empty()) return false;
    }
    return path.find("//") == std::string::npos;
}

// ---- Sockets ----

UniqueFd connectSocket(const std::string& path, int& error, bool nonBlocking) {
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        error = ENAMETOOLONG;
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
    if (!fd) {
        error = errno;
        return {};
    }
    // A local connect completes at once; only a full backlog makes a non-blocking one fail (EAGAIN), and
    // then it waits like a blocking one.
    bool blockingNow = !nonBlocking;
    while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN && !blockingNow) {
            ::fcntl(fd.get(), F_SETFL, 0);
            blockingNow = true;
            continue;
        }
        error = errno;
        return {};
    }
    if (nonBlocking && blockingNow) ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
    error = 0;
    return fd;
}

namespace {

// Binds `path`, replacing a socket file that nobody listens on any more.
UniqueFd bindSocket(const std::string& path, std::string& error) {
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        error = "socket path too long: " + path;
        return {};
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = "socket: " + errnoText(errno);
        return {};
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return {};
        }
        int err = 0;
        if (connectSocket(path, err)) {
            error = path + " is already published";
            return {};
        }
        ::unlink(path.c_str());
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        error = "bind " + path + ": " + errnoText(errno);
        return {};
    }
    return fd;
}

// ---- The user domains' keeper ----
//
// Root reserves the folders of the accounts it knows; a uid without an account (or one added later) can
// still find its name taken by another user. Root's first publisher in the system domain therefore also
// listens at "system/.user-domains": a user who connects there gets its own folder (by the socket's peer
// uid, never a name it sends) made again by root, a squatter's entry moved aside. One byte answers: '1'
// when the folder is the user's now.

constexpr char kKeeperName[] = ".user-domains";

class DomainKeeper {
public:
    // Never destroyed: the program's end stops its thread, and late callers must find it.
    static DomainKeeper& shared() {
        static DomainKeeper* keeper = new DomainKeeper;
        return *keeper;
    }

    // Listens for the domain root of the moment; once per root and process, and only while no other root
    // process serves it already.
    void serve(const std::string& root) {
        std::lock_guard guard(mutex_);
        if (ending_ || lifetime::endBegun()) return;
        for (const auto& entry : sockets_)
            if (entry.second == root) return;
        std::string error;
        const std::string path = root + "/system/" + kKeeperName;
        UniqueFd fd = bindSocket(path, error);
        if (!fd || ::chmod(path.c_str(), 0666) != 0 || ::listen(fd.get(), 64) != 0) return;
        const int flags = ::fcntl(fd.get(), F_GETFL);
        ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
        sockets_.emplace_back(std::move(fd), root);
        if (!wake_) {
            wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            thread_ = lifetime::startThread([this] { run(); });
            lifetime::atEnd(lifetime::Stage::xpc, [this] { stop(); });
        } else {
            const uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
    }

private:
    void stop() {
        {
            std::lock_guard guard(mutex_);
            ending_ = true;
            const uint64_t one = 1;
            (void)!::write(wake_.get(), &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
    }

    void run() {
        for (;;) {
            std::vector<pollfd> polls;
            std::vector<std::string> roots;
            {
                std::lock_guard guard(mutex_);
                if (ending_) return;
                polls.push_back({wake_.get(), POLLIN, 0});
                for (const auto& [fd, root] : sockets_) {
                    polls.push_back({fd.get(), POLLIN, 0});
                    roots.push_back(root);
                }
            }
            if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) return;
            if (polls[0].revents) {
                uint64_t count = 0;
                (void)!::read(wake_.get(), &count, sizeof count);
            }
            for (size_t i = 1; i < polls.size(); ++i)
                if (polls[i].revents & POLLIN) answer(polls[i].fd, roots[i - 1]);
        }
    }

    // One request: the peer's own folder, made again by root.
    static void answer(int listening, const std::string& root) {
        UniqueFd client(::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!client) return;
        PeerCredentials peer;
        if (!readPeerCredentials(client.get(), false, peer)) return;
        std::string error;
        const char reply = reclaimUserFolder(root, peer.uid, error) ? '1' : '0';
        (void)!::send(client.get(), &reply, 1, MSG_NOSIGNAL);
    }

    std::mutex mutex_;
    std::vector<std::pair<UniqueFd, std::string>> sockets_;
    UniqueFd wake_;
    std::jthread thread_;
    bool ending_ = false;
};

void startDomainKeeper() { DomainKeeper::shared().serve(domainRoot()); }

bool askRootForUserDomain(std::string& error) {
    const std::string path = systemDomainFolder() + "/" + kKeeperName;
    if (!prepareSystemDomain(false, error) || !checkSocketOwner(path, 0, error)) {
        error = "no root process can give the name back (" + error + ")";
        return false;
    }
    int err = 0;
    UniqueFd fd = connectSocket(path, err);
    if (!fd) {
        error = "no root process can give the name back (" + path + ": " + errnoText(err) + ")";
        return false;
    }
    const timeval wait{10, 0};  // root answers at once; a stuck root must not hang its users
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char reply = 0;
    ssize_t n;
    while ((n = ::recv(fd.get(), &reply, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n != 1 || reply != '1') {
        error = "root could not give the name back";
        return false;
    }
    return true;
}

}  // namespace

UniqueFd publishSocket(const std::string& path, unsigned mode, std::string& error) {
    // The socket is bound under a shorter name: a name no client could connect to is refused here.
    sockaddr_un address{};
    if (!fillAddress(path, address)) {
        error = "socket path too long: " + path;
        return {};
    }
    UniqueFd lock = lockFile(path + ".lock", error);
    if (!lock) return {};
    // Bound under a random name beside it (as short as the folder allows) and renamed over the name once
    // listening: a client woken by the name's appearance never meets a socket that refuses it.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        int err = 0;
        if (!S_ISSOCK(st.st_mode)) {
            error = path + " exists and is not a socket";
            return {};
        }
        if (connectSocket(path, err)) {
            error = path + " is already published";
            return {};
        }
    }
    const std::string binding = std::filesystem::path(path).parent_path().string() + "/.bind-" + hex64(randomNonce());
    UniqueFd fd = bindSocket(binding, error);
    if (!fd) return {};
    ::chmod(binding.c_str(), mode);
    if (::listen(fd.get(), SOMAXCONN) != 0 || ::rename(binding.c_str(), path.c_str()) != 0) {
        error = "listen " + path + ": " + errnoText(errno);
        ::unlink(binding.c_str());
        return {};
    }
    return fd;
}

// ---- Names declared by a job supervisor ----

namespace {

constexpr char kDeclaredFolder[] = "/.declared";
constexpr size_t kMaxDeclarationBytes = 64;

std::string declaredFolder() { return systemDomainFolder() + kDeclaredFolder; }

bool readProcessStartTime(pid_t pid, uint64_t& startTime) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buffer[1024];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    return n > 0 && parseProcessStartTime(std::string_view(buffer, size_t(n)), startTime);
}

// A running process of a declaring job, pinned by its pidfd.
struct Declaration {
    pid_t pid = 0;
    UniqueFd pidfd;
};

// Trusted only from root: the folder and the mark are root's and nobody else may write them, so another
// account can neither make root's clients wait nor point them anywhere.
bool readDeclaration(const std::string& name, Declaration& out) {
    struct stat folder {};
    const std::string folderPath = declaredFolder();
    if (::lstat(folderPath.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || folder.st_uid != 0 ||
        (folder.st_mode & 022) != 0)
        return false;
    UniqueFd fd(::open((folderPath + "/" + name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat mark {};
    if (!fd || ::fstat(fd.get(), &mark) != 0 || !S_ISREG(mark.st_mode) || mark.st_uid != 0 ||
        (mark.st_mode & 022) != 0 || mark.st_size > off_t(kMaxDeclarationBytes))
        return false;
    char buffer[kMaxDeclarationBytes];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) < 0 && errno == EINTR) {
    }
    pid_t pid = 0;
    uint64_t startTime = 0;
    if (n <= 0 || !parseServiceDeclaration(std::string_view(buffer, size_t(n)), pid, startTime)) return false;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return false;
    // Same start time once pinned: the pid was not reused by another process since the mark was made.
    uint64_t actual = 0;
    if (!readProcessStartTime(pid, actual) || actual != startTime) return false;
    pollfd p{pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return false;  // ended (perhaps not yet reaped)
    out.pid = pid;
    out.pidfd = std::move(pidfd);
    return true;
}

}  // namespace

namespace {

// Plain decimal digits of a value no greater than `limit`.
bool parseDecimal(std::string_view digits, uint64_t limit, uint64_t& value) {
    if (digits.empty() || digits.size() > 20) return false;
    value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        if (value > (limit - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

}  // namespace

bool parseServiceDeclaration(std::string_view text, pid_t& pid, uint64_t& startTime) {
    if (text.size() > kMaxDeclarationBytes || text.empty() || text.back() != '\n') return false;
    text.remove_suffix(1);
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) return false;
    uint64_t p = 0;
    if (!parseDecimal(text.substr(0, space), uint64_t(std::numeric_limits<pid_t>::max()), p) || p == 0) return false;
    if (!parseDecimal(text.substr(space + 1), std::numeric_limits<uint64_t>::max(), startTime)) return false;
    pid = pid_t(p);
    return true;
}

bool parseProcessStartTime(std::string_view statText, uint64_t& startTime) {
    // The command name (field 2) may hold anything, ')' included: the fields after it follow the last ')'.
    const size_t close = statText.rfind(')');
    if (close == std::string_view::npos) return false;
    std::string_view rest = statText.substr(close + 1);
    // Field 3 is the first after it; the start time is field 22.
    for (int field = 3; field <= 22; ++field) {
        if (rest.empty() || rest.front() != ' ') return false;
        rest.remove_prefix(1);
        const size_t end = std::min(rest.find(' '), rest.size());
        if (field == 22) {
            std::string_view digits = rest.substr(0, end);
            if (!digits.empty() && digits.back() == '\n') digits.remove_suffix(1);
            return parseDecimal(digits, std::numeric_limits<uint64_t>::max(), startTime);
        }
        rest.remove_prefix(end);
    }
    return false;
}

std::chrono::milliseconds& publicationWait() {
    // A daemon's start on a loaded machine, with room; a job that ends releases its waiters sooner.
    static std::chrono::milliseconds wait{30000};
    return wait;
}

bool declareMachServices(const std::vector<std::string>& names, pid_t pid, std::string& error) {
    if (names.empty()) return true;
    if (::geteuid() != 0) {
        error = "only root declares services of the system domain";
        return false;
    }
    uint64_t startTime = 0;
    if (!readProcessStartTime(pid, startTime)) {
        error = "no process " + std::to_string(pid);
        return false;
    }
    if (!ensureFolder(domainRoot(), 0755, 0, false, error) ||
        !ensureFolder(systemDomainFolder(), 0755, 0, false, error) ||
        !ensureFolder(declaredFolder(), 0755, 0, false, error))
        return false;
    const std::string text = std::to_string(pid) + " " + std::to_string(startTime) + "\n";
    for (const auto& name : names) {
        if (!isValidServiceName(name)) continue;  // never a socket, so nobody can wait for it
        const std::string target = declaredFolder() + "/" + name;
        const std::string temporary = declaredFolder() + "/.new-" + hex64(randomNonce());
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd || ::fchmod(fd.get(), 0644) != 0 ||
            ::write(fd.get(), text.data(), text.size()) != ssize_t(text.size()) ||
            ::rename(temporary.c_str(), target.c_str()) != 0) {
            error = "cannot declare " + name + ": " + errnoText(errno);
            ::unlink(temporary.c_str());
            return false;
        }
    }
    return true;
}

void withdrawMachServices(const std::vector<std::string>& names, pid_t pid) {
    for (const auto& name : names) {
        if (!isValidServiceName(name)) continue;
        const std::string path = declaredFolder() + "/" + name;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        char buffer[kMaxDeclarationBytes];
        ssize_t n = fd ? ::read(fd.get(), buffer, sizeof buffer) : -1;
        pid_t declared = 0;
        uint64_t startTime = 0;
        if (n > 0 && parseServiceDeclaration(std::string_view(buffer, size_t(n)), declared, startTime) &&
            declared == pid)
            ::unlink(path.c_str());
    }
}

bool isDeclaredServiceRunning(const std::string& name) {
    Declaration declaration;
    return isValidServiceName(name) && readDeclaration(name, declaration);
}

UniqueFd awaitPublication(const std::string& name, std::string& error, int cancelFd) {
    const auto bound = publicationWait();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const std::string path = systemDomainFolder() + "/" + name;
    // Watched before the first look, so that nothing between the look and the wait is missed.
    UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch ||
        ::inotify_add_watch(watch.get(), systemDomainFolder().c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0 ||
        ::inotify_add_watch(watch.get(), declaredFolder().c_str(),
                            IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
        error = "cannot watch " + systemDomainFolder() + ": " + errnoText(errno);
        return {};
    }
    for (;;) {
        Declaration declaration;
        const bool running = readDeclaration(name, declaration);
        std::string why;
        if (prepareSystemDomain(false, why) && checkSocketOwner(path, 0, why)) {
            int err = 0;
            if (UniqueFd fd = connectSocket(path, err, true)) return fd;
            if (err != ECONNREFUSED && err != ENOENT) {
                error = "cannot connect: " + errnoText(err);
                return {};
            }
        }
        if (!running) {
            error = "the job declaring it ended without publishing it";
            return {};
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "the job declaring it did not publish it within " + std::to_string(bound.count()) + " ms";
            return {};
        }
        pollfd polls[3] = {{watch.get(), POLLIN, 0}, {declaration.pidfd.get(), POLLIN, 0}, {cancelFd, POLLIN, 0}};
        const int timeout = int(std::min<int64_t>(left.count() + 1, std::numeric_limits<int>::max()));
        if (::poll(polls, 3, timeout) < 0 && errno != EINTR) {
            error = "cannot wait: " + errnoText(errno);
            return {};
        }
        if (polls[2].revents) {
            error = "the wait was cancelled";
            return {};
        }
        alignas(inotify_event) char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
    }
}

// ---- XPC services of a bundle ----

std::string currentExecutablePath() {
    // The program a process runs is fixed from its start: read once (a connection to a bundle's service
    // asks for it every time). Never destroyed, like the connection's fixed frames: a thread may connect
    // while the process exits.
    static const std::string& path = *new std::string([] {
        char exe[PATH_MAX];
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        return n > 0 ? std::string(exe, size_t(n)) : std::string();
    }());
    return path;
}

std::string bundleOfExecutable(const std::string& executablePath) {
    std::filesystem::path p(executablePath);
    auto macos = p.parent_path();
    auto contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return {};
    auto bundle = contents.parent_path();
    // An XPC service of a bundle belongs to the bundle that carries it.
    auto services = bundle.parent_path();
    if (bundle.extension() == ".xpc" && services.filename() == "XPCServices" &&
        services.parent_path().filename() == "Contents")
        return services.parent_path().parent_path().string();
    return bundle.string();
}

namespace {

std::string serviceFolder(uid_t uid, const std::string& bundle) {
    return userDomainFolder(uid) + "/svc-" + hex64(fnv1a(bundle));
}

// Starts the service program detached (its own session, reparented to init) with the bound socket as
// fd 3 and a readiness pipe as fd 4; returns once the service listens or has died.
bool spawnService(const std::string& program, int socketFd, std::string& error) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        error = "pipe: " + errnoText(errno);
        return false;
    }
    // Everything the child needs is prepared before fork: only async-signal-safe calls follow it.
    std::vector<std::string> envStrings;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "BX_XPC_SERVICE_FD=", 18) != 0 && std::strncmp(*e, "BX_XPC_SERVICE_READY_FD=", 24) != 0)
            envStrings.emplace_back(*e);
    }
    envStrings.emplace_back("BX_XPC_SERVICE_FD=3");
    envStrings.emplace_back("BX_XPC_SERVICE_READY_FD=4");
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string programCopy = program;
    char* argv[] = {programCopy.data(), nullptr};

    pid_t child = ::fork();
    if (child < 0) {
        error = "fork: " + errnoText(errno);
        ::close(ready[0]);
        ::close(ready[1]);
        return false;
    }
    if (child == 0) {
        // The launcher's threads block the asynchronous signals; the service starts clean.
        lifetime::resetSignalsInChild();
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        if (::dup2(socketFd, 3) < 0 || ::dup2(ready[1], 4) < 0) ::_exit(127);
        ::close_range(5, ~0U, 0);
        pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::_exit(grandchild < 0 ? 127 : 0);
    }
    ::close(ready[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    char byte;
    while (::read(ready[0], &byte, 1) != 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "cannot start " + program;
        return false;
    }
    return true;
}

}  // namespace

UniqueFd connectBundleService(const std::string& serviceName, std::string& error) {
    if (!isValidServiceName(serviceName)) {
        error = "invalid service name \"" + serviceName + "\"";
        return {};
    }
    std::string bundle = bundleOfExecutable(currentExecutablePath());
    if (bundle.empty()) {
        error = "the calling program is not inside a bundle";
        return {};
    }
    std::string program = bundle + "/Contents/XPCServices/" + serviceName + ".xpc/Contents/MacOS/" + serviceName;
    uid_t uid = ::geteuid();
    if (!prepareUserDomain(uid, error)) return {};
    std::string folder = serviceFolder(uid, bundle);
    if (!ensureFolder(folder, 0700, uid, true, error)) return {};
    std::string path = folder + "/" + serviceName;

    // One instance per service and user: whoever holds the lock either finds it running or starts it.
    UniqueFd lock = lockFile(path + ".lock", error);
    if (!lock) return {};
    int err = 0;
    if (UniqueFd fd = connectSocket(path, err, true)) return fd;
    if (::access(program.c_str(), X_OK) != 0) {
        error = "no XPC service " + serviceName + " in " + bundle;
        return {};
    }
    UniqueFd bound = bindSocket(path, error);
    if (!bound) return {};
    ::chmod(path.c_str(), 0600);
    if (!spawnService(program, bound.get(), error)) {
        ::unlink(path.c_str());
        return {};
    }
    UniqueFd fd = connectSocket(path, err, true);
    if (!fd) error = "service " + serviceName + " did not start: " + errnoText(err);
    return fd;
}

bool takeServiceLaunchInfo(ServiceLaunchInfo& info, std::string& error) {
    const char* fdText = bxenv::get("BX_XPC_SERVICE_FD");
    const char* readyText = bxenv::get("BX_XPC_SERVICE_READY_FD");
    if (!fdText || !readyText) {
        error = "not started as an XPC service";
        return false;
    }
    int fd = std::atoi(fdText);
    int ready = std::atoi(readyText);
    ::unsetenv("BX_XPC_SERVICE_FD");
    ::unsetenv("BX_XPC_SERVICE_READY_FD");
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    int type = 0;
    socklen_t typeLength = sizeof(type);
    if (fd < 3 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
        type != SOCK_STREAM) {
        error = "the service socket is missing";
        return false;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Listening here makes this process the peer that clients see.
    if (::listen(fd, SOMAXCONN) != 0) {
        error = "listen: " + errnoText(errno);
        return false;
    }
    if (ready >= 3) ::close(ready);
    info.listeningFd.reset(fd);
    info.socketPath = address.sun_path;
    info.bundlePath = bundleOfExecutable(currentExecutablePath());
    if (info.bundlePath.empty()) {
        error = "the service is not inside a bundle";
        return false;
    }
    return true;
}

bool retireServiceSocket(const std::string& socketPath, int listeningFd) {
    // Removed with its folder, the socket reaches nobody any more (and the lock cannot be taken there):
    // waiting for a client that can never come would keep the service alive for good.
    struct stat st;
    if (::lstat(socketPath.c_str(), &st) != 0 && errno == ENOENT) return true;
    std::string error;
    UniqueFd lock = lockFile(socketPath + ".lock", error);
    if (!lock) return false;
    // Clients connect only under this lock: one that connected before we took it waits in the
    // backlog, and we stay for it; after the unlink the next client starts a new instance.
    pollfd p{listeningFd, POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return false;
    ::unlink(socketPath.c_str());
    return true;
}

}  // namespace ns::xpc
