#pragma once
// pk::CTimer: the portable core's timer. It calls its invoker once at a due time, or at a due time and
// then periodically, on a thread of the platform's timer queue. Deadlines follow the wall clock.
//
// Teardown: Change and CancelAndWait never wait for an Invoke that is running (owners call them while
// holding the lock their Invoke takes). The destructor does wait for an Invoke running on another
// thread, so an owner is never destroyed under a running callback: declare the timer AFTER the fields
// its Invoke touches, so that it is destroyed (and waits) before them.

#include "Common/PlatformKit/core/TimerRunner.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace pk {

class CTimerImpl;

class CTimer {
public:
    // The invoker and the state are not owned; the timer starts stopped. It runs on the platform's timer
    // queue, or on the runner given (a test's double).
    CTimer(CTimerInvoker* invoker, void* state);
    CTimer(CTimerInvoker* invoker, void* state, std::shared_ptr<ITimerRunner> runner);
    ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // Re-arms: first expiry after dueTime ms, then every period ms. dueTime -1: stopped; period -1 or 0:
    // once. Below -1 throws CArgumentOutOfRangeException ("dueTime" first, then "period") and changes
    // nothing.
    void Change(int32_t dueTime, int32_t period);
    // The same on elapsed time: setting the wall clock moves neither the first expiry nor the later ones.
    void ChangeElapsed(int32_t dueTime, int32_t period);
    // Re-arms for one expiry at an absolute time (in the past: at once); MinValue or MaxValue: stopped.
    void Change(const CUtcDateTime& time);
    // Cancels the current arming: no later expiry calls Invoke.
    void CancelAndWait();

private:
    std::unique_ptr<CTimerImpl> m_impl;
};

// Makes one runner for each timer of an owner that keeps several; CreatePlatformTimerRunner in production.
using TimerRunnerFactory = std::function<std::shared_ptr<ITimerRunner>()>;

}  // namespace pk
