#include <gtest/gtest.h>

#include <string>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/VersionComparer.h"

namespace {

using pk::VersionComparer;

TEST(VersionComparerTest, SplitsEpochUpstreamAndRevision) {
    struct Case {
        const char* text;
        const char* epoch;
        const char* upstream;
        const char* revision;
    };
    const Case cases[] = {
        {"2:1.4-7", "2", "1.4", "7"},
        {"1.4-rc-2", "", "1.4-rc", "2"},
        {"abc:1", "", "abc:1", ""},
        {":5", "0", "5", ""},
        {"", "", "", ""},
        {"123", "", "123", ""},
        {"-3", "", "", "3"},
        {"1.0-", "", "1.0", ""},
        {"007:2", "007", "2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = VersionComparer::ParseVersionString(c.text);
        EXPECT_EQ(parsed.epoch, c.epoch);
        EXPECT_EQ(parsed.upstream, c.upstream);
        EXPECT_EQ(parsed.revision, c.revision);
    }
}

// Each pair is (older, newer).
TEST(VersionComparerTest, Ordering) {
    const std::pair<const char*, const char*> cases[] = {
        {"1.2", "1.10"},                             // numbers by value
        {"1.2", "1.2.3"},                            // the end of a part before more tokens
        {"1.2", "1.2a"},                             // the end before letters
        {"1.b", "1.aa"},                             // letters by length first
        {"1.ab", "1.ac"},                            // then by bytes
        {"1.B", "1.a"},                              // bytes: upper case sorts first
        {"1.beta", "1.5"},                           // a number beats letters
        {"1.0", "1.0~rc1"},                          // the end of a part before '~' (not the Debian order)
        {"1.0~rc1", "1.0a"},                         // '~' before any other non-empty token
        {"1.0~rc1", "1.0~rc2"}, {"9.9", "1:0.1"},    // an epoch outranks everything
        {"1:9", "2:0"},         {"1.0-1", "1.0-2"},  // revisions last
        {"1.0-9", "1.1-1"},     {"1.09", "1.10"},    // leading zeros do not count
    };
    for (const auto& [older, newer] : cases) {
        SCOPED_TRACE(std::string(older) + " < " + newer);
        EXPECT_TRUE(VersionComparer::IsOlder(newer, older));
        EXPECT_FALSE(VersionComparer::IsOlder(older, newer));
        EXPECT_EQ(VersionComparer::Compare(older, newer), -1);
        EXPECT_EQ(VersionComparer::Compare(newer, older), 1);
    }
}

TEST(VersionComparerTest, IdenticalTextsAreEqual) {
    for (const char* text : {"1.2.3", "", "2:1.0-1", "1.0~rc1"}) {
        EXPECT_FALSE(VersionComparer::IsOlder(text, text));
        EXPECT_EQ(VersionComparer::Compare(text, text), 0);
    }
}

TEST(VersionComparerTest, DifferentTextsWithTheSameTokensThrow) {
    struct Case {
        const char* first;
        const char* second;
        const char* message;
    };
    const Case cases[] = {
        {"1.0", "1", "Version segment comparison failed: 1.0 == 1"},
        {"1.0", "1.00", "Version segment comparison failed: 1.0 == 1.00"},
        {"01", "1", "Version segment comparison failed: 01 == 1"},
        {"1.0", "1_0", "Version segment comparison failed: 1.0 == 1_0"},
        {"5", "0:5", "Version segment comparison failed:  == 0"},  // empty epoch against "0"
        {"1.0-1", "1.0-01", "Version segment comparison failed: 1 == 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        try {
            VersionComparer::IsOlder(c.first, c.second);
            ADD_FAILURE() << "no exception";
        } catch (const pk::CVersionException& e) {
            EXPECT_EQ(e.GetErrorMessage(), c.message);
            EXPECT_EQ(e.GetFunctionName(), "SegmentCompare");
        }
    }
}

TEST(VersionComparerTest, NonAsciiBytesAreSeparators) {
    // The two bytes of U+00E9 are two separators, like "..".
    EXPECT_THROW(VersionComparer::IsOlder("1\xC3\xA9"
                                          "2",
                                          "1..2"),
                 pk::CVersionException);
    EXPECT_TRUE(
        VersionComparer::IsOlder("1\xC3\xA9"
                                 "3",
                                 "1..2"));
}

}  // namespace
