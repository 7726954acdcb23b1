#pragma once

// The input of a fuzz target as a file: one memory file per process, rewritten for every input and opened
// by its /proc path, as the code under test opens a file on disk.

#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace bxtest {

// The path of the memory file, now holding exactly these bytes.
inline const std::string& fuzzInputFile(const uint8_t* data, size_t size) {
    static const int fd = [] {
        const int made = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (made < 0) std::abort();
        return made;
    }();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    return path;
}

}  // namespace bxtest
