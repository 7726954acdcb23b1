#include "Common/PlatformKit/zip/ZipCompressBuffer.h"

#include <zlib.h>

#include <limits>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

namespace {
constexpr size_t kChunk = 0x20000;

struct DeflateEnd {
    z_stream* stream;
    ~DeflateEnd() { deflateEnd(stream); }
};
}  // namespace

std::vector<uint8_t> CZipCompressBuffer::Compress(const std::vector<uint8_t>& input) {
    if (input.size() > std::numeric_limits<uInt>::max())
        throw CInvalidOperationException("input of 4 GiB or more", "Compress", __FILE__, __LINE__);
    std::vector<uint8_t> output;
    std::vector<uint8_t> chunk(kChunk);
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(input.data());
    stream.avail_in = static_cast<uInt>(input.size());
    stream.next_out = chunk.data();
    stream.avail_out = kChunk;

    int result = deflateInit(&stream, Z_BEST_COMPRESSION);
    if (result != Z_OK)
        throw CInvalidOperationException(CString::Format("deflateInit returned %d", result), "Compress", __FILE__,
                                         __LINE__);
    DeflateEnd end{&stream};

    auto flushFullChunk = [&] {
        if (stream.avail_out == 0) {
            output.insert(output.end(), chunk.begin(), chunk.end());
            stream.next_out = chunk.data();
            stream.avail_out = kChunk;
        }
    };
    while (stream.avail_in > 0) {
        result = deflate(&stream, Z_NO_FLUSH);
        if (result != Z_OK && result != Z_BUF_ERROR)
            throw CInvalidOperationException(CString::Format("deflate returned %d", result), "Compress", __FILE__,
                                             __LINE__);
        flushFullChunk();
    }
    while (result == Z_OK || result == Z_BUF_ERROR) {
        flushFullChunk();
        result = deflate(&stream, Z_FINISH);
    }
    if (result != Z_STREAM_END)
        throw CInvalidOperationException(CString::Format("deflate(finish) returned %d", result), "Compress", __FILE__,
                                         __LINE__);
    output.insert(output.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(kChunk - stream.avail_out));

    // Cut the zlib wrapper: its two header bytes and the Adler-32 trailer.
    if (output.size() < 6)
        throw CInvalidOperationException("deflate(finish) returned a short stream", "Compress", __FILE__, __LINE__);
    output.erase(output.end() - 4, output.end());
    output.erase(output.begin(), output.begin() + 2);
    return output;
}

}  // namespace pk
