/*
 * Answers when an item is next due and hands over its tasks when it fires. Normally the time comes
 * from the trigger; in start-when-available mode a fixed immediate time takes its place until
 * SetTriggeredTime, or a recalculation that finds nothing missed, ends the mode. CreateState and
 * SetState carry only the trigger's data, under the item's name.
 */
#include "Common/AgentKit/scheduler/ScheduleItem.h"

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/scheduler/Clock.h"
#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Trace.h"

namespace ak::scheduler {

namespace {

// Unlike with a macro, the arguments are evaluated even when nothing is traced, so callers pass
// cheap ones.
template <typename... Args>
void TraceInfo(const char* format, const Args&... args) {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Info)) pk::CTrace::Trace('I', __FILE__, __LINE__, format, args...);
}

}  // namespace

CScheduleItem::CScheduleItem(std::string name) : m_name(std::move(name)) {}

CScheduleItem::~CScheduleItem() = default;

void CScheduleItem::AddTrigger(std::unique_ptr<CTrigger> trigger) { m_trigger = std::move(trigger); }

void CScheduleItem::AddTask(dispatch::CTask task) { m_tasks.push_back(std::move(task)); }

void CScheduleItem::EnableTrigger() {
    if (m_trigger) m_trigger->SetEnabled(true);
}

void CScheduleItem::DisableTrigger() {
    if (m_trigger) m_trigger->SetEnabled(false);
}

bool CScheduleItem::IsTriggerEnabled() const { return m_trigger && m_trigger->IsEnabled(); }

TriggerType CScheduleItem::GetTriggerType() const { return m_trigger->GetType(); }

int64_t CScheduleItem::GetCurrentDelay() const {
    if (m_startWhenAvailableDelay > 0) return m_startWhenAvailableDelay;
    return m_trigger ? m_trigger->GetCurrentDelay() : 0;
}

void CScheduleItem::EnableStartWhenAvailable(int64_t delaySeconds) {
    m_startWhenAvailable = true;
    const int64_t drawn = CTrigger::CalculateDelayInterval(m_trigger ? m_trigger->GetCurrentDelay() : 0);
    // Summed in 128 bits and capped, since two large delays could overflow int64_t. With a delay
    // of 60 and a draw of 15 the item is due 75 seconds after its time is first asked for.
    const __int128 total = static_cast<__int128>(delaySeconds < 0 ? 0 : delaySeconds) + drawn;
    m_startWhenAvailableDelay = total > INT64_MAX ? INT64_MAX : static_cast<int64_t>(total);
}

bool CScheduleItem::KeepStartWhenAvailable(const char* function) {
    TraceInfo("%s(): %s is an 'execute-immediate-if-trigger-missed' task", function, m_name);
    // An item without a trigger cannot have missed one, so it leaves the mode here too.
    if (m_trigger && m_trigger->WasNextTriggerMissed()) return true;
    TraceInfo("%s(): Trigger for %s was not missed. Returning to normal triggering and recalculating trigger time.",
              function, m_name);
    m_startWhenAvailable = false;
    m_startWhenAvailableDelay = 0;
    return false;
}

// While the mode lasts the trigger is left alone; once KeepStartWhenAvailable has ended it, the
// same call goes on to the trigger.
void CScheduleItem::CalculateInitialTriggerTime(bool force) {
    if (m_startWhenAvailable && KeepStartWhenAvailable("CalculateInitialTriggerTime")) return;
    if (m_trigger) m_trigger->CalculateInitialTriggerTime(force, 0);
}

void CScheduleItem::RecalculateTriggerTime(bool timeZoneChanged) {
    if (m_startWhenAvailable && KeepStartWhenAvailable("RecalculateTriggerTime")) return;
    if (m_trigger) m_trigger->RecalculateTriggerTime(timeZoneChanged);
}

std::vector<dispatch::CTask> CScheduleItem::SetTriggeredTime(const pk::CUtcDateTime& triggeredTime) {
    if (m_startWhenAvailable) {
        TraceInfo(
            "SetTriggeredTime(): %s is an 'execute-immediate-if-trigger-missed' task. Returning to normal "
            "triggering%s.",
            m_name, m_trigger ? " and recalculating trigger time" : "");
        m_startWhenAvailable = false;
        m_startWhenAvailableDelay = 0;
        // The trigger was left alone during the mode, so it is recalculated by force before the
        // triggered time is applied. The mode is already off, which lets GetNextTriggerTime answer
        // from the trigger straight afterwards.
        if (m_trigger) m_trigger->CalculateInitialTriggerTime(true, 0);
    }
    if (m_trigger) m_trigger->SetTriggeredTime(triggeredTime);
    return m_tasks;
}

pk::CUtcDateTime CScheduleItem::GetNextTriggerTime() {
    if (m_startWhenAvailable) {
        const bool first = m_immediateTriggerTime == pk::CUtcDateTime::MinValue();
        // Fixed once, so that repeated queries do not push it ahead: with a delay of 30, asked
        // first at 10:00:00 and again at 10:00:20, it is 10:00:30 both times.
        if (first) m_immediateTriggerTime = AddSeconds(Clock().UtcNow(), m_startWhenAvailableDelay);
        TraceInfo(
            "GetNextTriggerTime(): %s is an 'execute-immediate-if-trigger-missed' task. Returning an immediate "
            "trigger time (%s).",
            m_name, first ? "first call" : "subsequent call");
        return m_immediateTriggerTime;
    }
    if (!m_trigger || !m_trigger->IsEnabled()) return pk::CUtcDateTime::MaxValue();
    const pk::CUtcDateTime next = m_trigger->GetNextTriggerTime();
    return next.IsUtc() ? next : next.ToUTC();
}

bool CScheduleItem::IsFirstTaskReboot() const {
    // Only the first task decides; a reboot further down the list does not count.
    return !m_tasks.empty() && m_tasks.front().engineId == ids::TidewakeEngine &&
           m_tasks.front().operationId == ids::TidewakeReboot;
}

AgentState::SchedulerState::ItemInfo CScheduleItem::GetAgentStateDetails() const {
    AgentState::SchedulerState::ItemInfo info;
    info.name = m_name;
    info.hash = pk::CConvert::ToHexString(m_taskHash.data(), m_taskHash.size());
    if (m_trigger) info.trigger = m_trigger->GetAgentStateDetails();
    for (const dispatch::CTask& task : m_tasks) info.tasks.push_back(task.GetAgentStateDetails());
    return info;
}

void CScheduleItem::SetDefaultState() {
    if (m_trigger) m_trigger->SetDefaultState();
}

std::unique_ptr<CState> CScheduleItem::CreateState() const {
    auto state = std::make_unique<CState>(m_name);
    if (m_trigger) state->AddClassState("trigger", m_trigger->CreateState());
    return state;
}

void CScheduleItem::SetState(const CState& state) {
    // Looked up before the trigger is tested, so a missing node throws before anything has
    // changed.
    const CState& triggerState = state.GetClassState("trigger");
    if (m_trigger) m_trigger->SetState(triggerState);
}

}  // namespace ak::scheduler
