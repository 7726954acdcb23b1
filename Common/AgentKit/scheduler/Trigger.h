#pragma once
// ak::scheduler::CTrigger: when a schedule item fires next. The base keeps the last and next trigger
// times, the enabled flag and the delays and adds a random delay to every calculated time; subclasses
// compute base times only. Here: the time trigger (a start boundary repeated every N seconds), the
// registration trigger (a delay after it is armed) and the boot trigger (once, two minutes after the
// first daemon start that follows a system reboot).
// Times come from the scheduler's clock (Clock.h). Not thread-safe: the scheduler's mutex guards them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/scheduler/State.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::scheduler {

enum class TriggerType : uint32_t {
    Calendar = 0,
    Boot = 1,
    Registration = 2,
    Time = 3,
    MaintenanceWindow = 4,
};

// "Calendar", "Boot", "Registration", "Time", "MaintenanceWindow"; any other value as its decimal number.
std::string TriggerTypeText(TriggerType type);

class CTrigger : public IStateOriginator {
public:
    CTrigger(std::string name, TriggerType type, const pk::CUtcDateTime& startBoundary,
             int64_t repetitionIntervalSeconds);
    ~CTrigger() override;

    // State originator: the trigger's node holds "currentDelay", "enabled", "lastTrigger", "nextTrigger"
    // and what the subclass adds. SetState throws std::runtime_error for a missing item and passes on
    // parse failures.
    void SetDefaultState() override;
    std::unique_ptr<CState> CreateState() const override;
    void SetState(const CState& state) override;

    // At a launch at time t (the scheduler's check time): t becomes the last trigger time and the next
    // one is calculated.
    virtual void SetTriggeredTime(const pk::CUtcDateTime& triggeredTime);
    virtual void CalculateNextTriggerTime() = 0;
    // From scratch; unless forced, a trigger that has a time keeps it.
    virtual void CalculateInitialTriggerTime(bool force, int64_t offsetSeconds);
    // After a clock change: nothing for a change of the zone offset, else a forced calculation.
    virtual void RecalculateTriggerTime(bool timeZoneOffsetChanged);
    virtual AgentState::SchedulerState::TriggerInfo GetAgentStateDetails() const;

    void SetDelaySeconds(int64_t seconds) { m_delaySeconds = seconds; }
    void SetDelayIntervalSeconds(int64_t seconds) { m_delayIntervalSeconds = seconds; }

    // Now as UTC for a UTC start boundary, else as local time.
    pk::CUtcDateTime UtcOrLocalNow() const;
    bool WasNextTriggerMissed() const;
    // Uniform whole seconds in [0, upper], the bound clamped to [0, 2^32-1] first.
    static int64_t CalculateDelayInterval(int64_t upperSeconds);

    // The next trigger time plus the current delay; "never" (the maximum) when there is none.
    pk::CUtcDateTime GetNextTriggerTime() const;
    int64_t GetCurrentDelay() const;

    const std::string& GetName() const { return m_name; }
    TriggerType GetType() const { return m_type; }
    const pk::CUtcDateTime& GetStartBoundary() const { return m_startBoundary; }
    int64_t GetRepetitionIntervalSeconds() const { return m_repetitionIntervalSeconds; }
    bool IsEnabled() const { return m_enabled; }
    void SetEnabled(bool enabled) { m_enabled = enabled; }
    const pk::CUtcDateTime& GetLastTriggerTime() const { return m_lastTriggerTime; }
    // The base time, without the delay.
    const pk::CUtcDateTime& GetBaseNextTriggerTime() const { return m_nextTriggerTime; }
    int64_t GetDelaySeconds() const { return m_delaySeconds; }
    int64_t GetDelayIntervalSeconds() const { return m_delayIntervalSeconds; }

protected:
    virtual void InitialCalculation(int64_t offsetSeconds) = 0;
    virtual void SaveToState(CState& state) const;
    virtual void RestoreFromState(const CState& state);
    void TraceNextTrigger(const char* what) const;

    std::string m_name;
    TriggerType m_type;
    pk::CUtcDateTime m_startBoundary;
    int64_t m_repetitionIntervalSeconds;
    bool m_enabled = true;
    pk::CUtcDateTime m_lastTriggerTime;
    pk::CUtcDateTime m_nextTriggerTime = pk::CUtcDateTime::MaxValue();
    int64_t m_delaySeconds = 0;
    int64_t m_delayIntervalSeconds = 0;
    int64_t m_currentDelaySeconds = 0;

private:
    void DrawDelay();
};

class CTimeTrigger : public CTrigger {
public:
    CTimeTrigger(std::string name, const pk::CUtcDateTime& startBoundary, int64_t repetitionIntervalSeconds);
    void CalculateNextTriggerTime() override;

protected:
    void InitialCalculation(int64_t offsetSeconds) override;
};

class CRegistrationTrigger : public CTrigger {
public:
    explicit CRegistrationTrigger(std::string name);
    void CalculateNextTriggerTime() override;

protected:
    void InitialCalculation(int64_t offsetSeconds) override;
};

// Whether the system rebooted since the daemon last looked: the boot time against "lastBootTrigger" in the
// store, compared once, when the object is made (the daemon's scheduler makes the one it and its boot
// triggers share); a reboot stores the check's time and sends its event to the telemetry.
class CRebootDetection {
public:
    // The store and the telemetry are used only while this constructor runs.
    CRebootDetection(pk::CConfigurationStore& store, const diagnostics::CTelemetryDataManager& telemetry);
    CRebootDetection(const CRebootDetection&) = delete;
    CRebootDetection& operator=(const CRebootDetection&) = delete;

    bool Rebooted() const { return m_rebooted; }
    // Forgets the result (the scheduler does at the end of its start).
    void Clear() { m_rebooted = false; }

private:
    std::atomic<bool> m_rebooted{false};
};

// One object's look at a detection, which outlives it: each object considers the result once.
class CSystemRebooted {
public:
    explicit CSystemRebooted(const CRebootDetection& detection) : m_detection(detection) {}
    // False when this object already asked; otherwise the detection's result.
    bool HasSystemRebooted();

private:
    const CRebootDetection& m_detection;
    bool m_rebootSeen = false;
};

class CBootTrigger : public CTrigger, private CSystemRebooted {
public:
    // The detection outlives the trigger.
    CBootTrigger(std::string name, const pk::CUtcDateTime& startBoundary, const CRebootDetection& detection);
    void CalculateNextTriggerTime() override;
    void RecalculateTriggerTime(bool timeZoneOffsetChanged) override;

protected:
    void InitialCalculation(int64_t offsetSeconds) override;
};

}  // namespace ak::scheduler
