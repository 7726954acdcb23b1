/*
 * Maps platform dates to tick counts and back, with the free convert functions forwarding to
 * CUtcDateTimeExtensions. The two directions differ in precision: ticks are tenths of a
 * microsecond, and the way back drops that last digit.
 */
#include "Mac/Common/Bridge/DateConversions.h"

#include <cmath>
#include <cstdint>

namespace pk {

CUtcDateTime CUtcDateTimeExtensions::FromNSDate(const ns::Date* date) {
    if (date == nullptr) return CUtcDateTime(0, true);
    const double ticks = std::trunc(date->timeIntervalSince1970() * CUtcDateTime::TicksPerSecond);
    // NaN must be caught before the range tests: it compares false with both limits and would
    // reach the cast, which is undefined for it.
    if (std::isnan(ticks)) return CUtcDateTime(0, true);
    // 2^63 is exact in a double; the cast is defined only strictly inside the range.
    constexpr double limit = 9223372036854775808.0;
    // The tests are uneven because 2^63 is one more than int64_t can hold, while -2^63 still fits.
    // Infinities end here too.
    if (ticks >= limit) return CUtcDateTime::MaxValue();
    if (ticks < -limit) return CUtcDateTime::MinValue();
    return CUtcDateTime(static_cast<int64_t>(ticks), true);
}

CUtcDateTime CUtcDateTimeExtensions::FromNSDate(const ns::Date& date) { return FromNSDate(&date); }

ns::Date CUtcDateTimeExtensions::ToNSDate(const CUtcDateTime& dateTime) {
    // Integer division truncates toward zero: 19 ticks give 1 microsecond, -19 give -1.
    const int64_t microseconds = dateTime.ToUTC().GetTicks() / 10;
    return ns::Date::dateWithTimeIntervalSince1970(static_cast<double>(microseconds) / 1e6);
}

}  // namespace pk

pk::CUtcDateTime convertNativeToX(const ns::Date* date) { return pk::CUtcDateTimeExtensions::FromNSDate(date); }

pk::CUtcDateTime convertNativeToX(const ns::Date& date) { return pk::CUtcDateTimeExtensions::FromNSDate(date); }

ns::Value convertXToNative(const pk::CUtcDateTime& dateTime) { return pk::CUtcDateTimeExtensions::ToNSDate(dateTime); }
