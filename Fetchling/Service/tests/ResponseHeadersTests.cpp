// What a server's header bytes become in the response handed to the client.
#include <gtest/gtest.h>

#include <string>

#include "Fetchling/Service/ResponseHeaders.h"

using fetchling::AuthenticationMethod;
using fetchling::ResponseHeaders;

// Each case runs on a fresh ResponseHeaders, so a field left by one line cannot hide the failure
// of the next.
TEST(ResponseHeaders, FieldsBecomeTextAClientCanBeSent) {
    struct Case {
        const char* what;
        // A std::string rather than a char pointer, because two cases hold a NUL; their explicit
        // lengths (10 and 6) keep the bytes after it.
        std::string line;
        const char* name;  // nullptr: the line adds no field
        const char* value;
    };
    const Case cases[] = {
        {"plain", "Content-Type: text/plain\r\n", "Content-Type", "text/plain"},
        {"blanks around the value", "X-A: \t v \t\r\n", "X-A", "v"},
        {"Latin-1 value", "X-B: caf\xE9\r\n", "X-B", "caf\xC3\xA9"},
        {"NUL in the value", std::string("X-C: a\0b\r\n", 10), "X-C", "ab"},
        {"no colon", "garbage\r\n", nullptr, nullptr},
        {"empty name", ": v\r\n", nullptr, nullptr},
        {"only NUL as the name", std::string("\0: v\r\n", 6), nullptr, nullptr},
        {"the reserved class key", "$class: NSNull\r\n", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        ResponseHeaders headers;
        // True is expected for the dropped lines too: a malformed line is skipped without failing
        // the response.
        ASSERT_TRUE(headers.addLine(c.line)) << c.what;
        const ns::Dictionary fields = headers.dictionary();
        if (!c.name) {
            EXPECT_TRUE(fields.empty()) << c.what;
            continue;
        }
        // Must stop the test on a mismatch, since begin() is dereferenced below.
        ASSERT_EQ(fields.size(), 1u) << c.what;
        EXPECT_EQ(fields.begin()->first, c.name) << c.what;
        // A value that is not a string compares as "", which matches no expected value here and so
        // fails.
        EXPECT_EQ(fields.begin()->second.string() ? *fields.begin()->second.string() : "", c.value) << c.what;
    }
}

TEST(ResponseHeaders, AStatusLineStartsTheResponseAgainAndTheBoundIsPerResponse) {
    ResponseHeaders headers;
    const std::string big = "X-Big: " + std::string(700 * 1024, 'x') + "\r\n";
    ASSERT_TRUE(headers.addLine("HTTP/1.1 401 Unauthorized\r\n"));
    ASSERT_TRUE(headers.addLine("WWW-Authenticate: NTLM\r\n"));
    // The lower-case name must count as the same field, and its offer adds to NTLM instead of
    // replacing it.
    ASSERT_TRUE(headers.addLine("www-authenticate: Digest realm=x\r\n"));
    ASSERT_TRUE(headers.addLine(big));
    EXPECT_EQ(headers.offeredChallenges(),
              (std::vector<AuthenticationMethod>{AuthenticationMethod::NTLM, AuthenticationMethod::HTTPDigest}));
    ASSERT_TRUE(headers.addLine("HTTP/1.1 200 OK\r\n"));
    EXPECT_TRUE(headers.offeredChallenges().empty());
    ASSERT_TRUE(headers.addLine("Set-Cookie: a=1\r\n"));
    ASSERT_TRUE(headers.addLine("Set-Cookie: b=2\r\n"));
    EXPECT_EQ(*headers.dictionary().at("Set-Cookie").string(), "a=1, b=2");
    // Fits only because the 200 status line restarted the count: two such lines are 2 * 716,809 =
    // 1,433,618 bytes, over the 1,048,576 allowed.
    ASSERT_TRUE(headers.addLine(big));
    EXPECT_FALSE(headers.addLine(big));  // the second 700 KiB line passes 1 MiB within this response
}
