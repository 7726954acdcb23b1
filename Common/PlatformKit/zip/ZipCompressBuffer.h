#pragma once
// DEFLATE of a buffer in memory at the highest level. Each thread keeps one deflate state and resets it
// between calls: a fresh state is some 270 KB of new pages, which cost milliseconds where the
// compression of a small buffer costs microseconds.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Common/PlatformKit/core/ZeroMemory.h"

namespace pk {

class CZipCompressBuffer {
public:
    // Raw DEFLATE (RFC 1951): no zlib header, no checksum. Inputs of 4 GiB or more are refused; zlib
    // failures throw pk::CInvalidOperationException.
    static std::vector<uint8_t> Compress(const std::vector<uint8_t>& input);
    // The whole zlib stream (RFC 1950: header, data, Adler-32) into a buffer wiped when it is released,
    // for plain text on its way to a cipher. The same limits and failures.
    static qvstd::zeromemory_bytes CompressZlib(const uint8_t* data, size_t size);
};

}  // namespace pk
