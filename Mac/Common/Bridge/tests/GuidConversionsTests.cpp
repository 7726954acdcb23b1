/*
 * Checks that a GUID keeps its 16 bytes, in order, on the way to a platform UUID and back, and
 * that a nil UUID is refused with an exception.
 */
#include <gtest/gtest.h>

#include "Common/PlatformKit/core/Exception.h"
#include "Mac/Common/Bridge/GuidConversions.h"

namespace {

TEST(GuidConversionsTest, RoundTripKeepsEveryByteInOrder) {
    // No two bytes are equal, so a swap within any group of the text form would show.
    const pk::CGuid guid(pk::CGuid::Bytes{0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x6A, 0x7B, 0x8C, 0x9D, 0xAE, 0xBF, 0xC0,
                                          0xD1, 0xE2, 0xF3});
    const ns::Value native = convertXToNative(guid);
    ASSERT_TRUE(native.isUUID());
    EXPECT_EQ(native.uuid()->UUIDString(), "0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3");
    EXPECT_EQ(native.uuid()->bytes(), guid.GetBytes());
    EXPECT_EQ(convertNativeToX(native.uuid()), guid);
    EXPECT_EQ(convertNativeToX(*native.uuid()), guid);

    const pk::CGuid generated = pk::CGuid::Generate();
    EXPECT_EQ(convertNativeToX(convertXToNative(generated).uuid()), generated);
}

TEST(GuidConversionsTest, NilUuidThrowsInvalidGuidFormat) {
    // The text is a well-formed UUID, but the value is a string, so uuid() yields nil.
    const ns::Value notAUuid("0A1B2C3D-4E5F-6A7B-8C9D-AEBFC0D1E2F3");
    try {
        convertNativeToX(notAUuid.uuid());
        // Without this line the test would pass when nothing is thrown.
        ADD_FAILURE() << "no exception";
    } catch (const pk::CArgumentException& e) {
        EXPECT_EQ(e.GetErrorMessage(), "'Invalid guid format': parameter name: 'value'");
    }
    // The all-zero UUID is a UUID, not nil.
    EXPECT_EQ(convertNativeToX(ns::UUID()), pk::CGuid());
}

}  // namespace
