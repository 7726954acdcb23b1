/*
 * Saturating tick arithmetic and the text form of scheduler times: the lowest and highest 64-bit
 * tick counts act as sentinels that arithmetic neither leaves nor passes, and persisted text with
 * an out-of-range year is settled before the round-trip parser sees it.
 */
#include "Common/AgentKit/scheduler/SchedulerTime.h"

#include <limits>

namespace ak::scheduler {

namespace {

constexpr int64_t kLowest = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighest = std::numeric_limits<int64_t>::max();

}  // namespace

bool IsNever(const pk::CUtcDateTime& time) { return time.GetTicks() == kLowest || time.GetTicks() == kHighest; }

pk::CUtcDateTime AddTicks(const pk::CUtcDateTime& time, __int128 ticks) {
    if (IsNever(time)) return time;
    // The sum is taken in 128 bits, so a result beyond the 64-bit range does not wrap and the two
    // tests below can clamp it.
    const __int128 sum = static_cast<__int128>(time.GetTicks()) + ticks;
    if (sum <= kLowest) return pk::CUtcDateTime(kLowest, time.IsUtc());
    if (sum >= kHighest) return pk::CUtcDateTime(kHighest, time.IsUtc());
    return pk::CUtcDateTime(static_cast<int64_t>(sum), time.IsUtc());
}

std::string FormatTime(const pk::CUtcDateTime& time) { return time.ToDotNetRoundTripString(); }

pk::CUtcDateTime SafeParseDateTimeString(const std::string& text) {
    if (!text.empty() && text[0] == '-') return pk::CUtcDateTime::MinValue();
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Tested before std::stoi, which therefore gets at most four digits and cannot overflow.
    if (digits >= 5) return pk::CUtcDateTime::MaxValue();
    if (digits >= 1) {
        const int year = std::stoi(text.substr(0, digits));
        if (year < 1800) return pk::CUtcDateTime::MinValue();
        if (year >= 2200) return pk::CUtcDateTime::MaxValue();
    }
    return pk::CUtcDateTime::FromRoundTripString(text);
}

}  // namespace ak::scheduler
