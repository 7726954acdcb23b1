#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace {

using pk::CUtcDateTime;

constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();
constexpr int64_t kSecond = CUtcDateTime::TicksPerSecond;
constexpr int64_t kHour = 3600 * kSecond;
// 2024-02-29T12:00:00Z
constexpr int64_t kLeapDayNoon = 1'709'208'000 * kSecond;

// Runs a test under a fixed time zone (POSIX rules, no zone database needed) and restores the old one.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) m_old = old, m_hadOld = true;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ZoneGuard() {
        if (m_hadOld) {
            setenv("TZ", m_old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::string m_old;
    bool m_hadOld = false;
};

// Central European time: +1 h, +2 h from the last Sunday of March 01:00 UTC to the last Sunday of
// October 01:00 UTC.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(UtcDateTimeTest, RoundTripTextsAtSevenDigits) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.0000000Z"},
        {kLeapDayNoon, "2024-02-29T12:00:00.0000000Z"},
        {kLeapDayNoon + 1'234'567, "2024-02-29T12:00:00.1234567Z"},
        {kLeapDayNoon + 1, "2024-02-29T12:00:00.0000001Z"},
        {-1, "1969-12-31T23:59:59.9999999Z"},
        {-621'355'968'000'000'000, "0001-01-01T00:00:00.0000000Z"},
        {2'534'023'007'999'999'999, "9999-12-31T23:59:59.9999999Z"},
        {2'534'023'008'000'000'000, "10000-01-01T00:00:00.0000000Z"},
        {-621'620'352'018'765'433, "0000-02-29T23:59:58.1234567Z"},
    };
    for (const auto& [ticks, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CUtcDateTime(ticks, true).ToDotNetRoundTripString(), text);
        const CUtcDateTime parsed = CUtcDateTime::FromRoundTripString(text);
        EXPECT_EQ(parsed.GetTicks(), ticks);
        EXPECT_TRUE(parsed.IsUtc());
    }
}

TEST(UtcDateTimeTest, LocalValuePrintsWithoutZone) {
    EXPECT_EQ(CUtcDateTime(kLeapDayNoon, false).ToDotNetRoundTripString(), "2024-02-29T12:00:00.0000000");
}

TEST(UtcDateTimeTest, SentinelsPrintWithoutOverflow) {
    // Far outside the calendar years anyone writes, but printable and parsed back exactly.
    for (int64_t ticks : {kLowest, kHighest}) {
        const std::string text = CUtcDateTime(ticks, true).ToDotNetRoundTripString();
        SCOPED_TRACE(text);
        EXPECT_EQ(text.back(), 'Z');
        if (ticks == kHighest) {
            EXPECT_EQ(CUtcDateTime::FromRoundTripString(text).GetTicks(), ticks);
        }
    }
    EXPECT_EQ(CUtcDateTime(kHighest, true).ToDotNetRoundTripString(), "31197-09-14T02:48:05.4775807Z");
    EXPECT_EQ(CUtcDateTime(kLowest, true).ToDotNetRoundTripString(), "-27258-04-19T21:11:54.5224192Z");
}

TEST(UtcDateTimeTest, ParsesUtcAndLocalForms) {
    struct Case {
        const char* text;
        int64_t ticks;
        bool utc;
    };
    const Case cases[] = {
        {"2024-02-29T12:00:00Z", kLeapDayNoon, true},
        {"2024-02-29T12:00:00.5Z", kLeapDayNoon + 5'000'000, true},
        {"2024-02-29T12:00:00.123456789Z", kLeapDayNoon + 1'234'567, true},  // cut, not rounded
        {"2024-02-29T12:00:00.999999999Z", kLeapDayNoon + 9'999'999, true},
        {"2024-02-29T12:00:00", kLeapDayNoon, false},
        {"2024-02-29T12:00:00.25", kLeapDayNoon + 2'500'000, false},
        {"2024-02-29T12:00:00 and more", kLeapDayNoon, false},  // nothing after the seconds is read
        {"02024-02-29T12:00:00Z", kLeapDayNoon, true},          // a year of up to five digits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const CUtcDateTime parsed = CUtcDateTime::FromRoundTripString(c.text);
        EXPECT_EQ(parsed.GetTicks(), c.ticks);
        EXPECT_EQ(parsed.IsUtc(), c.utc);
    }
}

TEST(UtcDateTimeTest, RefusedTextsThrowUnsupportedFormat) {
    const char* texts[] = {
        "2024-02-29T12:00:00+01:00",  // offsets are not supported
        "2024-02-29T12:00:00-0500",
        "2024-02-29",
        "",
        "yesterday",
        "2024-02-30T12:00:00Z",  // no such day
        "2024-02-29T24:00:00Z",  // hours out of range
        "2024-02-29 12:00:00Z",
        "32767-12-31T23:59:59Z",  // a valid calendar year beyond the 64-bit tick range
        "2026-03-01T0(:30:00Z",   // the date library read no seconds and converted a NaN
        "2026-03-01T00:30:Z",
        "2026-05-0T110:00:00Z",
        "2020-05-01T10:00:06-,05",  // an offset sign, even without an offset after it
        "2026-05-01T10:00:000000000000000000000000000001Z",
        "2026-01-02T03:04:totps://67Z",  // seconds without a digit (read as NaN by the date library)
        "2026-01-02T03:04:.Z",
        "2026-01-02T03:04:Z",
        "2026-01-02T03:234567Z",
        "2026-01-02T0304::05.1234567Z",
        "2026-01-02T3:04:05Z",
        "2026-01-02T03:04:00.-2<4567Z",  // a signed fraction (the library negated the lowest integer)
        "2026-01-02T03:04:05.Z",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        try {
            CUtcDateTime::FromRoundTripString(text);
            ADD_FAILURE() << "no exception";
        } catch (const pk::CArgumentException& e) {
            EXPECT_EQ(e.GetMessage(), std::string("Unsupported date-time format: '") + text + "'");
            EXPECT_EQ(e.GetParameterName(), "\"value\"");
            EXPECT_EQ(e.GetFunctionName(), "FromRoundTripString");
        }
    }
}

TEST(UtcDateTimeTest, DotNetTicksAndSentinels) {
    EXPECT_EQ(CUtcDateTime(0, true).ToDotNetTicks(), 621'355'968'000'000'000);
    EXPECT_EQ(CUtcDateTime(0, false).ToDotNetTicks(), 621'355'968'000'000'000);  // the flag is ignored
    EXPECT_EQ(CUtcDateTime::MinValue().ToDotNetTicks(), 0);
    EXPECT_EQ(CUtcDateTime::MaxValue().ToDotNetTicks(), 3'155'378'975'999'999'999);
    EXPECT_EQ(CUtcDateTime::DotNetMin().GetTicks(), -621'355'968'000'000'000);
    EXPECT_TRUE(CUtcDateTime::DotNetMin().IsUtc());
    EXPECT_EQ(CUtcDateTime::DotNetMax().GetTicks(), 2'534'023'007'999'999'999);
    EXPECT_EQ(CUtcDateTime::MinValue().GetTicks(), kLowest);
    EXPECT_EQ(CUtcDateTime::MaxValue().GetTicks(), kHighest);
    // Stored settings write the sentinels as text (the lowest with a negative year) and read them back.
    for (const CUtcDateTime& sentinel : {CUtcDateTime::MinValue(), CUtcDateTime::MaxValue()})
        EXPECT_EQ(CUtcDateTime::FromRoundTripString(sentinel.ToDotNetRoundTripString()).GetTicks(),
                  sentinel.GetTicks());
}

TEST(UtcDateTimeTest, DotNetBoundsAreMadeOnceUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    std::vector<int64_t> results(8);
    for (size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&results, i] { results[i] = CUtcDateTime::DotNetMax().GetTicks(); });
    }
    for (auto& thread : threads) thread.join();
    for (int64_t ticks : results) EXPECT_EQ(ticks, 2'534'023'007'999'999'999);
}

TEST(UtcDateTimeTest, CalendarFieldsFloorBeforeTheEpoch) {
    struct Case {
        int64_t ticks;
        unsigned year, month, day;
    };
    const Case cases[] = {
        {-1, 1969, 12, 31},
        {0, 1970, 1, 1},
        {kLeapDayNoon, 2024, 2, 29},
        {-621'355'968'000'000'000, 1, 1, 1},
        {2'534'023'007'999'999'999, 9999, 12, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        const CUtcDateTime value(c.ticks, false);
        EXPECT_EQ(value.GetYear(), c.year);
        EXPECT_EQ(value.GetMonth(), c.month);
        EXPECT_EQ(value.GetDayOfMonth(), c.day);
    }
}

TEST(UtcDateTimeTest, ZoneConversionsFollowDaylightSaving) {
    ZoneGuard zone(kCentralEurope);
    // Winter: +1 h. 2024-01-15T12:00:00Z
    const int64_t winter = 1'705'320'000 * kSecond;
    // Summer: +2 h. 2024-07-15T12:00:00Z
    const int64_t summer = 1'721'044'800 * kSecond;
    for (auto [utc, offset] : {std::pair{winter, 1 * kHour}, std::pair{summer, 2 * kHour}}) {
        const CUtcDateTime local = CUtcDateTime(utc, true).ToLocalTime();
        EXPECT_FALSE(local.IsUtc());
        EXPECT_EQ(local.GetTicks(), utc + offset);
        const CUtcDateTime back = local.ToUTC();
        EXPECT_TRUE(back.IsUtc());
        EXPECT_EQ(back.GetTicks(), utc);
    }
    // Wall-clock readings next to a change, where the offset at the reading taken as UTC is the wrong
    // one and the offset at the first guess must correct it.
    const std::pair<int64_t, int64_t> readings[] = {
        {1'711'848'600 * kSecond, 1'711'845'000 * kSecond},  // 2024-03-31T01:30 CET = 00:30Z
        {1'729'992'600 * kSecond, 1'729'985'400 * kSecond},  // 2024-10-27T01:30 CEST = 2024-10-26T23:30Z
    };
    for (const auto& [local, utc] : readings) {
        EXPECT_EQ(CUtcDateTime(local, false).ToUTC().GetTicks(), utc);
    }
}

TEST(UtcDateTimeTest, ConversionsKeepFlagsAndSentinels) {
    ZoneGuard zone(kCentralEurope);
    for (int64_t ticks : {kLowest, kHighest}) {
        const CUtcDateTime utc(ticks, true);
        EXPECT_EQ(utc.ToLocalTime().GetTicks(), ticks);
        EXPECT_FALSE(utc.ToLocalTime().IsUtc());
        const CUtcDateTime local(ticks, false);
        EXPECT_EQ(local.ToUTC().GetTicks(), ticks);
        EXPECT_TRUE(local.ToUTC().IsUtc());
    }
    // Already in the asked form: unchanged.
    EXPECT_EQ(CUtcDateTime(42, false).ToLocalTime().GetTicks(), 42);
    EXPECT_EQ(CUtcDateTime(42, true).ToUTC().GetTicks(), 42);
    // Near the ends of the range the shift saturates instead of overflowing.
    EXPECT_EQ(CUtcDateTime(kHighest - 1, true).ToLocalTime().GetTicks(), kHighest);
    EXPECT_EQ(CUtcDateTime(kLowest + 1, false).ToUTC().GetTicks(), kLowest);
}

TEST(UtcDateTimeTest, LocalOffsetOfTheZone) {
    {
        ZoneGuard zone("UTC0");
        EXPECT_EQ(CUtcDateTime::LocalTimeOffsetSeconds(), 0);
    }
    {
        ZoneGuard zone("EST+5");  // no daylight saving
        EXPECT_EQ(CUtcDateTime::LocalTimeOffsetSeconds(), -5 * 3600);
    }
}

TEST(UtcDateTimeTest, ComparisonsAcrossFlags) {
    ZoneGuard zone(kCentralEurope);
    const CUtcDateTime utc(kLeapDayNoon, true);
    const CUtcDateTime sameInstantLocal(kLeapDayNoon + kHour, false);
    EXPECT_TRUE(utc == sameInstantLocal);
    EXPECT_FALSE(utc != sameInstantLocal);
    EXPECT_FALSE(utc < sameInstantLocal);
    EXPECT_TRUE(utc <= sameInstantLocal);
    EXPECT_TRUE(utc >= sameInstantLocal);
    // Same ticks, different flags: the local one is an hour earlier in UTC.
    const CUtcDateTime sameTicksLocal(kLeapDayNoon, false);
    EXPECT_TRUE(sameTicksLocal < utc);
    EXPECT_TRUE(utc > sameTicksLocal);
    EXPECT_FALSE(utc == sameTicksLocal);
    EXPECT_EQ((utc - sameTicksLocal).count(), kHour);
    // Same flags compare ticks only.
    EXPECT_TRUE(CUtcDateTime(1, false) < CUtcDateTime(2, false));
    EXPECT_TRUE(CUtcDateTime::MinValue() < CUtcDateTime(0, true));
}

TEST(UtcDateTimeTest, ArithmeticSaturates) {
    const CUtcDateTime start(kLeapDayNoon, true);
    EXPECT_EQ((start + std::chrono::seconds(30)).GetTicks(), kLeapDayNoon + 30 * kSecond);
    EXPECT_EQ((start - std::chrono::hours(24)).GetTicks(), kLeapDayNoon - 24 * kHour);
    EXPECT_EQ((CUtcDateTime::MaxValue() + std::chrono::seconds(1)).GetTicks(), kHighest);
    EXPECT_EQ((CUtcDateTime::MinValue() - std::chrono::seconds(1)).GetTicks(), kLowest);
    EXPECT_TRUE((start + std::chrono::seconds(1)).IsUtc());
}

TEST(UtcDateTimeTest, NowIsTheSystemClockInMicroseconds) {
    const auto before =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() *
        10;
    const CUtcDateTime now;
    const auto after =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() *
        10;
    EXPECT_TRUE(now.IsUtc());
    EXPECT_GE(now.GetTicks(), before);
    EXPECT_LE(now.GetTicks(), after);
    EXPECT_EQ(now.GetTicks() % 10, 0);
}

}  // namespace
