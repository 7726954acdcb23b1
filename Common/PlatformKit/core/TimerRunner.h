#pragma once
// The seam between the portable timer (pk::CTimer, Common/PlatformKit/timer) and the platform's timers:
// the invoker interface the timer's owners implement, and the runner interface whose platform
// implementation CreatePlatformTimerRunner makes (defined by the platform layer, Mac/Common/Utility).
// Only pk_timer calls the factory, and pk_timer links the platform layer, so pk_core itself never
// depends on it.

#include "Common/PlatformKit/core/UtcDateTime.h"

#include <memory>

namespace pk {

// What a timer calls at each expiry. Never deleted through this interface.
class CTimerInvoker {
public:
    virtual void Invoke(void* state) = 0;

protected:
    ~CTimerInvoker() = default;
};

// Carries one timer's armings on the platform.
class ITimerRunner {
public:
    virtual ~ITimerRunner() = default;

    // The object to call (none: expiries call nothing) and the value handed to it.
    virtual void SetInvoker(CTimerInvoker* invoker) = 0;
    virtual void SetState(void* state) = 0;

    // Arms a new timer: the first expiry at a wall-clock time, then every intervalSeconds when that is
    // above 0. A time in the past fires at once.
    virtual void RunAt(const CUtcDateTime& time, double intervalSeconds) = 0;
    // The same with the time now plus delaySeconds.
    virtual void RunAfter(double delaySeconds, double intervalSeconds) = 0;
    // Arms a new timer on elapsed time: the first expiry once delaySeconds have passed, then every
    // intervalSeconds when that is above 0. Setting the wall clock moves none of them.
    virtual void RunAfterElapsed(double delaySeconds, double intervalSeconds) = 0;
    // Cancels the current arming; never waits for an Invoke that runs.
    virtual void Cancel() = 0;
    // Waits until no Invoke runs on another thread (one that runs on the calling thread is not waited
    // for: it is the caller's own).
    virtual void WaitForInvokesOnOtherThreads() = 0;
};

// The platform's runner; defined by the platform layer.
std::shared_ptr<ITimerRunner> CreatePlatformTimerRunner();

}  // namespace pk
