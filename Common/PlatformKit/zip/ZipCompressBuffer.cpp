/*
 * Compresses a buffer in memory with zlib and appends the result to a byte container. Both public
 * methods go through DeflateInto, which resets the calling thread's stream and writes a complete
 * zlib stream. Compress then trims the wrapper to leave raw DEFLATE, while CompressZlib returns
 * the stream as it is.
 */
#include "Common/PlatformKit/zip/ZipCompressBuffer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

namespace {

// The thread's level-9 zlib-format stream, made on first use and ended with the thread.
class ThreadDeflater {
public:
    ThreadDeflater() = default;
    // A copy would hold the same zlib state pointer, and both destructors would end it.
    ThreadDeflater(const ThreadDeflater&) = delete;
    ThreadDeflater& operator=(const ThreadDeflater&) = delete;
    ~ThreadDeflater() {
        if (m_ready) deflateEnd(&m_stream);
    }

    // A stream at its start: the previous call may have left it anywhere, a failure included.
    z_stream& Reset() {
        if (!m_ready) {
            // Null allocator fields, which deflateInit reads, select zlib's own allocation
            // functions.
            m_stream = z_stream{};
            const int result = deflateInit(&m_stream, Z_BEST_COMPRESSION);
            if (result != Z_OK)
                throw CInvalidOperationException(CString::Format("deflateInit returned %d", result), "Compress",
                                                 __FILE__, __LINE__);
            // Set only after a successful init, so a failed one is tried again at the next call
            // and the destructor never ends a stream that was not set up.
            m_ready = true;
        } else if (const int result = deflateReset(&m_stream); result != Z_OK) {
            throw CInvalidOperationException(CString::Format("deflateInit returned %d", result), "Compress", __FILE__,
                                             __LINE__);
        }
        return m_stream;
    }

private:
    z_stream m_stream{};
    bool m_ready = false;
};

template <typename Buffer>
void DeflateInto(const uint8_t* data, size_t size, Buffer& output) {
    // avail_in is a uInt, so with 32 bits a size of 4 GiB + 5 would be cut to 5 by the cast below
    // and compress the wrong input without an error.
    if (size > std::numeric_limits<uInt>::max())
        throw CInvalidOperationException("input of 4 GiB or more", "Compress", __FILE__, __LINE__);
    thread_local ThreadDeflater deflater;
    z_stream& stream = deflater.Reset();
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(size);
    // One pass into a buffer of zlib's bound; the loop only serves a bound beyond one call's reach.
    const size_t start = output.size();
    // Asked after Reset, since the bound depends on the stream's settings.
    size_t room = deflateBound(&stream, static_cast<uLong>(size));
    output.resize(start + room);
    size_t written = 0;
    for (;;) {
        // Grows by half plus 64: a full room of 100 becomes 214.
        if (written == room) {
            room += room / 2 + 64;
            output.resize(start + room);
        }
        const size_t free = std::min<size_t>(room - written, std::numeric_limits<uInt>::max());
        // Worked out anew on each pass, because resize may have moved the buffer.
        stream.next_out = output.data() + start + written;
        stream.avail_out = static_cast<uInt>(free);
        const int result = deflate(&stream, Z_FINISH);
        // avail_out now holds the unused part: 100 offered and 30 left means 70 written.
        written += free - stream.avail_out;
        if (result == Z_STREAM_END) break;
        // With Z_FINISH, Z_OK means that the output space ran out before the end, so the loop goes
        // on with more. Other results are failures, and the output goes back to its length at
        // entry.
        if (result != Z_OK) {
            output.resize(start);
            throw CInvalidOperationException(CString::Format("deflate(finish) returned %d", result), "Compress",
                                             __FILE__, __LINE__);
        }
    }
    output.resize(start + written);
}

}  // namespace

std::vector<uint8_t> CZipCompressBuffer::Compress(const std::vector<uint8_t>& input) {
    std::vector<uint8_t> output;
    DeflateInto(input.data(), input.size(), output);
    // Cut the zlib wrapper: its two header bytes and the Adler-32 trailer.
    if (output.size() < 6)
        throw CInvalidOperationException("deflate(finish) returned a short stream", "Compress", __FILE__, __LINE__);
    // The size check covers both cuts. Empty input gives 8 bytes, of which the 2 data bytes
    // remain.
    output.erase(output.end() - 4, output.end());
    output.erase(output.begin(), output.begin() + 2);
    return output;
}

qvstd::zeromemory_bytes CZipCompressBuffer::CompressZlib(const uint8_t* data, size_t size) {
    qvstd::zeromemory_bytes output;
    DeflateInto(data, size, output);
    return output;
}

}  // namespace pk
