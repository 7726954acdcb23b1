#pragma once

// Waiting for processes that are not the test's children (its own children are bxtest::Child), and
// stopping the programs a test started from its own folder. Bundled services run detached (re-parented to init), so a test never sees them
// as children; left alone they would outlive the test.

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "Frameworks/Program/AddressSanitizer.h"
#ifdef BX_ADDRESS_SANITIZER
#include <sanitizer/allocator_interface.h>
#endif

namespace bxtest {

// True once the process has ended (a zombie counts), false when it still runs after `timeout`.
inline bool waitForExitOf(int pidfd, std::chrono::milliseconds timeout) {
    pollfd p{pidfd, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

inline bool waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;  // already gone (and reaped)
    const bool ended = waitForExitOf(fd, timeout);
    ::close(fd);
    return ended;
}

struct ProcessSize {
    size_t residentMiB = 0;
    size_t threads = 0;  // 0: the process could not be read (a live one has at least one)
};

// From /proc/<pid>/status ("self" for this process); its lines are "Key:<blanks>value[ kB]".
inline ProcessSize processSizeOf(const std::string& pid) {
    ProcessSize size;
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
        const auto value = [&line](size_t at) {
            return static_cast<size_t>(std::strtoull(line.c_str() + at, nullptr, 10));
        };
        if (line.rfind("VmRSS:", 0) == 0) size.residentMiB = value(6) / 1024;
        if (line.rfind("Threads:", 0) == 0) size.threads = value(8);
    }
    return size;
}

// The heap this process uses now: what it holds, not what the allocator keeps. Under AddressSanitizer the
// resident size also counts the freed blocks it quarantines (up to 256 MB), which no program holds.
inline size_t heapInUseBytes() {
#ifdef BX_ADDRESS_SANITIZER
    return __sanitizer_get_current_allocated_bytes();
#else
    return ::mallinfo2().uordblks;
#endif
}

// Ends every process whose program lies inside `folder` (SIGTERM, then SIGKILL after 5 s) and waits
// until they are gone. Returns how many there were.
inline int stopProgramsUnder(const std::filesystem::path& folder) {
    const std::string prefix = folder.string() + "/";
    std::vector<int> pidfds;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str()));
        if (pid <= 0 || pid == ::getpid()) continue;
        std::error_code unreadable;
        const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", unreadable).string();
        if (unreadable || exe.compare(0, prefix.size(), prefix) != 0) continue;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) continue;
        ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
        pidfds.push_back(fd);
    }
    for (int fd : pidfds) {
        if (!waitForExitOf(fd, std::chrono::seconds(5))) {
            ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
            waitForExitOf(fd, std::chrono::seconds(5));
        }
        ::close(fd);
    }
    return static_cast<int>(pidfds.size());
}

}  // namespace bxtest
