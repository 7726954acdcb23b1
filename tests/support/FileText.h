// A whole file's bytes, read with plain reads into a string sized from the start: a stream copy
// (`ostringstream << rdbuf()`) moved every byte several times through a growing buffer, and under the
// sanitizer that cost an installed agent's tree (500 MB) 15-25 s of CPU against 5-9 s this way; a character
// at a time, most of a minute. Empty when the file cannot be read.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

namespace bxtest {

inline std::string fileText(const std::filesystem::path& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[1 << 16];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

}  // namespace bxtest
