/*
 * Turns millisecond delays and absolute times into arming calls on a runner, which does the
 * waiting and calls the invoker. Each re-arming cancels the current one first and then starts
 * another, unless the values mean stopped. Destruction detaches the invoker, cancels, and then
 * waits for calls on other threads.
 */
#include "Common/PlatformKit/timer/Timer.h"

#include "Common/PlatformKit/core/Exception.h"

#include <string>
#include <utility>

namespace pk {

namespace {

void CheckArguments(int32_t dueTime, int32_t period) {
    if (dueTime < -1)
        throw CArgumentOutOfRangeException("dueTime", std::to_string(dueTime), "", "Change", __FILE__, __LINE__);
    if (period < -1)
        throw CArgumentOutOfRangeException("period", std::to_string(period), "", "Change", __FILE__, __LINE__);
}

}  // namespace

class CTimerImpl {
public:
    std::shared_ptr<ITimerRunner> runner;
};

CTimer::CTimer(CTimerInvoker* invoker, void* state) : CTimer(invoker, state, CreatePlatformTimerRunner()) {}

CTimer::CTimer(CTimerInvoker* invoker, void* state, std::shared_ptr<ITimerRunner> runner)
    : m_impl(std::make_unique<CTimerImpl>()) {
    // Throwing here means the destructor, which uses the runner without a null test, does not run.
    if (!runner) throw CArgumentNullException("runner", "", "CTimer", __FILE__, __LINE__);
    m_impl->runner = std::move(runner);
    m_impl->runner->SetInvoker(invoker);
    m_impl->runner->SetState(state);
}

CTimer::~CTimer() {
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    try {
        m_impl->runner->SetInvoker(nullptr);
        m_impl->runner->Cancel();
        // An Invoke already running elsewhere finishes before the owner goes; one running on this very
        // thread (the owner destroyed from its own Invoke) is not waited for.
        m_impl->runner->WaitForInvokesOnOtherThreads();
    } catch (...) {
    }
}

void CTimer::Change(int32_t dueTime, int32_t period) {
    // Must come before Cancel, so that a refused call leaves the current arming in place.
    CheckArguments(dueTime, period);
    m_impl->runner->Cancel();
    if (dueTime == -1) return;
    // The runner takes seconds: 1500 and 250 become 1.5 and 0.25. A period of -1 becomes 0.0, the
    // same as period 0, so both fire once.
    m_impl->runner->RunAfter(dueTime / 1000.0, period == -1 ? 0.0 : period / 1000.0);
}

void CTimer::ChangeElapsed(int32_t dueTime, int32_t period) {
    CheckArguments(dueTime, period);
    m_impl->runner->Cancel();
    if (dueTime == -1) return;
    m_impl->runner->RunAfterElapsed(dueTime / 1000.0, period == -1 ? 0.0 : period / 1000.0);
}

void CTimer::Change(const CUtcDateTime& time) {
    m_impl->runner->Cancel();
    // MinValue has to be caught here, since as an ordinary time it would lie in the past and fire
    // at once.
    if (time == CUtcDateTime::MinValue() || time == CUtcDateTime::MaxValue()) return;
    m_impl->runner->RunAt(time, 0.0);
}

void CTimer::CancelAndWait() { m_impl->runner->Cancel(); }

}  // namespace pk
