// Starts a test's child as another user and/or in a private mount namespace, then execs it:
//   bx_test_launcher [--user <uid> --group <gid> [--groups <gid>,...]] [--installed-agent] --path <program>
//                    -- <argv[0]> <arguments>
// or holds a private mount and PID namespace for an installed agent (InstalledAgent.h):
//   bx_test_launcher --agent-namespace <folder with passwd and group> [--init <program> [arguments]]
// which answers "READY <pid of the namespace's first process>" once its mounts are made and ends, with
// every process of the namespace, when its standard input closes; with --init the namespace's first process
// becomes that program once the mounts are made (the job supervisor), and the namespace ends with it (or is
// killed when the standard input closes first). Nothing is made on the machine's own file system: a missing
// mount point is made in a namespace-only copy of its parent folder. Optional files beside the accounts:
// "hosts" for /etc/hosts, "unifiedlog" (a folder or a link to one) for the log store, "SystemVersion.plist"
// for the system version file of the stand-ins' installed layout (/System/Library/CoreServices).
// A plain main with no program object: unsharing a user namespace needs a single-threaded process, and
// nothing here outlives the exec. Exit status 77 when the namespace is refused, 71 when the user cannot be
// taken, 64 for a wrong call, 127 when the program cannot be executed.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kCannotIsolate = 77;

bool put(const char* file, const std::string& text) {
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0) ::close(fd);
    return ok;
}

// A mount namespace of our own (in a user namespace of our own when not root) with an empty /usr/local.
bool isolateInstalledPaths() {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (uid != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    } else if (::unshare(CLONE_NEWNS) != 0) {
        return false;
    }
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           ::mount("tmpfs", "/usr/local", "tmpfs", 0, "mode=0755") == 0;
}

// The folders an installed agent writes to, each an empty tmpfs; the last two are every user's (sticky).
// /Volumes takes the disk images hdiutil attaches without a mount folder.
constexpr const char* kAgentFolders[] = {"/usr/local",
                                         "/Library",
                                         "/var/run/xpc",
                                         "/Volumes",
                                         "/var/run/DistributedNotifications",
                                         "/var/db/receipts",
                                         "/var/log/unifiedlog",
                                         "/private/tmp"};

bool makeFolders(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        if (::mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

std::string parentOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The deepest folder of `path` that exists, links resolved (/var/run is /run), and the part still missing.
std::pair<std::string, std::string> existingPart(const std::string& path) {
    std::string existing = path, missing;
    while (existing != "/" && ::access(existing.c_str(), F_OK) != 0) {
        const std::size_t slash = existing.rfind('/');
        missing = existing.substr(slash) + missing;
        existing = parentOf(existing);
    }
    char resolved[PATH_MAX];
    if (::realpath(existing.c_str(), resolved)) existing = resolved;
    return {existing, missing};
}

// A tmpfs at `staging` with the owner, mode and entries of `folder` (folders and files bound in, links copied):
// laid over the folder, it takes new entries in this namespace only, where a mkdir would reach the machine's
// own file system. `empty` names an entry left as an empty folder. An entry that cannot be bound is left out.
bool copyFolderShape(const std::string& folder, const std::string& staging, const char* empty = nullptr) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0 || ::mount("tmpfs", staging.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
        ::chmod(staging.c_str(), info.st_mode & 07777) != 0 || ::chown(staging.c_str(), info.st_uid, info.st_gid) != 0)
        return false;
    DIR* entries = ::opendir(folder.c_str());
    if (!entries) return false;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string from = joined(folder, name), to = joined(staging, name);
        struct stat item {};
        if (::lstat(from.c_str(), &item) != 0) continue;
        if (empty && name == empty) {
            ::mkdir(to.c_str(), 0555);
        } else if (S_ISLNK(item.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlink(from.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (::symlink(target, to.c_str()) == 0) ::lchown(to.c_str(), item.st_uid, item.st_gid);
        } else if (S_ISDIR(item.st_mode)) {
            if (::mkdir(to.c_str(), 0755) == 0 &&
                ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                ::rmdir(to.c_str());
        } else {
            const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) ::close(fd);
            if (fd >= 0 && ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                ::unlink(to.c_str());
        }
    }
    ::closedir(entries);
    return true;
}

// Lays a namespace-only copy of `folder` over it (copyFolderShape), built in a staging folder under /proc:
// the root folder's copy becomes the namespace's root (pivot_root), another is moved over its folder.
bool layOver(const std::string& folder, int& staged) {
    if (folder == "/") {
        // Every entry of the machine's root but /proc, then the switch; /proc is scratch space again after.
        return ::mkdir("/proc/root", 0755) == 0 && copyFolderShape("/", "/proc/root", "proc") &&
               ::mkdir("/proc/root/.old-root", 0700) == 0 &&
               ::syscall(SYS_pivot_root, "/proc/root", "/proc/root/.old-root") == 0 && ::chdir("/") == 0 &&
               ::umount2("/.old-root", MNT_DETACH) == 0 && ::rmdir("/.old-root") == 0 &&
               ::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0700") == 0;
    }
    const std::string staging = "/proc/" + std::to_string(++staged);
    return ::mkdir(staging.c_str(), 0755) == 0 && copyFolderShape(folder, staging) &&
           ::mount(staging.c_str(), folder.c_str(), nullptr, MS_MOVE, nullptr) == 0;
}

// Makes each agent folder an empty tmpfs, and the supervisor's control folder. A folder the machine lacks is
// made in a copy of its nearest existing parent laid over that parent in this namespace, never on the
// machine. /proc is the scratch space (this namespace's own proc is mounted there afterwards).
constexpr const char* kSystemVersionFolder = "/System/Library/CoreServices";

bool makeAgentFolders(bool systemVersion) {
    if (::mount("tmpfs", "/proc", "tmpfs", 0, "mode=0700") != 0) return false;
    // Folders whose new entries stay in this namespace: the copies laid over and the agent folders' tmpfs.
    std::vector<std::string> ours;
    const auto covered = [&](const std::string& folder) {
        for (const std::string& mine : ours)
            if (folder == mine || (mine != "/" && folder.rfind(mine + "/", 0) == 0)) return true;
        return false;
    };
    int staged = 0;
    // `mode` null: the folder only, no tmpfs of its own.
    const auto make = [&](const std::string& path, const char* mode) {
        const auto [existing, missing] = existingPart(path);
        if (!missing.empty() && !covered(existing)) {
            if (!layOver(existing, staged)) return false;
            ours.push_back(existing);
        }
        const std::string made = (existing == "/" ? "" : existing) + missing;
        if (!makeFolders(made)) return false;
        if (!mode) return true;
        ours.push_back(made);
        return ::mount("tmpfs", made.c_str(), "tmpfs", 0, mode) == 0;
    };
    for (const char* folder : kAgentFolders) {
        const bool shared = std::strcmp(folder, "/var/log/unifiedlog") == 0 || std::strcmp(folder, "/private/tmp") == 0;
        if (!make(folder, shared ? "mode=1777" : "mode=0755")) return false;
    }
    if (systemVersion && !make(kSystemVersionFolder, "mode=0755")) return false;
    // logind's state of its own (seats, sessions, users), so tests name the console user and its display.
    if (!make("/run/systemd", "mode=0755")) return false;
    for (const char* folder : {"/run/systemd/seats", "/run/systemd/sessions", "/run/systemd/users"})
        if (!makeFolders(folder)) return false;
    return make("/var/run/launchd", nullptr) && ::umount2("/proc", MNT_DETACH) == 0;
}

// A small file's copy, made by this process (root in the namespace).
bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    bool ok = out >= 0;
    char buffer[4096];
    for (ssize_t got; ok && (got = ::read(in, buffer, sizeof buffer)) != 0;)
        ok = got > 0 && ::write(out, buffer, static_cast<size_t>(got)) == got;
    ::close(in);
    if (out >= 0) ok = ::close(out) == 0 && ok;
    return ok;
}

// The first process of the namespace: makes the mounts, reports, then reaps whatever is reparented to it
// until its standard input closes (its end ends every process of the namespace).
int holdNamespace(const std::string& accounts, int ready, char** init) {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child, nullptr);
    const int reaped = ::signalfd(-1, &child, SFD_CLOEXEC);
    const std::string systemVersion = accounts + "/SystemVersion.plist";
    const bool laysOutSystemVersion = ::access(systemVersion.c_str(), F_OK) == 0;
    bool ok = reaped >= 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              makeAgentFolders(laysOutSystemVersion) &&
              ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
    // The supervisor's job folder and its private control folder.
    ok = ok && ::mkdir("/Library/LaunchDaemons", 0755) == 0 &&
         ::mount("tmpfs", "/var/run/launchd", "tmpfs", 0, "mode=0700") == 0;
    for (const char* file : {"passwd", "group"})
        ok = ok && ::mount((accounts + "/" + file).c_str(), (std::string("/etc/") + file).c_str(), nullptr, MS_BIND,
                           nullptr) == 0;
    // Optional: names the namespace resolves otherwise, and a folder of the machine as the log store (kept
    // after the namespace ends).
    if (ok && ::access((accounts + "/hosts").c_str(), F_OK) == 0)
        ok = ::mount((accounts + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    if (ok && ::access((accounts + "/unifiedlog").c_str(), F_OK) == 0)
        ok = ::mount((accounts + "/unifiedlog").c_str(), "/var/log/unifiedlog", nullptr, MS_BIND, nullptr) == 0;
    if (ok && laysOutSystemVersion)
        ok = copyFile(systemVersion, std::string(kSystemVersionFolder) + "/SystemVersion.plist", 0644);
    if (!ok) {
        std::fprintf(stderr, "bx_test_launcher: cannot make the agent's mounts: %s\n", std::strerror(errno));
        return kCannotIsolate;
    }
    if (::write(ready, "R", 1) != 1) return 70;
    ::close(ready);
    if (init) {
        ::close(reaped);
        ::sigprocmask(SIG_UNBLOCK, &child, nullptr);
        ::execv(init[0], init);
        std::fprintf(stderr, "bx_test_launcher: cannot execute %s: %s\n", init[0], std::strerror(errno));
        return 127;
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {reaped, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 70;
        if (fds[1].revents) {
            signalfd_siginfo info;
            while (::read(reaped, &info, sizeof info) < 0 && errno == EINTR) {
            }
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
        }
        if (fds[0].revents) {
            char buffer[256];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return 0;
        }
    }
}

int agentNamespace(const std::string& accounts, char** init) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
        std::fprintf(stderr, "bx_test_launcher: a private mount and PID namespace needs root: %s\n",
                     std::strerror(errno));
        return kCannotIsolate;
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 70;
    const pid_t first = ::fork();
    if (first < 0) return 70;
    if (first == 0) {
        ::close(ready[0]);
        ::_exit(holdNamespace(accounts, ready[1], init));
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1) {
        std::printf("READY %d\n", static_cast<int>(first));
        std::fflush(stdout);
    }
    // With a supervisor as the first process, the namespace also ends when whoever holds it is gone (its end
    // closes our standard input, even when it was killed): the first process's end takes every other down.
    const int ended = init ? static_cast<int>(::syscall(SYS_pidfd_open, first, 0)) : -1;
    if (ended >= 0) {
        pollfd fds[2] = {{0, POLLIN, 0}, {ended, POLLIN, 0}};
        while (!fds[1].revents) {
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[0].revents) {
                char buffer[256];
                const ssize_t n = ::read(0, buffer, sizeof buffer);
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                    ::kill(first, SIGKILL);
                    break;
                }
            }
        }
    }
    int status = 0;
    while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
    }
    // No exit handlers: this process's /proc is now the namespace's, where it has no entry.
    std::fflush(nullptr);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 70);
}

std::optional<unsigned> id(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno || end == text || *end || value > 65535) return std::nullopt;
    return static_cast<unsigned>(value);
}

int usage() {
    std::fprintf(stderr,
                 "usage: bx_test_launcher [--user <uid> --group <gid> [--groups <gid>,...]] [--installed-agent] "
                 "--path <program> -- <argv[0]> [arguments]\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--agent-namespace") == 0) return agentNamespace(argv[2], nullptr);
    if (argc > 4 && std::strcmp(argv[1], "--agent-namespace") == 0 && std::strcmp(argv[3], "--init") == 0)
        return agentNamespace(argv[2], argv + 4);
    std::optional<unsigned> user, group;
    std::vector<gid_t> groups;
    bool installed = false;
    const char* path = nullptr;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--user") == 0 && hasValue) {
            if (!(user = id(argv[++i]))) return usage();
        } else if (std::strcmp(argv[i], "--group") == 0 && hasValue) {
            if (!(group = id(argv[++i]))) return usage();
        } else if (std::strcmp(argv[i], "--groups") == 0 && hasValue) {
            std::string list = argv[++i];
            for (std::size_t at = 0; at <= list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                const auto g = id(list.substr(at, comma - at).c_str());
                if (!g) return usage();
                groups.push_back(*g);
                at = comma + 1;
            }
        } else if (std::strcmp(argv[i], "--path") == 0 && hasValue) {
            path = argv[++i];
        } else if (std::strcmp(argv[i], "--installed-agent") == 0) {
            installed = true;
        } else {
            return usage();
        }
    }
    if (!path || i + 1 >= argc || user.has_value() != group.has_value()) return usage();
    if (installed && !isolateInstalledPaths()) {
        std::fprintf(stderr, "bx_test_launcher: cannot isolate the installed paths: %s\n", std::strerror(errno));
        return kCannotIsolate;
    }
    if (user) {
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(*group, *group, *group) != 0 ||
            ::setresuid(*user, *user, *user) != 0) {
            std::fprintf(stderr, "bx_test_launcher: cannot become uid %u: %s\n", *user, std::strerror(errno));
            return 71;
        }
    }
    ::execv(path, argv + i + 1);
    std::fprintf(stderr, "bx_test_launcher: cannot execute %s: %s\n", path, std::strerror(errno));
    return 127;
}
