/*
 * Checks that URLs keep their exact text when converted to platform URLs and back, and what nil,
 * empty and component-less URLs turn into.
 */
#include <gtest/gtest.h>

#include "Mac/Common/Bridge/UrlConversions.h"

namespace {

TEST(UrlConversionsTest, RoundTripKeepsTheText) {
    // %2B and %20 would change if either direction decoded and re-encoded the text. GetPath
    // decodes, which is why it shows a real space below.
    const pk::CUrl url("https://example.com:8443/a%20b?x=1&y=%2B");
    const ns::Value native = convertXToNative(url);
    ASSERT_TRUE(native.isURL());
    EXPECT_EQ(native.url()->absoluteString(), "https://example.com:8443/a%20b?x=1&y=%2B");
    const pk::CUrl back = convertNativeToX(native.url());
    EXPECT_TRUE(back == url);
    EXPECT_EQ(back.GetPort(), 8443);
    EXPECT_EQ(back.GetPath(), "/a b");
}

TEST(UrlConversionsTest, PlatformFileUrlKeepsItsPath) {
    const pk::CUrl url = convertNativeToX(ns::URL::fileURLWithPath("/tmp/a b"));
    EXPECT_EQ(url.GetScheme(), "file");
    EXPECT_EQ(url.GetPath(), "/tmp/a b");
    // IsEmpty is true here although scheme and path are set, so it does not mean that the URL has
    // no text.
    EXPECT_TRUE(url.IsEmpty());
}

TEST(UrlConversionsTest, NilAndEmpty) {
    const ns::Value notAUrl("https://example.com");
    const pk::CUrl fromNil = convertNativeToX(notAUrl.url());
    EXPECT_EQ(fromNil.ToString(), "https://");
    EXPECT_TRUE(fromNil.IsEmpty());
    EXPECT_EQ(convertNativeToX(ns::URL()).ToString(), "https://");

    // A URL that holds no components has no platform URL.
    const pk::CUrl noComponents("a:b");
    ASSERT_FALSE(noComponents.HasComponents());
    EXPECT_TRUE(convertXToNative(noComponents).isEmpty());
}

}  // namespace
