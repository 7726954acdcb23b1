#pragma once

#include <cstdint>
#include <string>

namespace pk::io {

class CVolume {
public:
    struct SpaceInfo {
        uint64_t total = 0;      // all blocks
        uint64_t free = 0;       // free blocks
        uint64_t available = 0;  // free blocks an unprivileged process may use
    };

    // Space of the volume that holds the path.
    static SpaceInfo GetSpaceOnVolume(const std::string& path);
};

}  // namespace pk::io
