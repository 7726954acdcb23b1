#pragma once
// Time arithmetic and text of the scheduler. Seconds, minutes and days become ticks without overflow: a
// time pushed past an end of the tick range stops at that end's sentinel (a trigger time at the maximum is
// "never"), and a sentinel plus anything stays that sentinel.

#include <cstdint>
#include <string>

#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::scheduler {

inline constexpr int64_t kTicksPerDay = 86'400 * pk::CUtcDateTime::TicksPerSecond;

bool IsNever(const pk::CUtcDateTime& time);  // either sentinel

// time + ticks, with the time's UTC flag; see above for the ends of the range.
pk::CUtcDateTime AddTicks(const pk::CUtcDateTime& time, __int128 ticks);
inline pk::CUtcDateTime AddSeconds(const pk::CUtcDateTime& time, int64_t seconds) {
    return AddTicks(time, static_cast<__int128>(seconds) * pk::CUtcDateTime::TicksPerSecond);
}

// "%FT%TZ" for a UTC value, "%FT%T" for a local one, at the ticks' precision.
std::string FormatTime(const pk::CUtcDateTime& time);

// Reads back a persisted trigger time, sentinels included: a leading "-" is the minimum; a leading year
// below 1800 (1-4 digits) the minimum, 2200 and above or of 5 digits or more the maximum; anything else
// through the round-trip parser (which throws for text that is not a time).
pk::CUtcDateTime SafeParseDateTimeString(const std::string& text);

}  // namespace ak::scheduler
