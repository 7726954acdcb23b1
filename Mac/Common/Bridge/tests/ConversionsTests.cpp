/*
 * Checks the string, list and byte conversions in both directions, with most weight on the edges:
 * nil input, values of another kind, empty values and bytes that are not UTF-8. Each test builds
 * ns values directly, passes them through the overloads and compares the results, so the tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Mac/Common/Bridge/Conversions.h"

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

TEST(Conversions, StringsToPortable) {
    const ns::Value eAcute("\xC3\xA9");
    const std::string utf8 = convertNativeToX(eAcute.string());
    EXPECT_EQ(Bytes({0xC3, 0xA9}), Bytes(utf8.begin(), utf8.end()));
    const ns::Value nil;
    EXPECT_EQ("", convertNativeToX(nil.string()));
    EXPECT_EQ("", convertNativeToX(ns::Value(42).string()));   // not a string: nil
    // The byte 0xFF never occurs in UTF-8, and one such byte empties the whole string, "bad "
    // included.
    EXPECT_EQ("", convertNativeToX(std::string("bad \xFF")));  // no UTF-8 form
    EXPECT_EQ("plain", convertNativeToX(std::string("plain")));
}

TEST(Conversions, StringsToPlatform) {
    const ns::Value text = convertXToNative(std::string("x\xE2\x82\xAC"));
    ASSERT_TRUE(text.isString());
    EXPECT_EQ("x\xE2\x82\xAC", *text.string());
    // Empty text is valid UTF-8, so it must stay a string and not turn into nil.
    EXPECT_TRUE(convertXToNative(std::string("")).isString());
    // C0 AF is an overlong encoding of "/", which UTF-8 forbids even though the byte pattern looks
    // like a two-byte sequence.
    EXPECT_TRUE(convertXToNative(std::string("\xC0\xAF")).isEmpty());  // not UTF-8: nil
}

TEST(Conversions, StringLists) {
    const ns::Value array(ns::Array{ns::Value("a"), ns::Value(""), ns::Value("\xC3\xA9")});
    EXPECT_EQ(Strings({"a", "", "\xC3\xA9"}), convertNativeToX(array.array()));
    EXPECT_EQ(Strings{}, convertNativeToX(ns::Value().array()));
    EXPECT_EQ(Strings{}, convertNativeToX(ns::Array{}));
    // The number 7 becomes "" in the middle, which shows that "b" keeps index 2.
    EXPECT_EQ(Strings({"a", "", "b"}), convertNativeToX(ns::Array{ns::Value("a"), ns::Value(7), ns::Value("b")}));

    const ns::Value back = convertXToNative(Strings{"one", "two"});
    ASSERT_TRUE(back.isArray());
    EXPECT_EQ(back, ns::Value(ns::Array{ns::Value("one"), ns::Value("two")}));
    EXPECT_EQ(ns::Value(ns::Array{}), convertXToNative(Strings{}));
    // A non-UTF-8 element keeps its place.
    EXPECT_EQ(ns::Value(ns::Array{ns::Value("a\xEF\xBF\xBD"
                                            "b"),
                                  ns::Value("c")}),
              convertXToNative(Strings{"a\xFF"
                                       "b",
                                       "c"}));
}

TEST(Conversions, Bytes) {
    // The zero and 0xFF bytes show that data is carried as raw bytes, neither cut at a zero nor
    // checked as text.
    const Bytes bytes{0, 1, 0xFF};
    const ns::Value data = convertXToNative(bytes);
    ASSERT_TRUE(data.isData());
    EXPECT_EQ(bytes, *data.data());
    const ns::Value empty = convertXToNative(Bytes{});
    ASSERT_TRUE(empty.isData());  // empty data, not nil
    EXPECT_TRUE(empty.data()->empty());
    EXPECT_EQ(bytes, convertNativeToX(data.data()));
    // A nil value gives the same empty vector as empty data, so that difference is lost on the way
    // to portable.
    EXPECT_EQ(Bytes{}, convertNativeToX(ns::Value().data()));
}

}  // namespace
