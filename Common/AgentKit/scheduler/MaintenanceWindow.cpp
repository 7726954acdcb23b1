/*
 * Works out the next window period from the definitions' triggers and derives trigger times from a
 * period's edges. CalculateNextPeriod picks the earliest start and stretches its end over the
 * periods that join it. The window trigger does not call that calculation: it reads the period
 * from the store, so a new period has to be stored before the trigger is recalculated.
 */
#include "Common/AgentKit/scheduler/MaintenanceWindow.h"

#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/scheduler/Clock.h"
#include "Common/AgentKit/scheduler/SchedulerTime.h"

namespace ak::scheduler {

void CMaintenanceWindow::AddPeriod(std::unique_ptr<CTrigger> trigger, int64_t lengthSeconds) {
    m_periods.push_back(CMaintenanceWindowPeriod{std::move(trigger), lengthSeconds});
}

std::pair<pk::CUtcDateTime, pk::CUtcDateTime> CMaintenanceWindow::CalculateNextPeriod() {
    // These start values double as the answer for no period: a trigger that never fires reports
    // the maximum, which is not below start, and the second loop then finds nothing to extend.
    pk::CUtcDateTime start = pk::CUtcDateTime::MaxValue();
    pk::CUtcDateTime end = pk::CUtcDateTime::MinValue();
    // A 7200-second period is looked for from two hours ago. The lowest int64_t value cannot be
    // negated, hence the separate case for it.
    for (auto& period : m_periods) {
        if (!period.trigger) continue;
        // Looking back one length finds a period that is still in progress.
        period.trigger->CalculateInitialTriggerTime(
            true, period.lengthSeconds == INT64_MIN ? INT64_MAX : -period.lengthSeconds);
        const pk::CUtcDateTime s = period.trigger->GetNextTriggerTime();
        if (s < start) {
            start = s;
            end = AddSeconds(s, period.lengthSeconds);
        }
    }
    // Periods that begin before or at the window's end and last beyond it extend it. end only grows and
    // takes one of the periods' ends, so this ends after at most one change per definition.
    for (bool changed = true; changed;) {
        changed = false;
        for (auto& period : m_periods) {
            if (!period.trigger) continue;
            const pk::CUtcDateTime s = period.trigger->GetNextTriggerTime();
            const pk::CUtcDateTime e = AddSeconds(s, period.lengthSeconds);
            // With periods 22:00-02:00, 03:00-04:00 and 01:00-03:00 in that order, the first pass
            // moves end from 02:00 to 03:00, the second to 04:00, since touching is enough, and
            // the third changes nothing.
            if (s <= end && end < e) {
                end = e;
                changed = true;
            }
        }
    }
    return {start, end};
}

CMaintenanceWindowTrigger::CMaintenanceWindowTrigger(std::string name, MaintenanceWindowEdge edge,
                                                     const pk::CUtcDateTime& startBoundary, int32_t offsetMinutes,
                                                     const pk::CConfigurationStore& store)
    : CTrigger(std::move(name), TriggerType::MaintenanceWindow, startBoundary, 0),
      m_edge(edge),
      m_offsetMinutes(offsetMinutes),
      m_store(store) {}

void CMaintenanceWindowTrigger::InitialCalculation(int64_t) {
    const auto [periodStart, periodEnd] = MaintenanceWindowStore::GetNextMaintenanceWindow(m_store);
    if (periodStart == pk::CUtcDateTime::MaxValue()) {
        m_nextTriggerTime = pk::CUtcDateTime::MaxValue();
    } else {
        const pk::CUtcDateTime now = Clock().UtcNow();
        const bool inPeriod = periodStart <= now && now < periodEnd;
        const int64_t offsetSeconds = int64_t(m_offsetMinutes) * 60;
        // The reference makes the trigger fire once per period edge.
        if (m_edge == MaintenanceWindowEdge::Start && periodStart != m_calculationReference) {
            m_nextTriggerTime = AddSeconds(periodStart, offsetSeconds);
            // Recalculating for the same edge leaves the time alone, so once
            // CalculateNextTriggerTime has cleared it, it stays at the maximum until another edge
            // comes up.
            m_calculationReference = periodStart;
        } else if (m_edge == MaintenanceWindowEdge::End && inPeriod && periodEnd != m_calculationReference) {
            m_nextTriggerTime = AddSeconds(periodEnd, offsetSeconds);
            m_calculationReference = periodEnd;
        }
        if (m_nextTriggerTime < m_startBoundary) m_nextTriggerTime = pk::CUtcDateTime::MaxValue();
    }
    TraceNextTrigger("Initial Calculation");
}

void CMaintenanceWindowTrigger::CalculateNextTriggerTime() {
    m_nextTriggerTime = pk::CUtcDateTime::MaxValue();
    TraceNextTrigger("Calculation");
}

void CMaintenanceWindowTrigger::SaveToState(CState& state) const {
    // Kept across restarts, as the default reference would make an edge that has already fired
    // look new.
    state.AddItemState("calculationreference", FormatTime(m_calculationReference));
}

void CMaintenanceWindowTrigger::RestoreFromState(const CState& state) {
    m_calculationReference = pk::CUtcDateTime::FromRoundTripString(state.GetItemState("calculationreference"));
}

}  // namespace ak::scheduler
