#pragma once
// Raw DEFLATE (RFC 1951) of a buffer in memory at the highest level: no zlib header, no checksum.

#include <cstdint>
#include <vector>

namespace pk {

class CZipCompressBuffer {
public:
    // Inputs of 4 GiB or more are refused; zlib failures throw pk::CInvalidOperationException.
    static std::vector<uint8_t> Compress(const std::vector<uint8_t>& input);
};

}  // namespace pk
