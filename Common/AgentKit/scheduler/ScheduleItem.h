#pragma once
// ak::scheduler::CScheduleItem: one named schedule: a trigger that says when and the tasks dispatched
// together, as one job, each time it fires. In start-when-available mode an item whose trigger time passed
// while the daemon was down fires at once (plus its delay) and then follows its trigger again.
// Not thread-safe: the scheduler's mutex guards its items.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/dispatch/Task.h"
#include "Common/AgentKit/scheduler/State.h"
#include "Common/AgentKit/scheduler/Trigger.h"

namespace ak::scheduler {

class CScheduleItem : public IStateOriginator {
public:
    explicit CScheduleItem(std::string name);
    ~CScheduleItem() override;
    CScheduleItem(const CScheduleItem&) = delete;
    CScheduleItem& operator=(const CScheduleItem&) = delete;

    // Replaces (and frees) an earlier trigger.
    void AddTrigger(std::unique_ptr<CTrigger> trigger);
    void AddTask(dispatch::CTask task);

    void EnableTrigger();
    void DisableTrigger();
    bool IsTriggerEnabled() const;
    // Needs a trigger.
    TriggerType GetTriggerType() const;
    int64_t GetCurrentDelay() const;

    // A negative delay counts as 0; a random share of the trigger's current delay is added.
    void EnableStartWhenAvailable(int64_t delaySeconds);
    bool IsStartWhenAvailable() const { return m_startWhenAvailable; }

    void CalculateInitialTriggerTime(bool force);
    void RecalculateTriggerTime(bool timeZoneChanged);
    // Returns a copy of the tasks to dispatch.
    std::vector<dispatch::CTask> SetTriggeredTime(const pk::CUtcDateTime& triggeredTime);
    // UTC; the maximum ("never") without an enabled trigger.
    pk::CUtcDateTime GetNextTriggerTime();

    bool IsFirstTaskReboot() const;
    AgentState::SchedulerState::ItemInfo GetAgentStateDetails() const;

    // State originator: the item's node holds its trigger's node as class state "trigger". SetState throws
    // std::runtime_error when that is missing or not single.
    void SetDefaultState() override;
    std::unique_ptr<CState> CreateState() const override;
    void SetState(const CState& state) override;

    const std::string& GetName() const { return m_name; }
    const std::vector<uint8_t>& GetTaskHash() const { return m_taskHash; }
    void SetTaskHash(std::vector<uint8_t> hash) { m_taskHash = std::move(hash); }
    CTrigger* GetTrigger() const { return m_trigger.get(); }
    const std::vector<dispatch::CTask>& GetTasks() const { return m_tasks; }
    bool IsOneTime() const { return m_oneTime; }
    void SetOneTime(bool oneTime) { m_oneTime = oneTime; }

private:
    // Leaves start-when-available mode when the trigger was not missed; true when the mode stays.
    bool KeepStartWhenAvailable(const char* function);

    std::string m_name;
    std::vector<uint8_t> m_taskHash;
    std::unique_ptr<CTrigger> m_trigger;
    std::vector<dispatch::CTask> m_tasks;
    pk::CUtcDateTime m_immediateTriggerTime = pk::CUtcDateTime::MinValue();
    bool m_startWhenAvailable = false;
    int64_t m_startWhenAvailableDelay = 0;
    bool m_oneTime = false;
};

}  // namespace ak::scheduler
