#pragma once
// The one clock of the scheduler and its schedules: the current UTC time, the local offset at that
// instant and the seconds since the system booted. Nothing else in ak::scheduler reads the system clock,
// so tests can install a clock of their own for their scope.

#include <cstdint>

#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::scheduler {

class IClock {
public:
    virtual ~IClock() = default;
    virtual pk::CUtcDateTime UtcNow() const = 0;
    // Seconds east of GMT at UtcNow(), daylight saving included (the platform's rules at that instant).
    virtual int64_t LocalOffsetSeconds() const;
    virtual int64_t SecondsSinceBoot() const = 0;
};

// The clock in force: the system's unless a test installed one.
const IClock& Clock();

// Installs a clock until the end of the scope; scopes nest.
class CScopedClock {
public:
    explicit CScopedClock(const IClock& clock);
    ~CScopedClock();
    CScopedClock(const CScopedClock&) = delete;
    CScopedClock& operator=(const CScopedClock&) = delete;

private:
    const IClock* m_previous;
};

}  // namespace ak::scheduler
