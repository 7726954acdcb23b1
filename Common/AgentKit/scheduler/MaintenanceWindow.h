#pragma once
// The maintenance window: recurring periods in which disruptive work is allowed, each defined by a
// trigger (when a period begins) and a length; the next period merges every definition's next period
// with the ones that overlap or touch it. The maintenance-window trigger fires at a period's start or end
// plus an offset, once per period edge, from the period the scheduler stored (MaintenanceWindowStore.h).

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Common/AgentKit/scheduler/Trigger.h"

namespace ak::scheduler {

struct CMaintenanceWindowPeriod {
    std::unique_ptr<CTrigger> trigger;
    int64_t lengthSeconds = 0;
};

class CMaintenanceWindow {
public:
    CMaintenanceWindow() = default;
    CMaintenanceWindow(CMaintenanceWindow&&) = default;
    CMaintenanceWindow& operator=(CMaintenanceWindow&&) = default;

    void AddPeriod(std::unique_ptr<CTrigger> trigger, int64_t lengthSeconds);
    const std::vector<CMaintenanceWindowPeriod>& GetPeriods() const { return m_periods; }

    // (start, end) of the next period, one still in progress included; (maximum, minimum) when there is
    // none. Recalculates every definition's trigger.
    std::pair<pk::CUtcDateTime, pk::CUtcDateTime> CalculateNextPeriod();

private:
    std::vector<CMaintenanceWindowPeriod> m_periods;
};

enum class MaintenanceWindowEdge : int32_t {
    Start = 0,
    End = 1,
};

class CMaintenanceWindowTrigger : public CTrigger {
public:
    // The store holds the period the scheduler stored; it is not owned and outlives the trigger.
    CMaintenanceWindowTrigger(std::string name, MaintenanceWindowEdge edge, const pk::CUtcDateTime& startBoundary,
                              int32_t offsetMinutes,
                              const pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

    void CalculateNextTriggerTime() override;
    MaintenanceWindowEdge GetEdge() const { return m_edge; }
    int32_t GetOffsetMinutes() const { return m_offsetMinutes; }
    const pk::CUtcDateTime& GetCalculationReference() const { return m_calculationReference; }

protected:
    // The offset argument is not used: the trigger follows the stored period.
    void InitialCalculation(int64_t offsetSeconds) override;
    // "calculationreference"; restoring passes on the round-trip parser's failure.
    void SaveToState(CState& state) const override;
    void RestoreFromState(const CState& state) override;

private:
    MaintenanceWindowEdge m_edge;
    int32_t m_offsetMinutes;
    const pk::CConfigurationStore& m_store;
    pk::CUtcDateTime m_calculationReference = pk::CUtcDateTime::MaxValue();
};

}  // namespace ak::scheduler
