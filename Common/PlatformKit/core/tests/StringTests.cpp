/*
 * Checks the text helpers of CString: printf-style formatting, splitting, joining and replacing,
 * comparison, Unicode normalisation and UTF-16 conversion. Most tests run a local table through
 * one function, and a comparison mode passed with each row decides whether bytes, ASCII case or
 * canonical Unicode forms count. The three constants below give the same accented letter in
 * composed, decomposed and capital form and feed several of these tables. Bad encodings give empty
 * text, while a bad mode, a failed format or an odd-sized buffer throws.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace {

using pk::CString;
using pk::StringComparison;
using Parts = std::vector<std::string>;

const std::string kEAcute = "\xC3\xA9";         // U+00E9 composed
const std::string kEAcuteNfd = "e\xCC\x81";     // e + U+0301
const std::string kCapitalEAcute = "\xC3\x89";  // U+00C9

TEST(StringFormat, PrintfRules) {
    enum class Color { Red = 3 };
    const std::string owned = "own";
    // A std::string goes to %s and a scoped enum to %d without casts. A plain C variadic call
    // would not accept these properly, so Format has to convert its arguments first: owned arrives
    // as "own" and Color::Red as 3.
    EXPECT_EQ("a 1 -2 3 x 2.50 own 3 lit",
              CString::Format("a %d %ld %u %c %.2f %s %d %s", 1, -2L, 3u, 'x', 2.5, owned, Color::Red, "lit"));
    EXPECT_EQ("no args", CString::Format("no args"));
    // A null format gives empty text; CTrace::Trace depends on a null format being harmless in the
    // same way.
    EXPECT_EQ("", CString::Format(nullptr));
    // 5001 characters of output show that the result is not cut at a small fixed buffer.
    const std::string longText(5000, 'q');
    EXPECT_EQ(longText + "!", CString::Format("%s!", longText));
    EXPECT_EQ("a", CString::Format("%s", std::string("a\0b", 3)));  // a C string ends at its first zero
}

TEST(StringFormat, EncodingErrorThrowsLengthError) {
    // A wide character outside the C locale's character set cannot be written.
    EXPECT_THROW(CString::Format("%ls", L"\u00e9"), std::length_error);
}

TEST(StringSplit, Cases) {
    struct Case {
        std::string source, separator;
        StringComparison mode;
        Parts expected;
    };
    // The number of parts is one more than the number of separators found. "a--b--" holds two, so
    // it gives three parts, the last one empty, and an empty source still gives one empty part. An
    // empty separator matches nowhere, and the source comes back whole.
    const std::vector<Case> cases = {
        {"a,,b", ",", StringComparison::Ordinal, {"a", "", "b"}},
        {",", ",", StringComparison::Ordinal, {"", ""}},
        {"", ",", StringComparison::Ordinal, {""}},
        {"abc", "", StringComparison::Ordinal, {"abc"}},
        {"a--b--", "--", StringComparison::Ordinal, {"a", "b", ""}},
        {"aXbxc", "x", StringComparison::Ordinal, {"aXb", "c"}},
        {"aXbxc", "x", StringComparison::OrdinalIgnoreCase, {"a", "b", "c"}},
        {"ab", "abc", StringComparison::Ordinal, {"ab"}},
        // Canonically equal separators match whichever form the text uses; parts come back composed.
        {"x" + kEAcuteNfd + "y", kEAcute, StringComparison::UnicodeCanonical, {"x", "y"}},
        {kEAcuteNfd + "|" + kEAcuteNfd, "|", StringComparison::UnicodeCanonical, {kEAcute, kEAcute}},
        {"aBc", "b", StringComparison::UnicodeCanonicalIgnoreCase, {"a", "c"}},
        {"aBc", "b", StringComparison::UnicodeCanonical, {"aBc"}},
    };
    for (const auto& c : cases) {
        // The mode is printed as a number because several rows differ only in it.
        SCOPED_TRACE(c.source + " / " + c.separator + " / " + std::to_string(static_cast<int>(c.mode)));
        EXPECT_EQ(c.expected, CString::Split(c.source, c.separator, c.mode));
    }
}

TEST(StringJoinReplace, Cases) {
    EXPECT_EQ("", CString::Join({}, ","));
    EXPECT_EQ("one", CString::Join({"one"}, ","));
    // An empty last element still gets its separator, so Join is the inverse of Split for such
    // lists.
    EXPECT_EQ("a, b, ", CString::Join({"a", "b", ""}, ", "));

    struct Case {
        std::string source, search, replacement;
        StringComparison mode;
        std::string expected;
    };
    // An empty search text changes nothing instead of matching between characters. Matches are
    // taken from the left without overlap, so "aaaa" with "aa" gives two hits and "bb". In the
    // last row the replacement is not searched again.
    const std::vector<Case> cases = {
        {"aXcxd", "x", "-", StringComparison::OrdinalIgnoreCase, "a-c-d"},
        {"aXcxd", "x", "-", StringComparison::Ordinal, "aXc-d"},
        {"abc", "", "-", StringComparison::Ordinal, "abc"},
        {"abc", "z", "-", StringComparison::Ordinal, "abc"},
        {"aaaa", "aa", "b", StringComparison::Ordinal, "bb"},
        {"x", "x", "yy", StringComparison::Ordinal, "yy"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, CString::Replace(c.source, c.search, c.replacement, c.mode)) << c.source;
    EXPECT_EQ("ac", CString::Remove("a-b-c", "-b-", StringComparison::Ordinal));
    EXPECT_EQ("<b>", CString::ReplaceAllOf("<a>", {{"a", "b"}, {"<", "<"}}, StringComparison::Ordinal));
    // Pairs are applied one after another to the running result: "ab" becomes "bb" through a to b,
    // then "cc" through b to c. The order of the pairs therefore matters.
    EXPECT_EQ("cc", CString::ReplaceAllOf("ab", {{"a", "b"}, {"b", "c"}}, StringComparison::Ordinal));
}

TEST(StringCompare, Modes) {
    struct Case {
        std::string a, b;
        StringComparison mode;
        int sign;
    };
    // Ordinal order is by unsigned byte, so the composed letter, which starts with 0xC3, sorts
    // after the decomposed one, which starts with "e" (0x65). The canonical modes see the two as
    // equal. A text that is a prefix of another sorts before it.
    const std::vector<Case> cases = {
        {"abc", "abc", StringComparison::Ordinal, 0},
        {"abc", "ABC", StringComparison::Ordinal, 1},
        {"abc", "ABC", StringComparison::OrdinalIgnoreCase, 0},
        {"abc", "abd", StringComparison::OrdinalIgnoreCase, -1},
        {"ab", "abc", StringComparison::OrdinalIgnoreCase, -1},
        {kEAcute, kEAcuteNfd, StringComparison::Ordinal, 1},
        {kEAcute, kEAcuteNfd, StringComparison::UnicodeCanonical, 0},
        {kEAcute, kCapitalEAcute, StringComparison::UnicodeCanonical, 1},
        {kCapitalEAcute, kEAcuteNfd, StringComparison::UnicodeCanonicalIgnoreCase, 0},
        {"a", "b", StringComparison::UnicodeCanonicalIgnoreCase, -1},
        // ASCII-only case folding leaves other letters apart.
        {kEAcute, kCapitalEAcute, StringComparison::OrdinalIgnoreCase, 1},
    };
    for (const auto& c : cases) {
        const int r = CString::Compare(c.a, c.b, c.mode);
        // Only the sign of Compare is fixed, so any positive result becomes 1 and any negative one
        // -1 before the check.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0)) << c.a << " vs " << c.b << " mode " << static_cast<int>(c.mode);
    }
    EXPECT_EQ(0, CString::RawCaseInsensitiveCompare("HeLLo", "hello"));
    EXPECT_EQ(-1, CString::UnicodeNfdCompare("a", "b"));
    EXPECT_EQ(1, CString::UnicodeNfdCaseInsensitiveCompare("b", "A"));
}

TEST(StringCompare, UnknownModeIsALogicError) {
    // The cast makes a mode that matches no enumerator. The functions below report it with the
    // text of Compare, whichever of them was called.
    const auto bad = static_cast<StringComparison>(4);
    auto expectLogicError = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ("CString::Compare: unknown comparison type", e.what());
        }
    };
    expectLogicError([&] { CString::Compare("a", "a", bad); });
    expectLogicError([&] { CString::Split("a", ",", bad); });
    expectLogicError([&] { CString::Replace("a", "a", "b", bad); });
    expectLogicError([&] { CString::Remove("a", "a", static_cast<StringComparison>(-1)); });
    // The mode is checked even with no pairs to apply, so a bad value cannot go unnoticed on an
    // empty list.
    expectLogicError([&] { CString::ReplaceAllOf("a", {}, bad); });
}

TEST(StringUnicode, NormalisationAndLowering) {
    EXPECT_EQ(kEAcute, CString::ToNfc(kEAcuteNfd));
    EXPECT_EQ(kEAcuteNfd, CString::ToNfd(kEAcute));
    EXPECT_EQ("plain", CString::ToNfc("plain"));
    // Text that is not valid UTF-8 gives an empty result and not the input, so a caller cannot
    // tell it from empty input by the result alone.
    EXPECT_EQ("", CString::ToNfc("bad \xFF"));
    EXPECT_EQ("", CString::ToNfd("\xED\xA0\x80"));  // an encoded surrogate
    // Lowering touches only A to Z; the accented capital keeps its bytes.
    EXPECT_EQ("abc" + kCapitalEAcute + "1z", CString::ToLowerInvariant("AbC" + kCapitalEAcute + "1Z"));
}

TEST(StringUnicode, Utf16Conversions) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    };
    // Rows are checked in both directions. They cover UTF-8 sequences of one to four bytes, the
    // last needing a surrogate pair, and an embedded zero, which has to survive because the
    // lengths are explicit.
    const std::vector<Case> cases = {
        {"", u""},
        {"abc", u"abc"},
        {kEAcute, u"\u00e9"},
        {"\xE2\x82\xAC", u"\u20ac"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.utf16, CString::ToUtf16String(c.utf8)) << c.utf8;
        EXPECT_EQ(c.utf8, CString::ToUtf8String(c.utf16)) << c.utf8;
    }
    // A truncated sequence, an overlong form, a surrogate, a value above U+10FFFF and a stray
    // continuation byte are all refused. The last text starts with a valid "a", yet nothing of it
    // is returned.
    for (const std::string bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\x80"})
        EXPECT_EQ(u"", CString::ToUtf16String(bad));
    // A high surrogate without its partner and a low one on its own cannot be written as UTF-8, so
    // the whole result is empty.
    EXPECT_EQ("", CString::ToUtf8String(std::u16string(1, char16_t(0xD800))));
    EXPECT_EQ("", CString::ToUtf8String(u"a" + std::u16string(1, char16_t(0xDC00))));
}

// Copies the code units in the machine's own byte order, two bytes each, with no terminator and no
// byte order mark.
qvstd::zeromemory_bytes Utf16Bytes(const std::u16string& text) {
    qvstd::zeromemory_bytes bytes(text.size() * 2);
    std::memcpy(bytes.data(), text.data(), bytes.size());
    return bytes;
}

TEST(StringUnicode, ZeroMemoryUtf16BufferToUtf8String) {
    EXPECT_EQ("", CString::ZeroMemoryUtf16BufferToUtf8String({}));
    EXPECT_EQ("p\xC3\xA4ss", CString::ZeroMemoryUtf16BufferToUtf8String(Utf16Bytes(u"p\u00e4ss")));
    EXPECT_EQ("\xF0\x9F\x98\x80\xE2\x82\xAC",
              CString::ZeroMemoryUtf16BufferToUtf8String(Utf16Bytes(u"\U0001F600\u20ac")));
    const std::string longSecret(300, 's');
    EXPECT_EQ(longSecret.c_str(), CString::ZeroMemoryUtf16BufferToUtf8String(Utf16Bytes(std::u16string(300, u's'))));
    // The text ends at the first U+0000; undecodable units give nothing.
    EXPECT_EQ("ab", CString::ZeroMemoryUtf16BufferToUtf8String(Utf16Bytes(std::u16string(u"ab\0cd", 5))));
    EXPECT_EQ("", CString::ZeroMemoryUtf16BufferToUtf8String(Utf16Bytes(u"ab" + std::u16string(1, char16_t(0xD800)))));
    try {
        // Three bytes cannot hold whole UTF-16 units. An odd size is treated as a caller error and
        // throws, unlike bad units in an even buffer, which give empty text.
        CString::ZeroMemoryUtf16BufferToUtf8String(qvstd::zeromemory_bytes{'a', 0, 'b'});
        FAIL();
    } catch (const pk::CArgumentException& e) {
        EXPECT_EQ("'Buffer not sized correctly for UTF-16 characters': parameter name: 'utf16Buffer'",
                  e.GetErrorMessage());
        EXPECT_EQ("ZeroMemoryUtf16BufferToUtf8String", e.GetFunctionName());
    }
}

}  // namespace
