#include "Common/PlatformKit/zip/ZipCompressBuffer.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <thread>

#include "Frameworks/Lifetime/Lifetime.h"
#include "tests/support/ZipTestSupport.h"

using namespace ziptest;

TEST(CZipCompressBufferTest, EmptyInputIsOneEmptyFinalBlock) {
    EXPECT_EQ(pk::CZipCompressBuffer::Compress({}), (Bytes{0x03, 0x00}));
}

TEST(CZipCompressBufferTest, OutputIsRawDeflateThatInflatesBack) {
    std::mt19937 rng(3);
    auto text = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>("abcdefgh \n"[rng() % 10]);
        return b;
    };
    auto noise = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        return b;
    };
    // Below one 128 KiB chunk, exactly one, and several (incompressible, so the output spans chunks too).
    for (const Bytes& input : {text(1), text(1000), text(0x20000), noise(0x20000), noise(3 * 0x20000 + 17)}) {
        SCOPED_TRACE(input.size());
        Bytes out = pk::CZipCompressBuffer::Compress(input);
        std::optional<Bytes> back = rawInflate(out);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, input);
        // No zlib header in front, and no Adler-32 behind (rawInflate refuses bytes after the stream).
        EXPECT_NE(out[0], 0x78);
    }
}

TEST(CZipCompressBufferTest, CompressesAtTheHighestLevel) {
    Bytes input(200000);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>((i * i) % 251);
    EXPECT_EQ(pk::CZipCompressBuffer::Compress(input), rawDeflate(input, 9));
}

namespace {
Bytes Zlib9(const Bytes& input) {
    uLongf size = compressBound(static_cast<uLong>(input.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, input.data(), static_cast<uLong>(input.size()), 9), Z_OK);
    out.resize(size);
    return out;
}
Bytes Plain(const qvstd::zeromemory_bytes& bytes) { return Bytes(bytes.begin(), bytes.end()); }
}  // namespace

// The thread's reused stream starts afresh at every call, whatever the call before left behind: each output
// is zlib's own level-9 stream of that input, alone.
TEST(CZipCompressBufferTest, ZlibStreamsOfAReusedStateAreThoseOfAFreshOne) {
    std::mt19937 rng(5);
    Bytes noise(300000);
    for (auto& x : noise) x = static_cast<uint8_t>(rng());
    Bytes text(70000);
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("result "[i % 7]);
    const std::vector<Bytes> inputs{{}, {'x'}, text, noise, {}, Bytes(1000, 0), text};
    for (int round = 0; round < 2; ++round) {
        for (const Bytes& input : inputs) {
            SCOPED_TRACE(input.size());
            EXPECT_EQ(Plain(pk::CZipCompressBuffer::CompressZlib(input.data(), input.size())), Zlib9(input));
            // The raw form between two zlib calls shares the state and must not disturb it.
            EXPECT_EQ(pk::CZipCompressBuffer::Compress(input), rawDeflate(input, 9));
        }
    }
    // Another thread has its own state.
    Bytes fromThread;
    lifetime::startThread([&] {
        fromThread = Plain(pk::CZipCompressBuffer::CompressZlib(text.data(), text.size()));
    }).join();
    EXPECT_EQ(fromThread, Zlib9(text));
}
