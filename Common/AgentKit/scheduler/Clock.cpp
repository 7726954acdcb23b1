/*
 * Hands out the clock in force through one atomic pointer, where null stands for the built-in
 * system clock. A scope swaps its own clock in and later puts the earlier pointer back, so a clock
 * must outlive its scope.
 */
#include "Common/AgentKit/scheduler/Clock.h"

#include <atomic>

#include "Common/PlatformKit/environment/Environment.h"

namespace ak::scheduler {

namespace {

class CSystemClock final : public IClock {
public:
    pk::CUtcDateTime UtcNow() const override { return pk::CUtcDateTime::Now(); }
    int64_t SecondsSinceBoot() const override { return pk::CEnvironment().GetSecondsSinceLastReboot(); }
};

const CSystemClock g_systemClock;
std::atomic<const IClock*> g_clock{nullptr};

}  // namespace

int64_t IClock::LocalOffsetSeconds() const {
    // ToLocalTime takes the offset from tm_gmtoff at the instant itself.
    const pk::CUtcDateTime now = UtcNow();
    // Two hours east of GMT gives 7200; west of it the result is negative.
    return (now.ToLocalTime().GetTicks() - now.GetTicks()) / pk::CUtcDateTime::TicksPerSecond;
}

const IClock& Clock() {
    const IClock* clock = g_clock.load();
    return clock ? *clock : g_systemClock;
}

CScopedClock::CScopedClock(const IClock& clock) : m_previous(g_clock.exchange(&clock)) {}

CScopedClock::~CScopedClock() { g_clock.store(m_previous); }

}  // namespace ak::scheduler
