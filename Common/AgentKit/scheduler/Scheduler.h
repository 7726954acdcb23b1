#pragma once
// ak::scheduler::CScheduler: the daemon's clock. It holds the schedule items, hands the tasks of every due
// item as one job to the task conversion and the daemon's task dispatcher, follows the maintenance window (start
// and end events), notices the clock going back and changes of the local offset, saves the triggers'
// state after every pass and restores it at every start.
//
// Two timers: the task timer at the next trigger time (wall clock) and a 60-s clock check on elapsed
// time. Timer callbacks and every call hold the schedule mutex; Start and Stop take the start/stop mutex
// first. Passes run only while the scheduler runs: a callback that finds it stopped does nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/scheduler/MaintenanceWindow.h"
#include "Common/AgentKit/scheduler/ScheduleItem.h"
#include "Common/AgentKit/scheduler/State.h"
#include "Common/AgentKit/scheduler/Trigger.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/TimerRunner.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/timer/Timer.h"

namespace ak::dispatch {
class ITaskDispatcher;
}

namespace ak::scheduler {

// When a named item fires next.
struct CScheduleNextTrigger {
    TriggerType type = TriggerType::Time;
    pk::CUtcDateTime time = pk::CUtcDateTime::MaxValue();  // UTC
};

class CScheduler : public pk::CTimerInvoker, private IStateOriginator {
public:
    // The dispatcher and the stores are not owned and outlive the scheduler. Loads the stored maintenance
    // window period. Its two timers (the task timer first) take their runners from the factory: the
    // platform's timer queue, or a test's doubles. The low-integrity store keeps the maintenance window
    // period and the reboot check, the high-integrity store the triggers' state; a reboot's event goes to
    // the telemetry. The reboot detection runs here, once for the scheduler and its boot triggers.
    explicit CScheduler(ak::dispatch::ITaskDispatcher& dispatcher,
                        const pk::TimerRunnerFactory& timerRunners = pk::CreatePlatformTimerRunner,
                        pk::CConfigurationStores stores = {},
                        diagnostics::CTelemetryDataManager telemetry = diagnostics::CTelemetryDataManager());
    // Stop, then ClearSchedule.
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    // Restores the persisted state, calculates every trigger and runs the first pass. While running it
    // restarts.
    void Start();
    // Stops both timers; nothing when stopped. The state is not saved: the last pass did.
    void Stop();
    bool IsRunning() const { return m_running.load(); }

    // Removes every item; the maintenance window stays.
    void ClearSchedule();
    // Appends a timed item; nothing is calculated until the next Start.
    void AddScheduleItem(std::unique_ptr<CScheduleItem> item);
    // Appends an on-demand item: one-time, its trigger disabled until Enable.
    void AddOnDemandScheduleItem(std::unique_ptr<CScheduleItem> item);
    // Replaces the period definitions; a period in progress runs to its stored end.
    void SetMaintenanceWindow(CMaintenanceWindow window);

    // Arms the item of that name (case-insensitive) once. An unknown name throws
    // pk::CArgumentOutOfRangeException ("taskName"). A registration item without delay is launched inside
    // the call and its failure passes on. While stopped the trigger is armed and calculated, and the next
    // Start runs the pass.
    void Enable(const char* name);
    // 1 timed items, 2 armed one-time items, 3 disarmed one-time items, 4 all one-time items; any other
    // type none (with an error trace per item).
    std::vector<std::string> GetScheduleNames(unsigned type);
    // Throws pk::CArgumentOutOfRangeException for an unknown name, pk::CArgumentException
    // "Schedule is disabled - <name>" for a disabled item.
    CScheduleNextTrigger GetScheduleNextTrigger(const char* name);
    AgentState::SchedulerState GetAgentStateDetails();
    // What the boot and maintenance window triggers made for its items use.
    const pk::CConfigurationStores& GetStores() const { return m_stores; }
    const CRebootDetection& GetRebootDetection() const { return m_rebootDetection; }

    // The timers' callback: a null state is the clock check, the task-timer id's address the pass.
    void Invoke(void* state) override;

private:
    // State originator: the tree "Scheduler" with one "task" node per item whose trigger is enabled.
    void SetDefaultState() override;
    std::unique_ptr<CState> CreateState() const override;
    void SetState(const CState& state) override;

    // All with the schedule mutex held.
    void StopInternal();
    void CheckTasks();
    void CheckTime();
    void RecalculateTriggers(bool timeZoneChanged);
    void CheckMaintenanceWindow(const pk::CUtcDateTime& checkTime);
    void RecalculateMaintenanceWindowItems();
    pk::CUtcDateTime LaunchScheduleItem(CScheduleItem& item, const pk::CUtcDateTime& triggeredTime);
    void SaveState();
    void RestoreState();
    void DisableTaskTriggersForRebootRequests();
    void TraceTriggerTime(const char* label, const std::shared_ptr<CScheduleItem>& item);
    std::shared_ptr<CScheduleItem> FindItem(const char* name, const char* function);

    ak::dispatch::ITaskDispatcher& m_dispatcher;
    const pk::CConfigurationStores m_stores;
    CRebootDetection m_rebootDetection;
    CSystemRebooted m_rebootSeen{m_rebootDetection};
    std::mutex m_scheduleMutex;
    uint32_t m_taskTimerId = 0;  // always 0; the task timer's callback state points to it
    pk::CUtcDateTime m_lastCalculationTime = pk::CUtcDateTime::MinValue();
    int64_t m_localTimeOffset = 0;
    std::vector<std::shared_ptr<CScheduleItem>> m_items;
    CMaintenanceWindow m_maintenanceWindow;
    bool m_inPeriod = false;
    pk::CUtcDateTime m_periodStart = pk::CUtcDateTime::MaxValue();
    pk::CUtcDateTime m_periodEnd = pk::CUtcDateTime::MinValue();
    std::mutex m_startStopMutex;
    // Written with both mutexes held; read anywhere.
    std::atomic<bool> m_running{false};
    // Last: destroyed first, each waits for its Invoke running elsewhere before the fields above go.
    pk::CTimer m_taskTimer;
    pk::CTimer m_clockCheckTimer;
};

}  // namespace ak::scheduler
