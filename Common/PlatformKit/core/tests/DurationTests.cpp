/*
 * Checks the three outcomes of TryParseIso8601String: a millisecond count, an empty optional for
 * text of the wrong form, and an exception for well-formed text whose numbers are too large. Fixed
 * tables cover the known edges. A seeded random comparison with a regular expression then guards
 * the grammar as a whole.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

#include "Common/PlatformKit/core/Duration.h"
#include "Common/PlatformKit/core/Exception.h"

namespace {

using pk::duration::TryParseIso8601String;

// A year counts as 31'556'952 seconds, that is 365.2425 days, and a month as exactly one twelfth
// of it. M means months before the T and minutes after it.
TEST(DurationTest, AcceptedForms) {
    const std::pair<const char*, int64_t> cases[] = {
        {"PT30S", 30'000},
        {"PT1.5S", 1'500},
        {"PT0.0005S", 0},  // truncated toward zero
        {"P1D", 86'400'000},
        {"P1Y", 31'556'952'000},
        {"P1M", 2'629'746'000},
        {"PT1M", 60'000},
        {"PT2H", 7'200'000},
        {"P1DT2H", 93'600'000},
        {"P0D", 0},
        {"PT007S", 7'000},
        {"P1Y2M3DT4H5M6.7S",
         31'556'952'000 + 2 * 2'629'746'000LL + 3 * 86'400'000LL + 4 * 3'600'000LL + 5 * 60'000LL + 6'700},
        {"P2147483647D", 2'147'483'647LL * 86'400'000},
    };
    for (const auto& [text, milliseconds] : cases) {
        SCOPED_TRACE(text);
        const auto result = TryParseIso8601String(text);
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->count(), milliseconds);
    }
}

// At least one number with its unit is needed, and after a T at least one time part, so "P1DT"
// fails. Units must keep their order, and only seconds may have a fraction.
TEST(DurationTest, RefusedFormsGiveEmpty) {
    const char* texts[] = {
        "",        "P",        "PT",       "P1DT",  "1D",  "pt1s", " PT1S", "PT1S ", "P1W",
        "P-1D",    "P1.5D",    "PT1.S",    "PT.5S", "P1H", "PT1D", "P1S",   "P1D2Y", "PT1S2M",
        "P1M1.5S",  // a month count followed by fractional seconds is refused by the look-ahead
        "P1,5D",   "PT1.5.5S", "P1DT1H1H",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(TryParseIso8601String(text).has_value());
    }
    EXPECT_FALSE(TryParseIso8601String(nullptr).has_value());
}

// 2147483648 is the first value past the limit. The expected names are those ConvertTests sees
// from CConvert::ToInt32, so its exception reaches the caller unchanged.
TEST(DurationTest, NumbersBeyond31BitsThrow) {
    for (const char* text : {"P3000000000D", "PT2147483648H", "PT2147483648M", "P99999999999999999999Y"}) {
        SCOPED_TRACE(text);
        try {
            TryParseIso8601String(text);
            ADD_FAILURE() << "no exception";
        } catch (const pk::CArgumentOutOfRangeException& e) {
            EXPECT_EQ(e.GetParameterName(), "source");
            EXPECT_EQ(e.GetFunctionName(), "ToInt32");
        }
    }
}

// 2147483647 years are about 6.8e19 milliseconds, while int64_t ends near 9.2e18.
TEST(DurationTest, TotalsBeyondTheMillisecondRangeThrow) {
    // Each number fits 31 bits, the total in milliseconds does not fit 64 bits.
    for (const char* text : {"P2147483647Y", "PT99999999999999999999S", "P2000000000Y2000000000M"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(TryParseIso8601String(text), pk::CArgumentOutOfRangeException);
    }
}

TEST(DurationTest, LongInputIsHandledWithoutRecursion) {
    std::string text = "PT" + std::string(200'000, '0') + "1S";
    const auto result = TryParseIso8601String(text.c_str());
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->count(), 1'000);
    // Digits without a unit are refused rather than thrown on, although their value is far beyond
    // 31 bits.
    text = "P" + std::string(200'000, '1');
    EXPECT_FALSE(TryParseIso8601String(text.c_str()).has_value());
}

// The scanner must accept exactly what the documented expression accepts as a full match.
TEST(DurationTest, AcceptsExactlyWhatTheExpressionMatches) {
    const std::regex expression(
        R"(P(?:(\d+)Y)?(?:(\d+)M(?!\d+\.\d+S))?(?:(\d+)D)?(?:(T)(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d+)?)S)?)?)");
    const std::string alphabet = "PTYMDHS.12";
    // The fixed seed gives the same texts on each run, so a failure can be repeated.
    std::mt19937 random(12345);
    int matched = 0;
    for (int i = 0; i < 50'000; ++i) {
        std::string text = "P";
        // At most eight characters follow the P, so the numbers stay far below the ranges that
        // throw.
        const size_t length = random() % 9;
        for (size_t j = 0; j < length; ++j) text += alphabet[random() % alphabet.size()];
        std::smatch groups;
        bool expected = std::regex_match(text, groups, expression);
        // Each part of the expression is optional, so it also matches "P" and "P1DT". Group 4 is
        // the T: with it one of groups 5 to 7 must be present, without it one of groups 1 to 3.
        if (expected) {
            const bool hasTime = groups[4].matched;
            expected = hasTime ? groups[5].matched || groups[6].matched || groups[7].matched
                               : groups[1].matched || groups[2].matched || groups[3].matched;
        }
        SCOPED_TRACE(text);
        ASSERT_EQ(TryParseIso8601String(text.c_str()).has_value(), expected);
        matched += expected;
    }
    EXPECT_GT(matched, 100);  // the sample reaches the accepted forms, not only refusals
}

}  // namespace
