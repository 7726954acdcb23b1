/*
 * Finds processes by walking /proc and comparing each executable's path with the folder, then ends
 * them through pidfds. A match is opened, checked again and sent SIGTERM; the pidfds are then
 * polled together, and those still open after the grace period get SIGKILL and a second wait. An
 * entry of -1 in the shared pidfd vector marks a process that has ended and whose descriptor is
 * closed.
 */
#include "qvagentd/Uninstall/AgentPrograms.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace qvagentd {

namespace {

constexpr std::string_view kDeleted = " (deleted)";

// The executable of a process as the kernel names it, without the mark of a deleted file.
std::optional<fs::path> executableOf(pid_t pid) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;  // a kernel thread, a zombie, or gone
    std::string path(buffer, static_cast<size_t>(n));
    // The strict comparison keeps a path that is nothing but the mark from shrinking to an empty
    // one.
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    return fs::path(path);
}

// The prefix has to end in a slash: "/opt/agent/" does not match "/opt/agent2/x", which
// "/opt/agent" would.
bool inside(const fs::path& executable, const std::string& prefix) {
    return executable.native().compare(0, prefix.size(), prefix) == 0;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// ESRCH counts as success, because a process that has already ended is the wanted result.
bool pidfdSignal(int pidfd, int signal) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0 || errno == ESRCH;
}

// Waits until every pidfd is readable (its process ended) or the time is up; ended ones are closed and
// set to -1. True when all have ended.
bool waitForEnds(std::vector<int>& pidfds, std::chrono::milliseconds limit) {
    // One deadline for all rounds, so that neither an interrupted poll nor a process ending early
    // extends the wait.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<pollfd> polls;
        for (const int fd : pidfds)
            if (fd >= 0) polls.push_back({fd, POLLIN, 0});
        // Also the way out for an empty vector, so a search without matches does not wait.
        if (polls.empty()) return true;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int ready =
            ::poll(polls.data(), polls.size(), static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
        if (ready < 0 && errno != EINTR) return false;
        for (const auto& p : polls)
            if (p.revents != 0)
                for (int& fd : pidfds)
                    if (fd == p.fd) {
                        ::close(fd);
                        // Keeps later loops from signalling or closing a descriptor number that
                        // may by then belong to something else.
                        fd = -1;
                    }
    }
}

}  // namespace

std::vector<pid_t> endProgramsIn(const fs::path& folder, const std::function<bool(const fs::path&)>& spared,
                                 std::chrono::milliseconds grace) {
    std::vector<pid_t> ended;
    std::error_code ec;
    // The kernel reports executables with links resolved, so the folder is resolved too; if that
    // fails, the path is used as given.
    const fs::path real = fs::weakly_canonical(folder, ec);
    std::string prefix = (ec ? folder : real).lexically_normal().string();
    // With "/" as the prefix, every process on the system would match.
    if (prefix.empty() || prefix == "/") return ended;
    if (prefix.back() != '/') prefix += '/';

    std::vector<int> pidfds;
    const pid_t self = ::getpid();
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == self) continue;
        const auto executable = executableOf(pid);
        if (!executable || !inside(*executable, prefix) || (spared && spared(*executable))) continue;
        const int pidfd = pidfdOpen(pid);
        if (pidfd < 0) continue;  // already gone
        // The pid may have been reused between the look and the pidfd: the pidfd's process is checked again.
        const auto again = executableOf(pid);
        // The pidfd is fixed to one process, so an unchanged path read after opening it shows that
        // the signal goes to the program that was matched.
        if (!again || *again != *executable || !pidfdSignal(pidfd, SIGTERM)) {
            ::close(pidfd);
            continue;
        }
        pidfds.push_back(pidfd);
        ended.push_back(pid);
    }
    if (!waitForEnds(pidfds, grace)) {
        for (const int fd : pidfds)
            if (fd >= 0) pidfdSignal(fd, SIGKILL);
        waitForEnds(pidfds, grace);
    }
    for (const int fd : pidfds)
        if (fd >= 0) ::close(fd);
    return ended;
}

}  // namespace qvagentd
