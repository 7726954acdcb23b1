/*
 * Pins down the ordering of dotted version strings that the updater's decisions rest on. The first
 * test runs a table of pairs through versionCompare in both directions; the second checks that the
 * named predicates and the range check agree with that ordering, equal versions included.
 */
#include "qvagentd/Updater/VersionCompare.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One pair and its result. The tests compare for equality, so versionCompare has to return exactly
// -1, 0 or 1, not just a value of the right sign.
struct Ordered {
    std::string version;
    std::string other;
    int expected;
};

TEST(VersionCompareTest, OrdersDottedVersionsNumericallyWithTrailingZeroGroupsAbsent) {
    const Ordered cases[] = {
        {"1", "1.0", 0},
        {"1.0.0.0", "1", 0},
        {"1.10", "1.9", 1},
        {"1.10", "1.1", 1},  // only a group that is exactly 0 goes
        {"3.10.0", "3.10", 0},
        {"1.2", "1.2.1", -1},
        {"1.2.0.1", "1.2", 1},
        {"0.0.0", "0", 0},
        {"0.0", "0.0.0", 0},
        {"2.0", "10", -1},
        {"1.0a", "1.0A", 1},  // letter case is significant: 'a' is above 'A'
        {"1.0b", "1.0a", 1},
        {"1.02", "1.2", 0},                                               // digit runs compare by their value
        {"1.99999999999999999999999", "1.100000000000000000000000", -1},  // longer than any integer
        {"", "0", -1},  // "0" is a group of its own, not a trailing ".0"
        {"", "1", -1},
        {"1.2.3", "1.2.3", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version + " vs " + c.other);
        EXPECT_EQ(versionCompare(c.version, c.other), c.expected);
        // Swapping the arguments must flip the sign, so each row also covers the opposite order
        // and 0 has to stay 0.
        EXPECT_EQ(versionCompare(c.other, c.version), -c.expected);
    }
}

TEST(VersionCompareTest, EachOperationFollowsTheComparison) {
    EXPECT_TRUE(isSameVersionAs("2", "2.0.0"));
    EXPECT_FALSE(isSameVersionAs("2", "2.1"));
    EXPECT_TRUE(isHigherVersionThan("1.10", "1.9"));
    // 1.9.0 equals 1.9, and a strict comparison is false for equal versions.
    EXPECT_FALSE(isHigherVersionThan("1.9", "1.9.0"));
    EXPECT_TRUE(isLowerVersionThan("1.2", "1.2.1"));
    EXPECT_FALSE(isLowerVersionThan("1.2.1", "1.2"));
    EXPECT_TRUE(isSameOrHigherVersionThan("1.2", "1.2.0"));
    EXPECT_TRUE(isSameOrHigherVersionThan("1.3", "1.2"));
    EXPECT_FALSE(isSameOrHigherVersionThan("1.1", "1.2"));
    EXPECT_TRUE(isSameOrLowerVersionThan("1.2.0", "1.2"));
    EXPECT_TRUE(isSameOrLowerVersionThan("1.1", "1.2"));
    EXPECT_FALSE(isSameOrLowerVersionThan("1.3", "1.2"));
    // Both bounds belong to the range.
    EXPECT_TRUE(isBetweenVersion("1.0", "1", "2"));
    EXPECT_TRUE(isBetweenVersion("2.0.0", "1", "2"));
    // Numeric groups matter here too: 10 lies between 9 and 11, while as text "1.10" would sort
    // below "1.9".
    EXPECT_TRUE(isBetweenVersion("1.10", "1.9", "1.11"));
    EXPECT_FALSE(isBetweenVersion("2.0.1", "1", "2"));
    EXPECT_FALSE(isBetweenVersion("0.9", "1", "2"));
}

}  // namespace
