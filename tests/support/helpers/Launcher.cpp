// Starts a test's child as another user and/or in a private mount namespace, then execs it:
//   bx_test_launcher [--user <uid> --group <gid> [--groups <gid>,...]] [--installed-agent] --path <program>
//                    -- <argv[0]> <arguments>
// A plain main with no program object: unsharing a user namespace needs a single-threaded process, and
// nothing here outlives the exec. Exit status 77 when the namespace is refused, 71 when the user cannot be
// taken, 64 for a wrong call, 127 when the program cannot be executed.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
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
