#include "Common/PlatformKit/zip/ZipCompressBuffer.h"

#include <gtest/gtest.h>

#include <random>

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
