#include "Mac/Common/Utility/StopWatch.h"

#include "Common/PlatformKit/core/LogSink.h"

#include <chrono>
#include <cmath>
#include <cstdio>

StopWatch::StopWatch(std::string name, std::optional<BXLogCategory> category, BXLogLevel level, double threshold,
                     const char* function, const char* file, int32_t line)
    : m_start(GetNanosecondTicks()),
      m_threshold(threshold),
      m_category(category ? *category : BXLogCategoryDefault),
      m_level(level),
      m_name(std::move(name)),
      m_function(function),
      m_file(file),
      m_line(line) {}

StopWatch::~StopWatch() {
    try {
        const uint64_t now = GetNanosecondTicks();
        const uint64_t elapsed = now >= m_start ? now - m_start : 0;
        pk::ILogSink& sink = pk::PlatformLogSink();
        if (!sink.ShouldLogMessagesOfType(m_level)) return;
        if (!ReachesThreshold(elapsed, m_threshold)) return;
        // Asked once, before the time's text is made: nothing is formatted for a line nobody keeps.
        if (!sink.KeepsLinesOfLevel(m_level)) return;
        sink.LogString(bxformat::format("\xE2\x8F\xB1 %s took %@", m_name, FormatTimeInterval(elapsed)), m_category,
                       m_level, m_file ? m_file : "", m_line, m_function ? m_function : "");
    } catch (...) {
        // A line that cannot be prepared or written is lost; a destructor lets nothing escape.
    }
}

uint64_t StopWatch::GetNanosecondTicks() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string StopWatch::FormatTimeInterval(unsigned long long nanoseconds) {
    char text[64];
    if (nanoseconds > 1'000'000'000ULL)
        std::snprintf(text, sizeof text, "%.3f sec", static_cast<double>(nanoseconds) / 1e9);
    else if (nanoseconds > 1'000'000ULL)
        std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(nanoseconds) / 1e6);
    else if (nanoseconds > 1'000ULL)
        std::snprintf(text, sizeof text, "%.3f \xC2\xB5s", static_cast<double>(nanoseconds) / 1000.0);
    else
        std::snprintf(text, sizeof text, "%llu ns", nanoseconds);
    return text;
}

bool StopWatch::ReachesThreshold(unsigned long long elapsedNanoseconds, double threshold) {
    if (!(threshold > 0)) return true;
    const double limit = std::round(threshold * 1e9);  // halves away from zero
    // A threshold beyond the 64-bit range is never reached (and must not be converted).
    if (limit >= 18446744073709551616.0) return false;
    return elapsedNanoseconds >= static_cast<unsigned long long>(limit);
}
