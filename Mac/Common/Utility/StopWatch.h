#pragma once

#include "Mac/Common/Logging/BXLog.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// Measures a scope and, when it ends, logs "⏱ <name> took <time>" if the level is enabled and the time
// reached the threshold (seconds; 0 or less logs always).
class StopWatch {
public:
    // function and file must outlive the watch (callers pass __func__ and __FILE__). No category logs
    // under "Default".
    StopWatch(std::string name, std::optional<BXLogCategory> category, BXLogLevel level, double threshold,
              const char* function, const char* file, int32_t line);
    ~StopWatch();
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

    // Monotonic nanoseconds.
    static uint64_t GetNanosecondTicks();
    // "1.500 sec", "2.000 ms", "1.001 µs" or "999 ns".
    static std::string FormatTimeInterval(unsigned long long nanoseconds);
    // Whether an elapsed time reaches a threshold in seconds, rounded to the nearest nanosecond.
    static bool ReachesThreshold(unsigned long long elapsedNanoseconds, double threshold);

private:
    uint64_t m_start;
    double m_threshold;
    std::string m_category;
    BXLogLevel m_level;
    std::string m_name;
    const char* m_function;
    const char* m_file;
    int32_t m_line;
};

// The platform layer's stop watch: the measurement ends when the object goes away.
class OCStopWatch {
public:
    template <class... A>
    OCStopWatch(const char* format, std::optional<BXLogCategory> category, BXLogLevel level, double threshold,
                const char* function, const char* file, int32_t line, const A&... args)
        : m_imp(std::make_unique<StopWatch>(bxformat::format(format, args...), category, level, threshold, function,
                                            file, line)) {}

    // Does nothing: lets a caller name the object once so that it lives to the end of the scope.
    OCStopWatch& start() { return *this; }

    StopWatch& imp() { return *m_imp; }

private:
    std::unique_ptr<StopWatch> m_imp;
};
