#pragma once
// Reboot control on a clock the test moves, fake timers fired when they are due, a policy the test sets and
// a launcher that records each start of the safe-reboot tool and lets the test end it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/RebootSettings.h"
#include "Common/AgentKit/reboot/RebootControl.h"
#include "tests/support/FakeTimers.h"

namespace bxtest {

class RebootControlTest : public ::testing::Test {
protected:
    struct Launch {
        ak::reboot::RebootOptions options;
        ak::RebootControl::IRebootLocksImpl::ExitFunction function;
    };
    struct LockOutcome {
        int32_t result = -1;
        pk::CGuid lockId;
        pk::CUtcDateTime expiration;
    };
    // What one control lock's requester heard; answer is what its completion returns. The record outlives
    // the requester, so a completion called while reboot control goes away lands somewhere.
    struct Requester {
        struct Data {
            std::vector<LockOutcome> outcomes;
            unsigned answer = 0;
        };
        std::shared_ptr<Data> data = std::make_shared<Data>();
        std::vector<LockOutcome>& outcomes = data->outcomes;
        unsigned& answer = data->answer;
        ak::RebootControl::IRebootLocks::LockCompletion Completion() {
            return [data = data](int32_t result, const pk::CGuid& id, const pk::CUtcDateTime& expiration) {
                data->outcomes.push_back({result, id, expiration});
                return data->answer;
            };
        }
    };
    struct RequestOutcome {
        std::shared_ptr<std::vector<int32_t>> data = std::make_shared<std::vector<int32_t>>();
        std::vector<int32_t>& codes = *data;
        ak::RebootControl::IRebootLocks::Completion Completion() {
            return [data = data](int32_t code) { data->push_back(code); };
        }
    };

    static constexpr int64_t kStart = 1'765'000'000LL * pk::CUtcDateTime::TicksPerSecond;

    pk::CUtcDateTime Now() const {
        std::lock_guard lock(clockMutex_);
        return now_;
    }
    static pk::CUtcDateTime At(int64_t seconds) {
        return pk::CUtcDateTime(kStart + seconds * pk::CUtcDateTime::TicksPerSecond);
    }

    // A level's options: its initial countdown in minutes tells the levels apart.
    static ak::policy::CAgentRebootSettings::RebootLevel Level(uint32_t criticality, int64_t countdownMinutes) {
        ak::policy::CAgentRebootSettings::RebootLevel level;
        level.criticality = criticality;
        level.options.initialCountdown = countdownMinutes * 60 * pk::CUtcDateTime::TicksPerSecond;
        return level;
    }
    void SetPolicy(uint32_t minimumLevel, std::vector<ak::policy::CAgentRebootSettings::RebootLevel> levels) {
        auto settings = std::make_shared<ak::policy::CAgentRebootSettings>();
        settings->minimumLevel = minimumLevel;
        settings->levels = std::move(levels);
        std::lock_guard lock(clockMutex_);
        settings_ = std::move(settings);
    }
    void ClearPolicy() {
        std::lock_guard lock(clockMutex_);
        settings_.reset();
    }

    // Seams for the next reboot control, whose timer RunDue and Advance then fire.
    ak::RebootControl::RebootLocks::Seams Seams() {
        current_ = timers_.Runners().size();
        auto seams = ak::RebootControl::RebootLocks::Seams::platform();
        seams.now = [this] { return Now(); };
        seams.timerRunner = timers_.Factory();
        seams.rebootSettings = [this]() -> std::shared_ptr<const ak::policy::CAgentRebootSettings> {
            std::lock_guard lock(clockMutex_);
            return settings_;
        };
        seams.programName = [] { return std::string("Test Agent"); };
        return seams;
    }
    ak::RebootControl::TidewakeLauncher Launcher() {
        return {[this](ak::reboot::RebootOptions options, ak::RebootControl::IRebootLocksImpl::ExitFunction f) {
                    if (launchStatus_ != 0) return launchStatus_;
                    launches_.push_back({std::move(options), std::move(f)});
                    return 0;
                },
                [this] { ++terminations_; }};
    }
    std::unique_ptr<ak::RebootControl::RebootLocks> Make(bool notifyUser) {
        return std::make_unique<ak::RebootControl::RebootLocks>(notifyUser, std::nullopt, Launcher(), Seams());
    }

    // A timer by order of construction; by default the last reboot control's.
    std::shared_ptr<FakeTimers::Runner> Timer(std::optional<size_t> index = std::nullopt) {
        return timers_.Runners().at(index.value_or(current_));
    }
    // Fires the last reboot control's timer while its arming is due on the test's clock.
    void RunDue() {
        const size_t timer = current_;
        for (int i = 0; i < 100; ++i) {
            const auto arming = Timer(timer)->Current();
            if (!arming || arming->kind != FakeTimers::Arming::Kind::At || arming->time > Now()) return;
            Timer(timer)->Fire();
        }
        FAIL() << "the timer keeps firing";
    }
    void Advance(int64_t seconds) {
        {
            std::lock_guard lock(clockMutex_);
            now_ += pk::CUtcDateTime::Ticks(seconds * pk::CUtcDateTime::TicksPerSecond);
        }
        RunDue();
    }
    // Ends the last launched tool with a code, as its queue would.
    void EndTool(ak::reboot::TidewakeExitCode code, size_t index = SIZE_MAX) {
        ASSERT_FALSE(launches_.empty());
        auto& launch = index == SIZE_MAX ? launches_.back() : launches_.at(index);
        auto function = launch.function;
        function(code);
        RunDue();
    }

    mutable std::mutex clockMutex_;
    pk::CUtcDateTime now_{kStart};
    std::shared_ptr<ak::policy::CAgentRebootSettings> settings_;
    FakeTimers timers_{[this] { return Now(); }};
    size_t current_ = 0;
    std::vector<Launch> launches_;
    int32_t launchStatus_ = 0;
    int terminations_ = 0;
};

}  // namespace bxtest
