/*
 * Checks the conversions between platform dates, which hold seconds since 1970 as a double, and
 * the core date value, which holds a 64-bit count of 100 ns ticks from the same zero point. Both
 * routes are exercised: the CUtcDateTimeExtensions functions and the
 * convertNativeToX/convertXToNative overloads. The cases pin down truncation, saturation, nil
 * input and values marked as local time. The last test includes the GUID and string overloads as
 * well, to show that the whole family can be visible at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "Mac/Common/Bridge/Conversions.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/Bridge/GuidConversions.h"

namespace {

using pk::CUtcDateTime;
using pk::CUtcDateTimeExtensions;

TEST(DateConversionsTest, PlatformDateToTicks) {
    // One second is 10,000,000 ticks, so 1.5 gives 15,000,000. The quarter second in the large
    // case is exact in binary, so no rounding blurs the expected count. 1e-8 s is a tenth of a
    // tick and becomes 0 from either side.
    const std::pair<double, int64_t> cases[] = {
        {1.5, 15'000'000}, {0.0, 0}, {-1.5, -15'000'000}, {1'709'208'000.25, 17'092'080'002'500'000},
        {1e-8, 0},  // below one tick: truncated toward zero
        {-1e-8, 0},
    };
    for (const auto& [seconds, ticks] : cases) {
        SCOPED_TRACE(seconds);
        const ns::Date date = ns::Date::dateWithTimeIntervalSince1970(seconds);
        const CUtcDateTime value = CUtcDateTimeExtensions::FromNSDate(date);
        EXPECT_EQ(value.GetTicks(), ticks);
        EXPECT_TRUE(value.IsUtc());
        EXPECT_EQ(convertNativeToX(date).GetTicks(), ticks);
    }
}

TEST(DateConversionsTest, NilAndOutOfRangeDates) {
    // The value holds text, so date() has no date to give, even though the text reads like one.
    // That is the nil input, and it must come out as tick 0 marked UTC.
    const ns::Value notADate("2024-01-01");
    EXPECT_EQ(convertNativeToX(notADate.date()).GetTicks(), 0);
    EXPECT_TRUE(convertNativeToX(notADate.date()).IsUtc());
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(CUtcDateTimeExtensions::FromNSDate(ns::Date::dateWithTimeIntervalSince1970(inf)),
              CUtcDateTime::MaxValue());
    EXPECT_EQ(CUtcDateTimeExtensions::FromNSDate(ns::Date::dateWithTimeIntervalSince1970(-inf)),
              CUtcDateTime::MinValue());
    // 1e300 is finite, but its tick count is far beyond int64_t. It must saturate like infinity,
    // because casting such a double to an integer is undefined.
    EXPECT_EQ(CUtcDateTimeExtensions::FromNSDate(ns::Date::dateWithTimeIntervalSince1970(1e300)),
              CUtcDateTime::MaxValue());
    // NaN compares false with both limits, so range checks alone would not catch it; the expected
    // answer is tick 0.
    EXPECT_EQ(CUtcDateTimeExtensions::FromNSDate(ns::Date::dateWithTimeIntervalSince1970(std::nan(""))).GetTicks(), 0);
}

TEST(DateConversionsTest, TicksToPlatformDateDropTheLastDigit) {
    // 1.5 s plus 900 ns: the 100 ns digit is dropped.
    const ns::Date date = CUtcDateTimeExtensions::ToNSDate(CUtcDateTime(15'000'009, true));
    EXPECT_DOUBLE_EQ(date.timeIntervalSince1970(), 1.5);
    const ns::Value native = convertXToNative(CUtcDateTime(15'000'009, true));
    ASSERT_TRUE(native.isDate());
    EXPECT_DOUBLE_EQ(native.date()->timeIntervalSince1970(), 1.5);
    // Rounding down instead would give -1.500001 s: -15,000,009 ticks is -1,500,000.9
    // microseconds.
    EXPECT_DOUBLE_EQ(CUtcDateTimeExtensions::ToNSDate(CUtcDateTime(-15'000'009, true)).timeIntervalSince1970(),
                     -1.5);  // truncated toward zero
}

TEST(DateConversionsTest, LocalValueConvertsToTheSameInstant) {
    const char* old = std::getenv("TZ");
    // The text is copied before setenv runs, because the pointer from getenv may stop being valid
    // once the environment changes.
    const std::string saved = old ? old : "";
    // In POSIX notation the offset is what is added to local time to reach UTC, so EST+5 lies five
    // hours behind UTC.
    setenv("TZ", "EST+5", 1);
    tzset();
    // 2024-02-29T07:00 local (EST) is 12:00Z.
    const int64_t noonUtc = 1'709'208'000LL * CUtcDateTime::TicksPerSecond;
    // The false flag marks the ticks as local time, so the conversion has to add the five hours
    // taken off here.
    const CUtcDateTime local(noonUtc - 5 * 3600LL * CUtcDateTime::TicksPerSecond, false);
    EXPECT_DOUBLE_EQ(CUtcDateTimeExtensions::ToNSDate(local).timeIntervalSince1970(), 1'709'208'000.0);
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        // An unset TZ and an empty TZ mean different things to the C library, so a variable that
        // was absent is removed again.
        unsetenv("TZ");
    }
    // The C library keeps the zone it last read; without this call later tests in the process
    // could still run in EST.
    tzset();
}

TEST(DateConversionsTest, RoundTripOfAnExactInstant) {
    // The value is 1,709,208,000.5 s, and a half has an exact binary form.
    const CUtcDateTime value(17'092'080'005'000'000, true);  // exact in the platform's double
    EXPECT_EQ(convertNativeToX(*convertXToNative(value).date()), value);
}

// One family: every overload resolves by its argument's type when all are visible together.
TEST(DateConversionsTest, FamilyOverloadsResolveTogether) {
    const ns::Dictionary fields{
        {"date", ns::Date::dateWithTimeIntervalSince1970(2.0)}, {"id", ns::UUID()}, {"name", std::string("x")}};
    const ns::Value record(fields);
    EXPECT_EQ(convertNativeToX(record.find("date")->date()).GetTicks(), 20'000'000);
    EXPECT_EQ(convertNativeToX(record.find("id")->uuid()), pk::CGuid());
    EXPECT_EQ(convertNativeToX(record.find("name")->string()), "x");
    EXPECT_TRUE(convertXToNative(CUtcDateTime(0, true)).isDate());
    EXPECT_TRUE(convertXToNative(pk::CGuid()).isUUID());
    EXPECT_TRUE(convertXToNative(std::string("x")).isString());
}

}  // namespace
