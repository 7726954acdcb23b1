#pragma once
// TimerRunner: the platform's carrier of pk::CTimer; one BXTimer per wall-clock arming, named
// "CTimer-<identifier>". An elapsed-time arming is a steady-clock deadline of the timer queue instead
// (BXTimer follows the wall clock only); a generation count retires the deadlines of earlier armings, and
// the one outstanding deadline is withdrawn at each arming, cancel and the end, so none wakes the process.
#include "Common/PlatformKit/core/TimerRunner.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Mac/Common/Utility/BXTimer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

class TimerRunner : public pk::ITimerRunner, public std::enable_shared_from_this<TimerRunner> {
public:
    // init: a fresh identifier; no timer, invoker or state.
    TimerRunner();
    ~TimerRunner() override;

    // A fresh UUID in upper-case hyphenated text, made at construction.
    std::string identifier() const;
    void setIdentifier(std::string identifier);
    std::shared_ptr<BXTimer> timer() const;
    void setTimer(std::shared_ptr<BXTimer> timer);
    pk::CTimerInvoker* invoker() const;
    void setInvoker(pk::CTimerInvoker* invoker);
    void* state() const;
    void setState(void* state);

    // runAt:repeatingWithInterval: / runAfter:repeatingWithInterval: / cancel
    void runAt(const ns::Date& date, double repeatingWithInterval);
    void runAfter(double delay, double repeatingWithInterval);
    void cancel();

    // pk::ITimerRunner
    void SetInvoker(pk::CTimerInvoker* invoker) override { setInvoker(invoker); }
    void SetState(void* state) override { setState(state); }
    void RunAt(const pk::CUtcDateTime& time, double intervalSeconds) override;
    void RunAfter(double delaySeconds, double intervalSeconds) override { runAfter(delaySeconds, intervalSeconds); }
    void RunAfterElapsed(double delaySeconds, double intervalSeconds) override;
    void Cancel() override { cancel(); }
    void WaitForInvokesOnOtherThreads() override;

private:
    void expired();
    // Queues the steady-clock deadline of an elapsed arming; under lock_.
    void scheduleElapsed(std::uint64_t generation, double delaySeconds, double intervalSeconds);
    // Withdraws the elapsed arming's deadline, if one is pending; under lock_.
    void withdrawElapsedLocked();

    mutable std::mutex lock_;  // the runner's lock: serialises runAt and cancel, guards identifier and timer
    std::string identifier_;
    std::shared_ptr<BXTimer> timer_;
    std::uint64_t generation_ = 0;                        // every arming and cancel counts one; under lock_
    std::optional<dispatch::Queue::DeadlineId> elapsed_;  // the elapsed arming's pending deadline; under lock_

    // What the expiry threads read, and the Invoke calls in flight (by thread).
    mutable std::mutex invokeMutex_;
    std::condition_variable invokeDone_;
    pk::CTimerInvoker* invoker_ = nullptr;
    void* state_ = nullptr;
    std::vector<std::thread::id> invoking_;
};
