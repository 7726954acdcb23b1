#include "Common/PlatformKit/timer/Timer.h"

#include "Common/PlatformKit/core/Exception.h"

#include <mutex>
#include <string>
#include <utility>

namespace pk {

namespace {

std::mutex g_factoryMutex;
TimerRunnerFactory g_factory;

std::shared_ptr<ITimerRunner> CreateRunner() {
    {
        std::lock_guard lock(g_factoryMutex);
        if (g_factory) return g_factory();
    }
    return CreatePlatformTimerRunner();
}

void CheckArguments(int32_t dueTime, int32_t period) {
    if (dueTime < -1)
        throw CArgumentOutOfRangeException("dueTime", std::to_string(dueTime), "", "Change", __FILE__, __LINE__);
    if (period < -1)
        throw CArgumentOutOfRangeException("period", std::to_string(period), "", "Change", __FILE__, __LINE__);
}

}  // namespace

TimerRunnerFactory SetTimerRunnerFactoryForTesting(TimerRunnerFactory factory) {
    std::lock_guard lock(g_factoryMutex);
    return std::exchange(g_factory, std::move(factory));
}

class CTimerImpl {
public:
    std::shared_ptr<ITimerRunner> runner;
};

CTimer::CTimer(CTimerInvoker* invoker, void* state) : m_impl(std::make_unique<CTimerImpl>()) {
    m_impl->runner = CreateRunner();
    m_impl->runner->SetInvoker(invoker);
    m_impl->runner->SetState(state);
}

CTimer::~CTimer() {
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
    CheckArguments(dueTime, period);
    m_impl->runner->Cancel();
    if (dueTime == -1) return;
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
    if (time == CUtcDateTime::MinValue() || time == CUtcDateTime::MaxValue()) return;
    m_impl->runner->RunAt(time, 0.0);
}

void CTimer::CancelAndWait() { m_impl->runner->Cancel(); }

}  // namespace pk
