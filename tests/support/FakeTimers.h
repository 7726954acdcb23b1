#pragma once

// Fake timers for in-process tests: the owner of timers under test is built with Factory(), so that each of
// its pk::CTimer takes a recording runner of its own in place of the platform's. A runner keeps each arming (an instant, or a
// delay and period on the wall clock or on elapsed time) and fires only when the test says so, on the
// test's thread, so nothing waits on real time. The test program links pk_timer.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/TimerRunner.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/timer/Timer.h"

namespace bxtest {

class FakeTimers {
public:
    struct Arming {
        enum class Kind { At, After, Elapsed };
        Kind kind = Kind::At;
        pk::CUtcDateTime time;  // At: the instant
        double delaySeconds = 0;
        double intervalSeconds = 0;
        pk::CUtcDateTime armedAt;  // the test's now when it was armed (see SetNow)
    };

    class Runner final : public pk::ITimerRunner {
    public:
        explicit Runner(std::function<pk::CUtcDateTime()> now) : now_(std::move(now)) {}

        void SetInvoker(pk::CTimerInvoker* invoker) override {
            std::lock_guard lock(mutex_);
            invoker_ = invoker;
        }
        void SetState(void* state) override {
            std::lock_guard lock(mutex_);
            state_ = state;
        }
        void RunAt(const pk::CUtcDateTime& time, double intervalSeconds) override {
            Arm(Arming{Arming::Kind::At, time, 0, intervalSeconds, {}});
        }
        void RunAfter(double delaySeconds, double intervalSeconds) override {
            Arm(Arming{Arming::Kind::After, {}, delaySeconds, intervalSeconds, {}});
        }
        void RunAfterElapsed(double delaySeconds, double intervalSeconds) override {
            Arm(Arming{Arming::Kind::Elapsed, {}, delaySeconds, intervalSeconds, {}});
        }
        void Cancel() override {
            std::lock_guard lock(mutex_);
            current_.reset();
        }
        void WaitForInvokesOnOtherThreads() override {}

        void* State() const {
            std::lock_guard lock(mutex_);
            return state_;
        }
        // The arming in force, none when stopped or spent.
        std::optional<Arming> Current() const {
            std::lock_guard lock(mutex_);
            return current_;
        }
        // Every arming so far, in order.
        std::vector<Arming> Armings() const {
            std::lock_guard lock(mutex_);
            return armings_;
        }
        size_t Firings() const {
            std::lock_guard lock(mutex_);
            return firings_;
        }
        // Fires the arming in force on the calling thread; a one-shot one is spent first. False when none
        // is in force.
        bool Fire() {
            pk::CTimerInvoker* invoker = nullptr;
            void* state = nullptr;
            {
                std::lock_guard lock(mutex_);
                if (!current_) return false;
                if (current_->intervalSeconds <= 0) current_.reset();
                ++firings_;
                invoker = invoker_;
                state = state_;
            }
            if (invoker) invoker->Invoke(state);
            return true;
        }
        // Calls the invoker as an expiry already under way when the timer was changed would: armed or not.
        void InvokeNow() {
            pk::CTimerInvoker* invoker = nullptr;
            void* state = nullptr;
            {
                std::lock_guard lock(mutex_);
                invoker = invoker_;
                state = state_;
            }
            if (invoker) invoker->Invoke(state);
        }

    private:
        void Arm(Arming arming) {
            arming.armedAt = now_ ? now_() : pk::CUtcDateTime::Now();
            std::lock_guard lock(mutex_);
            current_ = arming;
            armings_.push_back(arming);
        }

        std::function<pk::CUtcDateTime()> now_;
        mutable std::mutex mutex_;
        pk::CTimerInvoker* invoker_ = nullptr;
        void* state_ = nullptr;
        std::optional<Arming> current_;
        std::vector<Arming> armings_;
        size_t firings_ = 0;
    };

    // now stamps each arming (the test's fake clock); without one, the system time.
    explicit FakeTimers(std::function<pk::CUtcDateTime()> now = {}) : now_(std::move(now)) {}
    FakeTimers(const FakeTimers&) = delete;
    FakeTimers& operator=(const FakeTimers&) = delete;

    // Makes a new recording runner and keeps it; the FakeTimers outlives what the factory is given to.
    pk::TimerRunnerFactory Factory() {
        return [this] {
            auto runner = std::make_shared<Runner>(now_);
            std::lock_guard lock(mutex_);
            runners_.push_back(runner);
            return runner;
        };
    }

    // The runners of the timers constructed so far, in order of construction.
    std::vector<std::shared_ptr<Runner>> Runners() const {
        std::lock_guard lock(mutex_);
        return runners_;
    }

private:
    std::function<pk::CUtcDateTime()> now_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Runner>> runners_;
};

}  // namespace bxtest
