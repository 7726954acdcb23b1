/*
 * Arms a BXTimer for a wall-clock date or a queue deadline for an elapsed delay, and turns an
 * expiry of either into an Invoke call. Arming and cancelling happen under lock_ and replace what
 * was armed before. The invoker, its state and the list of running calls sit under invokeMutex_,
 * which expired() releases before it calls out.
 */
#include "Mac/Common/Utility/TimerRunner.h"

#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Logging/BXLog.h"

#include <algorithm>

TimerRunner::TimerRunner() : identifier_(ns::UUID::random().UUIDString()) {}

TimerRunner::~TimerRunner() {
    std::lock_guard lock(lock_);
    withdrawElapsedLocked();
}

void TimerRunner::withdrawElapsedLocked() {
    // Emptied in the same step, so no id is withdrawn twice.
    if (elapsed_) dispatch::Queue::withdraw(*std::exchange(elapsed_, std::nullopt));
}

std::string TimerRunner::identifier() const {
    std::lock_guard lock(lock_);
    return identifier_;
}

void TimerRunner::setIdentifier(std::string identifier) {
    std::lock_guard lock(lock_);
    identifier_ = std::move(identifier);
}

std::shared_ptr<BXTimer> TimerRunner::timer() const {
    std::lock_guard lock(lock_);
    return timer_;
}

void TimerRunner::setTimer(std::shared_ptr<BXTimer> timer) {
    std::shared_ptr<BXTimer> previous;  // released outside the lock: its destruction cancels it
    std::lock_guard lock(lock_);
    previous = std::exchange(timer_, std::move(timer));
}

pk::CTimerInvoker* TimerRunner::invoker() const {
    std::lock_guard lock(invokeMutex_);
    return invoker_;
}

void TimerRunner::setInvoker(pk::CTimerInvoker* invoker) {
    std::lock_guard lock(invokeMutex_);
    invoker_ = invoker;
}

void* TimerRunner::state() const {
    std::lock_guard lock(invokeMutex_);
    return state_;
}

void TimerRunner::setState(void* state) {
    std::lock_guard lock(invokeMutex_);
    state_ = state;
}

void TimerRunner::runAt(const ns::Date& date, double repeatingWithInterval) {
    // Declared before the lock and so destroyed after the unlock: the old handler's strong
    // reference to the runner is then released with lock_ free.
    std::shared_ptr<BXTimer> previous;
    std::lock_guard lock(lock_);
    // Stops an elapsed deadline that already runs and is waiting for lock_, where withdrawing
    // could come too late.
    ++generation_;
    withdrawElapsedLocked();
    // The handler holds the runner strongly; the cycle ends at the next cancel, which drops the timer.
    auto self = shared_from_this();
    auto timer = BXTimer::init("CTimer-" + identifier_, repeatingWithInterval, date, repeatingWithInterval > 0, nullptr,
                               [self](const std::shared_ptr<BXTimer>&) { self->expired(); });
    previous = std::exchange(timer_, timer);
    // init leaves the timer suspended, so it cannot fire before timer_ holds it.
    timer->resume();
}

void TimerRunner::runAfter(double delay, double repeatingWithInterval) {
    // The delay becomes a wall-clock date here, so setting the clock moves the expiry;
    // RunAfterElapsed is not affected by that.
    runAt(ns::Date::now().dateByAddingTimeInterval(delay), repeatingWithInterval);
}

void TimerRunner::RunAt(const pk::CUtcDateTime& time, double intervalSeconds) {
    runAt(pk::CUtcDateTimeExtensions::ToNSDate(time), intervalSeconds);
}

void TimerRunner::RunAfterElapsed(double delaySeconds, double intervalSeconds) {
    std::shared_ptr<BXTimer> previous;
    std::lock_guard lock(lock_);
    if (timer_) timer_->invalidate();
    previous = std::exchange(timer_, nullptr);
    withdrawElapsedLocked();
    scheduleElapsed(++generation_, delaySeconds, intervalSeconds);
}

void TimerRunner::scheduleElapsed(std::uint64_t generation, double delaySeconds, double intervalSeconds) {
    // The deadline holds the runner weakly: a runner dropped meanwhile fires nothing.
    std::weak_ptr<TimerRunner> weak = weak_from_this();
    elapsed_ = BXTimer::targetQueue()->afterWithdrawable(
        BXTimer::dispatchInterval(delaySeconds).duration(), [weak, generation, intervalSeconds] {
            auto self = weak.lock();
            if (!self) return;
            {
                std::lock_guard lock(self->lock_);
                // Compared under lock_: an arming or cancel that took the lock first wins, while a
                // later one no longer stops this expiry.
                if (self->generation_ != generation) return;
                self->elapsed_.reset();
                // Queued before expired() runs, so a cancel made inside Invoke can still withdraw
                // it. The interval counts from now, so lateness adds up: with delay and interval
                // of 1 s, firing at 1.1 s puts the next expiry at 2.1 s.
                if (intervalSeconds > 0) self->scheduleElapsed(generation, intervalSeconds, intervalSeconds);
            }
            self->expired();
        });
}

void TimerRunner::cancel() {
    std::shared_ptr<BXTimer> previous;
    std::lock_guard lock(lock_);
    ++generation_;
    withdrawElapsedLocked();
    if (timer_) timer_->invalidate();
    previous = std::exchange(timer_, nullptr);
}

void TimerRunner::expired() {
    pk::CTimerInvoker* invoker;
    void* state;
    {
        std::lock_guard lock(invokeMutex_);
        invoker = invoker_;
        if (!invoker) return;
        state = state_;
        invoking_.push_back(std::this_thread::get_id());
    }
    // Called with invokeMutex_ free, since Invoke may itself replace the invoker or the state,
    // which takes that mutex.
    __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryDefault, "Timer invocation raised an exception",
                                                        [&] { invoker->Invoke(state); });
    std::lock_guard lock(invokeMutex_);
    invoking_.erase(std::find(invoking_.begin(), invoking_.end(), std::this_thread::get_id()));
    invokeDone_.notify_all();
}

void TimerRunner::WaitForInvokesOnOtherThreads() {
    auto me = std::this_thread::get_id();
    std::unique_lock lock(invokeMutex_);
    // Calls on the waiting thread are ignored, as an Invoke waiting for its own end would never
    // return. An empty list passes at once. New expiries can still start afterwards unless the
    // invoker was cleared first.
    invokeDone_.wait(lock, [&] {
        return std::all_of(invoking_.begin(), invoking_.end(), [&](std::thread::id id) { return id == me; });
    });
}
