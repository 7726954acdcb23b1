/*
 * Checks two values exchanged over IPC: certificate serial numbers read from text, and a trust
 * setting turned into an archive and back. The serial number cases come from one table in which
 * nullopt marks a refused text. The trust tests start from a valid archive and then offer altered
 * ones, and the last test makes sure that building the protocol interface registers the class.
 */
#include <gtest/gtest.h>

#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/IPC/KeyholdSerialNumber.h"
#include "Mac/Common/IPC/TrustSetting.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(KeyholdSerialNumberTest, TextsReadAsTheServiceReadsThem) {
    // An empty value and nullopt differ: "0" is a valid number whose leading zeros are all
    // dropped, leaving no bytes, while nullopt means the text is no serial number. The form
    // decides the base: "10" is the byte 0x10, but "255" is decimal and gives 0xff.
    const struct {
        const char* text;
        std::optional<Bytes> value;
    } cases[] = {
        {"0a 1b 2c", Bytes{0x0a, 0x1b, 0x2c}},
        {"0A 1B 2C", Bytes{0x0a, 0x1b, 0x2c}},
        {"00 8f", Bytes{0x8f}},      // a sign byte does not change the value
        {"1 2", Bytes{0x01, 0x02}},  // one digit per part is a byte too
        {"0a", Bytes{0x0a}},         // two hexadecimal digits are one byte...
        {"10", Bytes{0x10}},         // ...also when they are decimal digits
        {"01", Bytes{0x01}},
        {"1", Bytes{0x01}},  // anything else without a blank is decimal
        {"255", Bytes{0xff}},
        {"256", Bytes{0x01, 0x00}},
        {"0", Bytes{}},
        {"18446744073709551615", Bytes(8, 0xff)},
        {"18446744073709551616", std::nullopt},  // beyond 64 bits
        {"", std::nullopt},
        {"a", std::nullopt},
        {"abc", std::nullopt},
        {"0a  1b", std::nullopt},  // parts are split at single blanks
        {"0a 1b ", std::nullopt},
        {" 0a", std::nullopt},
        {"0a 123", std::nullopt},
        {"0g 1b", std::nullopt},
        {"-1", std::nullopt},
    };
    // The quotes in the failure message make leading and trailing blanks visible.
    for (const auto& c : cases) EXPECT_EQ(KeyholdSerialNumber::valueOfText(c.text), c.value) << '"' << c.text << '"';
    // Leading zero bytes go here as well, so octets and text of the same number compare equal.
    EXPECT_EQ(KeyholdSerialNumber::valueOfOctets({0x00, 0x00, 0x80}), Bytes{0x80});
}

TEST(TrustSettingTest, ArchivesTheSettingAsA32BitIntegerAndDecodesOnlyItsOwnClass) {
    const ns::Value archived = TrustSetting(3).encode();
    ASSERT_NE(archived.object(), nullptr);
    EXPECT_EQ(archived.object()->className, "TrustSetting");
    // The field is a signed 32-bit integer, so 0xFFFFFFFF has the same bits as -1 there and has to
    // be turned back into unsigned when decoded.
    EXPECT_EQ(archived.object()->fields, (ns::Dictionary{{"setting", ns::Value(int32_t(3))}}));
    ASSERT_TRUE(TrustSetting::decode(archived));
    EXPECT_EQ(TrustSetting::decode(archived)->setting(), 3u);
    // The full unsigned range survives the signed archive.
    EXPECT_EQ(TrustSetting::decode(TrustSetting(0xFFFFFFFFu).encode())->setting(), 0xFFFFFFFFu);

    // Each archive from here on breaks one condition: another class name, a text instead of a
    // number, no field at all, 2^33 which does not fit 32 bits, and a plain dictionary without a
    // class.
    EXPECT_FALSE(TrustSetting::decode(ns::Value(ns::CodedObject{"Other", {{"setting", ns::Value(1)}}})));
    EXPECT_FALSE(TrustSetting::decode(ns::Value(ns::CodedObject{"TrustSetting", {{"setting", ns::Value("1")}}})));
    EXPECT_FALSE(TrustSetting::decode(ns::Value(ns::CodedObject{"TrustSetting", {}})));
    EXPECT_FALSE(
        TrustSetting::decode(ns::Value(ns::CodedObject{"TrustSetting", {{"setting", ns::Value(int64_t(1) << 33)}}})));
    EXPECT_FALSE(TrustSetting::decode(ns::Value(ns::Dictionary{{"setting", ns::Value(1)}})));
}

TEST(TrustSettingTest, TheProtocolInterfaceRegistersTheClassForTheTrustReplies) {
    // Called for its side effect; the returned interface is not needed.
    KeyholdProtocolInterface();
    EXPECT_TRUE(ns::isSecureCodingClassRegistered("TrustSetting"));
    EXPECT_TRUE(ns::valueConformsToClasses(TrustSetting(1).encode(), {"TrustSetting"}));
}

}  // namespace
