/*
 * Loops over write(2) or pwrite(2) until the whole buffer is taken or a real error comes.
 */
#include "Frameworks/Foundation/Descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace ns {

namespace {

// `write` also gets the bytes done so far, so pwrite can move its offset: at offset 100, after 4
// of 10 bytes, it writes 6 at 104.
template <class Write>
bool writeLoop(const char* bytes, std::size_t count, Write&& write) {
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = write(bytes + done, count - done, done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A zero return sets no errno.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool writeAll(int fd, const void* bytes, std::size_t count) {
    return writeLoop(static_cast<const char*>(bytes), count,
                     [fd](const char* p, std::size_t n, std::size_t) { return ::write(fd, p, n); });
}

bool writeAllAt(int fd, std::string_view bytes, off_t offset) {
    return writeLoop(bytes.data(), bytes.size(), [fd, offset](const char* p, std::size_t n, std::size_t done) {
        return ::pwrite(fd, p, n, offset + static_cast<off_t>(done));
    });
}

}  // namespace ns
