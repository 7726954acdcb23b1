/*
 * Reads the block counts of the file system that holds a path and returns them as bytes, or throws
 * with the system's error text.
 */
#include "Common/PlatformKit/io/Volume.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/io/FileSystemItems.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace pk::io {

CVolume::SpaceInfo CVolume::GetSpaceOnVolume(const std::string& path) {
    struct statvfs stats;
    if (::statvfs(path.c_str(), &stats) != 0) {
        // Saved first, since building the message may change errno.
        const int code = errno;
        throw pk::CInvalidOperationException(
            pk::CString::Format("Could not access volume size: %s (%d)", detail::ErrorText(code).c_str(), code),
            "GetSpaceOnVolume", __FILE__, __LINE__);
    }
    // The counts are in f_frsize units, and 64 bits keep the products from overflowing: 4096 *
    // 1000 blocks are 4,096,000 bytes.
    const uint64_t blockSize = stats.f_frsize;
    SpaceInfo info;
    info.total = blockSize * stats.f_blocks;
    info.free = blockSize * stats.f_bfree;
    info.available = blockSize * stats.f_bavail;
    return info;
}

}  // namespace pk::io
