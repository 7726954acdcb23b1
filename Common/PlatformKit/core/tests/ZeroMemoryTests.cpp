/*
 * Checks that memory holding secrets is zeroed: by the guard when its scope ends normally or by an
 * exception, and by SecureZero on a plain array. The wiping containers are checked for ordinary
 * string and vector behaviour.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "Common/PlatformKit/core/ZeroMemory.h"

namespace {

// A buffer whose storage outlives clear(), so the wipe can be observed.
struct FixedBuffer {
    std::array<char16_t, 4> units{u'p', u'w', u'd', u'!'};
    // clear() resets only this count and leaves the units alone, so zeros found in them must come
    // from the guard.
    size_t used = 4;
    char16_t* data() { return units.data(); }
    size_t size() const { return used; }
    void clear() { used = 0; }
};

TEST(ZeroMemory, GuardWipesAndEmptiesItsBuffer) {
    FixedBuffer buffer;
    {
        pk::CZeroMemoryGuard<FixedBuffer> guard(buffer);
        EXPECT_EQ(u'p', buffer.units[0]);
    }
    EXPECT_EQ(0u, buffer.size());
    for (char16_t unit : buffer.units) EXPECT_EQ(0, unit);
}

TEST(ZeroMemory, GuardWipesOnException) {
    FixedBuffer buffer;
    try {
        pk::CZeroMemoryGuard<FixedBuffer> guard(buffer);
        // Unwinding destroys the guard before the handler is entered, so the buffer is already
        // wiped when the loop below reads it.
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    for (char16_t unit : buffer.units) EXPECT_EQ(0, unit);
}

TEST(ZeroMemory, SecureZeroAndWipingContainers) {
    char bytes[5] = {'s', 'e', 'c', 'r', 't'};
    qvstd::details::SecureZero(bytes, sizeof bytes);
    for (char b : bytes) EXPECT_EQ(0, b);
    // A null pointer with length zero must be accepted.
    qvstd::details::SecureZero(nullptr, 0);

    qvstd::zeromemory_string secret(100, 'k');
    secret += "tail";
    EXPECT_EQ(104u, secret.size());
    qvstd::zeromemory_bytes key(64, 0xAB);
    key.resize(1000, 0xCD);  // reallocates through the wiping allocator
    // The 64 old bytes must survive the move to a larger block, and the 936 added ones take the
    // new fill value.
    EXPECT_EQ(0xAB, key[0]);
    EXPECT_EQ(0xCD, key[999]);
}

}  // namespace
