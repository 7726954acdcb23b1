#pragma once
// pk::CUtcDateTime: the point in time of the portable code, in 100 ns ticks since 1970-01-01T00:00:00,
// flagged UTC or local wall-clock time (local ticks are the wall-clock reading taken as if it were UTC).
// The lowest and highest tick counts are sentinels ("never", "no time limit"): zone conversions keep them.

#include <chrono>
#include <cstdint>
#include <ratio>
#include <string>

namespace pk {

class CUtcDateTime {
public:
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
    static constexpr int64_t TicksPerSecond = 10'000'000;
    // .NET ticks count from 0001-01-01T00:00:00; these are the ticks between that and 1970.
    static constexpr int64_t DotNetTicksAtUnixEpoch = 621'355'968'000'000'000;

    // The current time: the system clock's microseconds since 1970 times 10, flagged UTC.
    CUtcDateTime();
    explicit CUtcDateTime(int64_t ticks, bool isUtc = true) : m_ticks(ticks), m_isUtc(isUtc) {}

    static CUtcDateTime Now() { return CUtcDateTime(); }
    static CUtcDateTime MinValue();  // lowest ticks, UTC
    static CUtcDateTime MaxValue();  // highest ticks, UTC

    int64_t GetTicks() const { return m_ticks; }
    bool IsUtc() const { return m_isUtc; }

    // "2024-02-29T12:00:00.0000000Z" for a UTC value, the same without "Z" for a local one.
    std::string ToDotNetRoundTripString() const;
    // UTC text with "Z" or local text without a zone; a numeric offset or any other text throws
    // CArgumentException "Unsupported date-time format: '<text>'". A fraction is cut to 7 digits.
    static CUtcDateTime FromRoundTripString(const std::string& text);

    // Zone conversions with the platform's rules at that instant; throw CArgumentException
    // "Couldn't calculate time offset" when the platform has no local time for it.
    CUtcDateTime ToLocalTime() const;
    CUtcDateTime ToUTC() const;

    // Ticks since 0001-01-01, the value clamped into [DotNetMin, DotNetMax] first; the flag is ignored.
    int64_t ToDotNetTicks() const;
    static CUtcDateTime DotNetMin();  // 0001-01-01T00:00:00.0000000Z
    static CUtcDateTime DotNetMax();  // 9999-12-31T23:59:59.9999999Z

    // The proleptic Gregorian date of the ticks; the flag is ignored.
    uint16_t GetYear() const;
    unsigned GetMonth() const;       // 1-12
    unsigned GetDayOfMonth() const;  // 1-31

    // The local time zone's current offset from GMT in seconds, east positive.
    static int64_t LocalTimeOffsetSeconds();

    // Arithmetic saturates at the sentinels' tick counts.
    CUtcDateTime& operator+=(Ticks duration);
    CUtcDateTime& operator-=(Ticks duration);
    friend CUtcDateTime operator+(CUtcDateTime value, Ticks duration) { return value += duration; }
    friend CUtcDateTime operator-(CUtcDateTime value, Ticks duration) { return value -= duration; }
    // The time between two values; when the flags differ both are taken to UTC first.
    friend Ticks operator-(const CUtcDateTime& a, const CUtcDateTime& b);

    // Same flags compare ticks; otherwise both are taken to UTC first.
    friend bool operator==(const CUtcDateTime& a, const CUtcDateTime& b);
    friend bool operator!=(const CUtcDateTime& a, const CUtcDateTime& b) { return !(a == b); }
    friend bool operator<(const CUtcDateTime& a, const CUtcDateTime& b);
    friend bool operator>(const CUtcDateTime& a, const CUtcDateTime& b) { return b < a; }
    friend bool operator<=(const CUtcDateTime& a, const CUtcDateTime& b) { return !(a > b); }
    friend bool operator>=(const CUtcDateTime& a, const CUtcDateTime& b) { return !(a < b); }

private:
    int64_t m_ticks;
    bool m_isUtc;
};

}  // namespace pk
