#pragma once

// What the scheduler's tests share: a fake clock, a time zone with daylight saving, the in-memory
// configuration store and the telemetry recorder, all for one test's scope.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "Common/AgentKit/scheduler/Clock.h"
#include "Common/AgentKit/scheduler/Trigger.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/TelemetryRecorder.h"

namespace schedtest {

inline pk::CUtcDateTime T(const std::string& text) { return pk::CUtcDateTime::FromRoundTripString(text); }

inline std::string Text(const pk::CUtcDateTime& time) { return time.ToDotNetRoundTripString(); }

// Central European time: +1 h, +2 h from the last Sunday of March to the last Sunday of October.
inline constexpr const char* kDaylightSavingZone = "CET-1CEST,M3.5.0,M10.5.0/3";

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();  // localtime_r reads TZ only through tzset
    }
    ~ScopedTimeZone() {
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

class FakeClock final : public ak::scheduler::IClock {
public:
    explicit FakeClock(pk::CUtcDateTime now, int64_t secondsSinceBoot = 3600)
        : now_(now), secondsSinceBoot_(secondsSinceBoot), scope_(*this) {}
    pk::CUtcDateTime UtcNow() const override { return now_; }
    int64_t SecondsSinceBoot() const override { return secondsSinceBoot_; }
    void Set(const pk::CUtcDateTime& now) { now_ = now; }
    void Set(const std::string& now) { now_ = T(now); }
    void SetSecondsSinceBoot(int64_t seconds) { secondsSinceBoot_ = seconds; }

private:
    pk::CUtcDateTime now_;
    int64_t secondsSinceBoot_;
    ak::scheduler::CScopedClock scope_;
};

// Every scheduler test: its own clock, zone, stores and telemetry.
class SchedulerTest : public ::testing::Test {
protected:
    ScopedTimeZone zone_{kDaylightSavingZone};
    FakeClock clock_{T("2024-01-10T12:00:00Z")};
    bxtest::MemoryConfigurationStore store_;
    bxtest::TelemetryRecorder telemetry_;
};

}  // namespace schedtest
