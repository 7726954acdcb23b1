/*
 * Checks what pk::CConvert returns and throws when it turns text into integers or bytes and back.
 * Integer failures run through one table that compares exception type, message and origin, because
 * callers can see all three. The hexadecimal and Base64 tests pair encoding with decoding, then
 * feed malformed text. They also fix how failure is reported: hexadecimal decoding throws, lenient
 * Base64 gives an empty vector and strict Base64 an empty optional.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"

namespace {

using pk::CConvert;
using Bytes = std::vector<uint8_t>;

// Parsing behaves like the strtol family: leading blanks are skipped, parsing stops at the first
// character that is no digit, and base 0 takes the base from the prefix, so "010" is octal 8.
TEST(ConvertIntegers, ValuesParsed) {
    EXPECT_EQ(42, CConvert::ToInt32("  42abc", 10));
    EXPECT_EQ(-7, CConvert::ToInt32("-7", 10));
    EXPECT_EQ(2147483647, CConvert::ToInt32("2147483647", 10));
    // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would not be an int expression.
    EXPECT_EQ(-2147483647 - 1, CConvert::ToInt32("-2147483648", 10));
    EXPECT_EQ(255, CConvert::ToInt32("0xff", 16));
    EXPECT_EQ(8, CConvert::ToInt32("010", 0));
    EXPECT_EQ(65535, CConvert::ToUInt16("65535", 10));
    EXPECT_EQ(4294967295u, CConvert::ToUInt32("+4294967295", 10));
    EXPECT_EQ(INT64_MIN, CConvert::ToInt64("-9223372036854775808", 10));
    EXPECT_EQ(UINT64_MAX, CConvert::ToUInt64("18446744073709551615", 10));
    EXPECT_EQ(UINT64_MAX, CConvert::ToUInt64("-1", 10));  // unsigned parsing negates modulo 2^64
}

// One failing call with what it must throw. outOfRange chooses between the two exception types,
// and errorText is the complete composed message, not only the part that names the target type.
struct FailureCase {
    std::string name;
    std::function<void()> call;
    bool outOfRange;
    std::string function;
    std::string errorText;
};

// Text without any digit must give CArgumentException, while a number that does not fit must give
// CArgumentOutOfRangeException with the source text in its message.
TEST(ConvertIntegers, FailureTextsAndTypes) {
    // For "2147483648" as int32_t this builds 'Conversion out of range for int32_t: argument is
    // out of range, actual value was 2147483648': parameter name: 'source'.
    const auto range = [](const char* msg, const char* value) {
        return std::string("'") + msg + ": argument is out of range, actual value was " + value +
               "': parameter name: 'source'";
    };
    const auto noDigits = [](const char* msg) { return std::string("'") + msg + "': parameter name: 'source'"; };
    // The range rows sit one step beyond a limit, apart from the 20-digit one, which exceeds 64
    // bits as well. "-1" is refused for 16 and 32 bits, although ToUInt64 wraps it to its maximum.
    const std::vector<FailureCase> cases = {
        {"int32 letters", [] { CConvert::ToInt32("abc", 10); }, false, "ToInt32",
         noDigits("Cannot convert to int32_t")},
        {"int32 empty", [] { CConvert::ToInt32("", 10); }, false, "ToInt32", noDigits("Cannot convert to int32_t")},
        {"int32 sign only", [] { CConvert::ToInt32(" -", 10); }, false, "ToInt32",
         noDigits("Cannot convert to int32_t")},
        {"int32 high", [] { CConvert::ToInt32("2147483648", 10); }, true, "ToInt32",
         range("Conversion out of range for int32_t", "2147483648")},
        {"int32 low", [] { CConvert::ToInt32("-2147483649", 10); }, true, "ToInt32",
         range("Conversion out of range for int32_t", "-2147483649")},
        {"int32 huge", [] { CConvert::ToInt32("99999999999999999999", 10); }, true, "ToInt32",
         range("Conversion out of range for int32_t", "99999999999999999999")},
        {"uint16 letters", [] { CConvert::ToUInt16("x1", 10); }, false, "ToUInt16",
         noDigits("Cannot convert to uint6_t")},
        {"uint16 high", [] { CConvert::ToUInt16("65536", 10); }, true, "ToUInt16",
         range("Conversion out of range for uint16_t", "65536")},
        {"uint16 minus one", [] { CConvert::ToUInt16("-1", 10); }, true, "ToUInt16",
         range("Conversion out of range for uint16_t", "-1")},
        {"uint32 letters", [] { CConvert::ToUInt32("", 10); }, false, "ToUInt32",
         noDigits("Cannot convert to uint32_t")},
        {"uint32 high", [] { CConvert::ToUInt32("4294967296", 10); }, true, "ToUInt32",
         range("Conversion out of range for uint32_t", "4294967296")},
        {"uint32 minus one", [] { CConvert::ToUInt32("-1", 10); }, true, "ToUInt32",
         range("Conversion out of range for uint32_t", "-1")},
        {"int64 letters", [] { CConvert::ToInt64("z", 10); }, false, "ToInt64", noDigits("Cannot convert to int64_t")},
        {"int64 high", [] { CConvert::ToInt64("9223372036854775808", 10); }, true, "ToInt64",
         range("Conversion out of range for int64_t", "9223372036854775808")},
        {"uint64 letters", [] { CConvert::ToUInt64("-", 10); }, false, "ToUInt64",
         noDigits("Cannot convert to uint64_t")},
        {"uint64 high", [] { CConvert::ToUInt64("18446744073709551616", 10); }, true, "ToUInt64",
         range("Conversion out of range for uint64_t", "18446744073709551616")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // ADD_FAILURE records the failure without throwing or returning, so the remaining rows
            // still run.
            ADD_FAILURE() << "no exception";
        } catch (const pk::CArgumentOutOfRangeException& e) {
            // The derived type has to be caught first. With the handlers swapped, the
            // CArgumentException handler would take the range failures too and this branch would
            // never run.
            EXPECT_TRUE(c.outOfRange);
            EXPECT_EQ(c.errorText, e.GetErrorMessage());
            EXPECT_EQ(c.function, e.GetFunctionName());
            EXPECT_EQ("Convert.cpp", e.GetSourceFileName());
        } catch (const pk::CArgumentException& e) {
            EXPECT_FALSE(c.outOfRange);
            EXPECT_EQ(c.errorText, e.GetErrorMessage());
            EXPECT_EQ(c.function, e.GetFunctionName());
            EXPECT_EQ(static_cast<int32_t>(0x80070057u), e.GetErrorCode());
        }
    }
}

// Values appear as a stream prints them without boolalpha, so bool gives 1 or 0 rather than words.
TEST(ConvertToString, StreamOutput) {
    EXPECT_EQ("-12", CConvert::ToString(-12));
    EXPECT_EQ("18446744073709551615", CConvert::ToString(UINT64_MAX));
    EXPECT_EQ("1", CConvert::ToString(true));
    EXPECT_EQ("0", CConvert::ToString(false));
    EXPECT_EQ("text", CConvert::ToString(std::string("text")));
    EXPECT_EQ("c text", CConvert::ToString("c text"));
}

TEST(ConvertHex, RoundTripAndErrors) {
    const Bytes bytes{0x00, 0xAB, 0x7F};
    // Encoding writes upper case, while decoding below accepts both cases, so a text may come back
    // in different case than it went in.
    EXPECT_EQ("00AB7F", CConvert::ToHexString(bytes.data(), bytes.size()));
    EXPECT_EQ("", CConvert::ToHexString(bytes.data(), 0));
    EXPECT_EQ(bytes, CConvert::FromHexString("00ab7F"));
    EXPECT_EQ(Bytes{}, CConvert::FromHexString(""));
    try {
        CConvert::FromHexString("abc");
        // FAIL returns from the test at once, so the later checks run only if the expected
        // exception arrived.
        FAIL();
    } catch (const std::length_error& e) {
        EXPECT_STREQ("Base 16 strings cannot be odd length", e.what());
    }
    try {
        // The length is even, so the text passes the length check and fails on its first
        // character.
        CConvert::FromHexString("zz");
        FAIL();
    } catch (const pk::CArgumentOutOfRangeException& e) {
        EXPECT_EQ("z", e.GetActualValue());
        EXPECT_EQ("HexToByte", e.GetFunctionName());
        EXPECT_EQ(
            "'Character is not part of the base 16 alphabet: argument is out of range, actual value was z': "
            "parameter name: 'c'",
            e.GetErrorMessage());
    }
    // Covers codes 0 to 126. Stopping below 127 keeps the increment inside the range of a signed
    // char, and c >= 0 is simply true where char is unsigned.
    for (char c = 0; c >= 0 && c < 127; ++c) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (hex) {
            EXPECT_LT(pk::details::CBase16::HexToByte(c), 16);
        } else {
            EXPECT_THROW(pk::details::CBase16::HexToByte(c), pk::CArgumentOutOfRangeException) << int(c);
        }
    }
    EXPECT_EQ(15, pk::details::CBase16::HexToByte('F'));
}

// Copies character by character, so "\xFB" becomes the byte 0xFB whether char is signed or not.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(ConvertBase64, Encode) {
    // The lengths cover each remainder modulo 3, which decides the padding. The last row reaches
    // the two non-alphanumeric symbols: FB FF splits into the six-bit groups 62, 63 and 60,
    // written as +, / and 8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"abc", "YWJj"},
        {"\xFB\xFF", "+/8="},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encoded, CConvert::ToBase64String(B(plain)));
        EXPECT_EQ(B(plain), CConvert::FromBase64String(encoded)) << encoded;
        EXPECT_EQ(B(plain), CConvert::FromBase64StringStrict(encoded).value()) << encoded;
    }
    // 1000 bytes become 334 groups of four, 1336 characters, long enough to show that the encoder
    // inserts no line breaks.
    const Bytes large(1000, 0x5A);
    const std::string text = CConvert::ToBase64String(large);
    EXPECT_EQ(std::string::npos, text.find('\n'));
    EXPECT_EQ(large, CConvert::FromBase64String(text));
}

// Foreign characters are dropped before the padding is judged: "Y Q = =" counts as "YQ==" and
// gives "a". A refusal gives an empty vector, which a caller cannot tell from decoding an empty
// text.
TEST(ConvertBase64, LenientDecodingSkipsForeignCharactersButNeedsPadding) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"YW Jj", "abc"},
        {"YWJj\r\n", "abc"},
        {"Y-W.J*j", "abc"},
        {"YWI=", "ab"},
        {"YW\tI=", "ab"},
        {"YQ==", "a"},
        {"Y Q = =", "a"},
        // Unpadded, wrongly placed or surplus padding does not decode.
        {"YWI", ""},
        {"YQ", ""},
        {"YW=I", ""},
        {"YWJj=", ""},
        {"Y===", ""},
        {"YQ==YQ==", ""},
        {"!!!!", ""},
    };
    for (const auto& [encoded, plain] : cases) EXPECT_EQ(B(plain), CConvert::FromBase64String(encoded)) << encoded;
}

// Line ends and blanks are refused here too, so text wrapped over several lines has to go through
// the lenient decoder.
TEST(ConvertBase64, StrictDecodingRefusesAnyForeignCharacter) {
    for (const std::string bad : {"YW Jj", "YWJj\n", "YW\tI=", "YWI", "YW=I", "YWJj=", "Y===", "Zg==Zg==", "Zm9v!A=="})
        EXPECT_FALSE(CConvert::FromBase64StringStrict(bad).has_value()) << bad;
    // Empty text is valid: the optional holds an empty vector, which keeps success apart from
    // refusal.
    const auto empty = CConvert::FromBase64StringStrict("");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

}  // namespace
