#include "Mac/Common/Utility/RunningProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// argv[0] as the kernel keeps it for this process.
std::string firstArgument() {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    std::array<char, 4096> buffer;
    ssize_t n;
    // argv[0] ends at the first NUL; a path is at most PATH_MAX long.
    while (text.find('\0') == std::string::npos && text.size() < 8192 &&
           (n = read(fd, buffer.data(), buffer.size())) > 0)
        text.append(buffer.data(), static_cast<std::size_t>(n));
    close(fd);
    auto end = text.find('\0');
    return end == std::string::npos ? std::string() : text.substr(0, end);
}

bool executablePath(const char* pid, std::string& path) {
    char buffer[4096] = {};
    std::string link = std::string("/proc/") + pid + "/exe";
    ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return false;  // gone, a kernel thread, or another user's process we may not inspect
    path.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

bool RunningProcesses::amIAlone() {
    const std::string self = firstArgument();
    if (self.empty()) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) return false;
    int count = 0;
    std::string path;
    while (dirent* entry = readdir(proc.get())) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
        if (executablePath(entry->d_name, path) && path == self) ++count;
    }
    return count == 1;
}
