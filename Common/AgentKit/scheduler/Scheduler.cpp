/*
 * Launches schedule items when they are due and tracks the maintenance window, with one mutex
 * guarding both. CheckTasks is the centre: it updates the window, launches due items through the
 * dispatcher, arms the task timer for the earliest next moment and saves the state. A second timer
 * runs CheckTime, which recalculates everything after the clock went back or the local offset
 * changed. Both timers arrive through Invoke. The helpers below CheckTasks take no lock themselves
 * and rely on the caller holding m_scheduleMutex. Where both mutexes are needed, m_startStopMutex
 * is taken first.
 */
#include "Common/AgentKit/scheduler/Scheduler.h"

#include <exception>
#include <stdexcept>

#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/dispatch/DispatchTasks.h"
#include "Common/AgentKit/dispatch/TaskDispatcher.h"
#include "Common/AgentKit/scheduler/Clock.h"
#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"

namespace ak::scheduler {

namespace {

constexpr int32_t kClockCheckMilliseconds = 60000;

// Arguments are evaluated only for a line that is written.
#define SCHED_TRACE(level, letter, ...)                                 \
    do {                                                                \
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::level))             \
            pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__); \
    } while (false)
#define SCHED_INFO(...) SCHED_TRACE(Info, 'I', __VA_ARGS__)
#define SCHED_ERROR(...) SCHED_TRACE(Error, 'E', __VA_ARGS__)
#define SCHED_WARNING(...) SCHED_TRACE(Warning, 'W', __VA_ARGS__)
#define SCHED_VERBOSE(...) SCHED_TRACE(Verbose, 'V', __VA_ARGS__)

}  // namespace

CScheduler::CScheduler(ak::dispatch::ITaskDispatcher& dispatcher, const pk::TimerRunnerFactory& timerRunners,
                       pk::CConfigurationStores stores, diagnostics::CTelemetryDataManager telemetry)
    : m_dispatcher(dispatcher),
      m_stores(stores),
      m_rebootDetection(m_stores.Low(), telemetry),
      m_localTimeOffset(Clock().LocalOffsetSeconds()),
      m_taskTimer(this, &m_taskTimerId, timerRunners()),
      m_clockCheckTimer(this, nullptr, timerRunners()) {
    // The period comes from the store because no definitions exist yet; they arrive through
    // SetMaintenanceWindow. A period that was running before a restart is thus taken up again and
    // runs to its stored end. Nothing is armed or announced here; that waits for Start.
    const auto [start, end] = MaintenanceWindowStore::GetNextMaintenanceWindow(m_stores.Low());
    m_periodStart = start;
    m_periodEnd = end;
    const pk::CUtcDateTime now = Clock().UtcNow();
    m_inPeriod = m_periodStart <= now && now < m_periodEnd;
    if (m_periodStart == pk::CUtcDateTime::MaxValue())
        SCHED_INFO("Initial maintenance window state: no maintenance window periods configured");
    else if (m_inPeriod)
        SCHED_INFO("Initial maintenance window state: maintenance window period active, which ends on %s",
                   FormatTime(m_periodEnd));
    else
        SCHED_INFO("Initial maintenance window state: next maintenance window period: %s - %s",
                   FormatTime(m_periodStart), FormatTime(m_periodEnd));
}

CScheduler::~CScheduler() {
    // Stop comes first, so that a late timer callback finds the scheduler stopped and leaves the
    // items alone. An exception on this path ends the process.
    try {
        Stop();
        ClearSchedule();
    } catch (...) {
        std::terminate();
    }
}

void CScheduler::Start() {
    std::lock_guard startStop(m_startStopMutex);
    // StopInternal locks m_scheduleMutex itself, so it has to run before this method takes that
    // lock.
    if (m_running) StopInternal();
    std::lock_guard lock(m_scheduleMutex);
    // Restoring comes before calculating, because the restored data affects the result: a window
    // trigger's stored reference, for instance, tells whether an edge has already fired.
    RestoreState();
    if (m_rebootSeen.HasSystemRebooted()) DisableTaskTriggersForRebootRequests();
    for (const auto& item : m_items) {
        item->CalculateInitialTriggerTime(false);
        TraceTriggerTime("First time", item);
        if (item->IsStartWhenAvailable()) SCHED_INFO("%s missed trigger time", item->GetName());
    }
    m_clockCheckTimer.ChangeElapsed(kClockCheckMilliseconds, -1);
    CheckTasks();
    m_rebootDetection.Clear();
    // A timer armed above may fire before this line, but its Invoke waits for m_scheduleMutex and
    // so finds the flag set.
    m_running = true;
}

void CScheduler::Stop() {
    std::lock_guard startStop(m_startStopMutex);
    if (m_running) StopInternal();
}

void CScheduler::StopInternal() {
    std::lock_guard lock(m_scheduleMutex);
    // The minimum time serves as the task timer's off position, here and wherever times are about
    // to change. The flag is cleared under the same lock, so a callback waiting in Invoke sees it
    // and returns.
    m_taskTimer.Change(pk::CUtcDateTime::MinValue());
    m_clockCheckTimer.Change(-1, -1);
    m_running = false;
}

void CScheduler::ClearSchedule() {
    std::lock_guard lock(m_scheduleMutex);
    m_items.clear();
}

void CScheduler::AddScheduleItem(std::unique_ptr<CScheduleItem> item) {
    if (!item) throw pk::CArgumentNullException("item", "", __func__, __FILE__, __LINE__);
    std::lock_guard lock(m_scheduleMutex);
    m_items.push_back(std::move(item));
}

void CScheduler::AddOnDemandScheduleItem(std::unique_ptr<CScheduleItem> item) {
    if (!item) throw pk::CArgumentNullException("item", "", __func__, __FILE__, __LINE__);
    std::lock_guard lock(m_scheduleMutex);
    item->SetOneTime(true);
    // The trigger must already be attached, since disabling an item without one does nothing. The
    // item then waits for Enable; after it has fired, CheckTasks disarms it again but leaves it in
    // the list, so it can be enabled by name again.
    item->DisableTrigger();
    m_items.push_back(std::move(item));
}

void CScheduler::SetMaintenanceWindow(CMaintenanceWindow window) {
    std::lock_guard lock(m_scheduleMutex);
    // Replaced even during a period: CheckMaintenanceWindow consults the new definitions once the
    // stored end has passed.
    m_maintenanceWindow = std::move(window);
    if (m_inPeriod) return;  // the period in progress runs to its stored end
    const auto [start, end] = m_maintenanceWindow.CalculateNextPeriod();
    m_periodStart = start;
    m_periodEnd = end;
    MaintenanceWindowStore::SetStartStopPeriod(start, end, m_stores.Low());
    if (start == pk::CUtcDateTime::MaxValue())
        SCHED_INFO("Maintenance window configuration updated; no maintenance window periods configured");
    else
        SCHED_INFO("Maintenance window configuration updated; next maintenance window period: %s - %s",
                   FormatTime(start), FormatTime(end));
    // The new period may begin before the moment the timer is set for. A stopped scheduler gets
    // its pass from Start.
    if (m_running) CheckTasks();
}

// Finds the first item whose name matches regardless of case, with null treated as an empty name.
// It throws instead of returning null, so callers use the result unchecked. Restoring state
// compares names more strictly, byte for byte.
std::shared_ptr<CScheduleItem> CScheduler::FindItem(const char* name, const char* function) {
    const char* wanted = name ? name : "";
    for (const auto& item : m_items)
        if (pk::CString::UnicodeNfdCaseInsensitiveCompare(item->GetName().c_str(), wanted) == 0) return item;
    SCHED_ERROR("Unknown schedule - %s", wanted);
    throw pk::CArgumentOutOfRangeException("taskName", name, "Unknown schedule", function, __FILE__, __LINE__);
}

void CScheduler::Enable(const char* name) {
    std::lock_guard lock(m_scheduleMutex);
    SCHED_INFO("Enable schedule - %s", name ? name : "");
    const std::shared_ptr<CScheduleItem> item = FindItem(name, "Enable");
    // The cast gives null for another trigger type and for an item without a trigger; both take
    // the general path below.
    if (auto* registration = dynamic_cast<CRegistrationTrigger*>(item->GetTrigger())) {
        // An item added since the last Start has no time yet, so no current delay to go by: a delayed one
        // would be launched at once.
        if (registration->GetBaseNextTriggerTime() == pk::CUtcDateTime::MaxValue())
            registration->CalculateInitialTriggerTime(false, 0);
        if (registration->GetCurrentDelay() == 0) {
            // Fires now; the trigger stays as it is, so an on-demand item fires again only on the next Enable.
            LaunchScheduleItem(*item, Clock().UtcNow());
            return;
        }
    }
    // Read before the trigger is enabled, as afterwards it would be true for an item that had just
    // been disarmed, and its time would not be recalculated by force.
    const bool wasEnabled = item->IsTriggerEnabled();
    m_taskTimer.Change(pk::CUtcDateTime::MinValue());
    item->EnableTrigger();
    item->CalculateInitialTriggerTime(!wasEnabled);  // an armed item keeps its time
    TraceTriggerTime("Added one-time task", item);
    // Stopped (a policy reload under way): the next Start runs the pass that arms and saves it.
    if (m_running) CheckTasks();
}

std::vector<std::string> CScheduler::GetScheduleNames(unsigned type) {
    std::lock_guard lock(m_scheduleMutex);
    std::vector<std::string> names;
    for (const auto& item : m_items) {
        bool listed = false;
        // Types 2 and 3 split the one-time items of type 4 by whether they are armed. An unknown
        // type is logged for each item and gives an empty list.
        switch (type) {
            case 1:
                listed = !item->IsOneTime();
                break;
            case 2:
                listed = item->IsOneTime() && item->IsTriggerEnabled();
                break;
            case 3:
                listed = item->IsOneTime() && !item->IsTriggerEnabled();
                break;
            case 4:
                listed = item->IsOneTime();
                break;
            default:
                SCHED_ERROR("Get schedule name, invalid schedule type %d", static_cast<int>(type));
                break;
        }
        if (listed) names.push_back(item->GetName());
    }
    return names;
}

CScheduleNextTrigger CScheduler::GetScheduleNextTrigger(const char* name) {
    std::lock_guard lock(m_scheduleMutex);
    const std::shared_ptr<CScheduleItem> item = FindItem(name, "GetScheduleNextTrigger");
    // This test also covers an item without a trigger, which GetTriggerType would dereference. A
    // disabled trigger would otherwise be reported with the maximum time.
    if (!item->IsTriggerEnabled())
        throw pk::CArgumentException("taskName", pk::CString::Format("Schedule is disabled - %s", name),
                                     "GetScheduleNextTrigger", __FILE__, __LINE__);
    return CScheduleNextTrigger{item->GetTriggerType(), item->GetNextTriggerTime()};
}

AgentState::SchedulerState CScheduler::GetAgentStateDetails() {
    std::lock_guard lock(m_scheduleMutex);
    AgentState::SchedulerState state;
    state.running = m_running;
    state.inMaintenanceWindowPeriod = m_inPeriod;
    state.maintenanceWindow.start = m_periodStart;
    state.maintenanceWindow.end = m_periodEnd;
    state.lastCalculationTime = m_lastCalculationTime;
    state.lastTimeZoneInfo = m_localTimeOffset;
    state.items.reserve(m_items.size());
    for (const auto& item : m_items) state.items.push_back(item->GetAgentStateDetails());
    return state;
}

void CScheduler::Invoke(void* state) {
    std::lock_guard lock(m_scheduleMutex);
    // A callback that was already on its way when Stop ran must not re-arm a stopped scheduler, nor save
    // a state tree of whatever items a reload has added so far.
    if (!m_running) return;
    // The constructor gives the clock timer a null state and the task timer the address of
    // m_taskTimerId, which is how the two are told apart.
    if (!state)
        CheckTime();
    else if (*static_cast<const uint32_t*>(state) == m_taskTimerId)
        CheckTasks();
    else
        SCHED_WARNING("Invoke() callback was invoked with an unexpected timer id='%d'",
                      static_cast<int>(*static_cast<const uint32_t*>(state)));
}

void CScheduler::CheckTasks() {
    const pk::CUtcDateTime now = Clock().UtcNow().ToUTC();
    m_lastCalculationTime = now;
    // Items due within the next second go in this pass, so near neighbours share one wake-up.
    const pk::CUtcDateTime checkTime = AddSeconds(now, 1);
    // The window goes first: a change recalculates the window triggers, so those that become due
    // are launched in this same pass.
    CheckMaintenanceWindow(checkTime);

    // The wake-up starts from the window's next edge, its end while a period runs and its start
    // otherwise. With no period configured that start is the maximum, so any item with a time
    // comes earlier.
    pk::CUtcDateTime earliest = m_inPeriod && m_periodEnd != pk::CUtcDateTime::MinValue() ? m_periodEnd : m_periodStart;
    std::shared_ptr<CScheduleItem> earliestItem;
    for (const auto& item : m_items) {
        pk::CUtcDateTime next = item->GetNextTriggerTime();
        SCHED_VERBOSE("CheckTasks %s run at %s", item->GetName(), FormatTime(next));
        // At 10:00:00.0 an item due at 10:00:00.6 is launched now, while one due at exactly
        // 10:00:01.0 waits for the next wake-up.
        if (next < checkTime) {
            bool launched = true;
            try {
                // The trigger is told checkTime, not now, because the item may be due up to a
                // second ahead of the clock.
                next = LaunchScheduleItem(*item, checkTime);
            } catch (const std::exception& e) {
                // One bad item must not stall the others: the pass goes on, re-arms and saves.
                SCHED_ERROR("LaunchScheduleItem exception for %s: %s", item->GetName(), e.what());
                launched = false;
            } catch (...) {
                SCHED_ERROR("LaunchScheduleItem exception for %s: %s", item->GetName(), "unknown exception");
                launched = false;
            }
            // The exception kept next at its old value, though the trigger may have moved on
            // before the dispatch failed, so it is asked again. If it is still due, the item is
            // left out of the wake-up and tried again in a later pass.
            if (!launched) next = item->GetNextTriggerTime();
            if (item->IsOneTime()) {
                item->DisableTrigger();
                SCHED_INFO("Removed one-time task: %s", item->GetName());
            } else {
                TraceTriggerTime("Next time for", item);
            }
            // A failure before the trigger moved on would otherwise wake the timer again at once.
            if (!launched && next < checkTime) continue;
        }
        if (next < earliest) {
            earliest = next;
            earliestItem = item;
        }
    }
    // The timer is armed for a window edge too; earliestItem is empty when no item is due before
    // that edge.
    m_taskTimer.Change(earliest);
    if (earliestItem)
        TraceTriggerTime("Next task to launch", earliestItem);
    else
        SCHED_INFO("No tasks to schedule");
    // Saved in each pass, since a launch moves triggers on and a restart has to carry on from
    // there.
    SaveState();
}

pk::CUtcDateTime CScheduler::LaunchScheduleItem(CScheduleItem& item, const pk::CUtcDateTime& triggeredTime) {
    // The trigger moves on before the tasks go out, so a dispatch that throws does not by itself
    // leave the item due again at once.
    const std::vector<dispatch::CTask> tasks = item.SetTriggeredTime(triggeredTime);
    dispatch::DispatchTasks(tasks, m_dispatcher);
    return item.GetNextTriggerTime();
}

// Window triggers read their period from the store, so callers write it there first. The trigger
// is tested before its type, because GetTriggerType needs one.
void CScheduler::RecalculateMaintenanceWindowItems() {
    for (const auto& item : m_items)
        if (item->GetTrigger() && item->GetTriggerType() == TriggerType::MaintenanceWindow)
            item->CalculateInitialTriggerTime(true);
}

void CScheduler::CheckMaintenanceWindow(const pk::CUtcDateTime& checkTime) {
    bool changed = false;
    // The minimum end means that no period is configured, so there is nothing to replace.
    if (m_periodEnd != pk::CUtcDateTime::MinValue() && m_periodEnd < checkTime) {
        const auto [start, end] = m_maintenanceWindow.CalculateNextPeriod();
        // A following period that already covers this moment prolongs the running one. With
        // 22:00-02:00 stored, if the definitions give 01:00-04:00 just after 02:00, the start
        // stays at 22:00, the end becomes 04:00 and no end or start is announced.
        if (m_inPeriod && start <= checkTime && checkTime < end) {
            m_periodEnd = end;
            SCHED_INFO("Maintenance window period extended to %s", FormatTime(end));
        } else {
            m_periodStart = start;
            m_periodEnd = end;
        }
        MaintenanceWindowStore::SetStartStopPeriod(m_periodStart, m_periodEnd, m_stores.Low());
        changed = true;
    }
    // m_inPeriod holds the state of the last pass, so each start and end is announced once, on the
    // pass that notices it.
    if (!m_inPeriod && m_periodStart <= checkTime && checkTime < m_periodEnd) {
        m_inPeriod = true;
        SCHED_INFO("Maintenance window period started; ends at %s", FormatTime(m_periodEnd));
        RecalculateMaintenanceWindowItems();
        m_dispatcher.MaintenanceWindowUpdated(MaintenanceWindowEventType::PeriodStarted, m_periodStart, m_periodEnd);
    } else if (m_inPeriod && (checkTime < m_periodStart || m_periodEnd <= checkTime)) {
        m_inPeriod = false;
        SCHED_INFO("Maintenance window period ended; next maintenance window period: %s - %s",
                   FormatTime(m_periodStart), FormatTime(m_periodEnd));
        RecalculateMaintenanceWindowItems();
        // When the block above has replaced the bounds, the dispatcher is told the next period
        // here, not the one that ended.
        m_dispatcher.MaintenanceWindowUpdated(MaintenanceWindowEventType::PeriodEnded, m_periodStart, m_periodEnd);
    } else if (changed) {
        SCHED_INFO("Maintenance window period changed; next maintenance window period: %s - %s",
                   FormatTime(m_periodStart), FormatTime(m_periodEnd));
        // No start or end, yet the stored bounds are new, for example after an extension.
        RecalculateMaintenanceWindowItems();
    }
}

void CScheduler::CheckTime() {
    // Armed before the checks, so that the early return below does not leave the next check
    // unscheduled.
    m_clockCheckTimer.ChangeElapsed(kClockCheckMilliseconds, -1);
    const pk::CUtcDateTime now = Clock().UtcNow();
    bool timeZoneChanged = false;
    // Compared with the time of the last CheckTasks pass. That pass runs again at the end of this
    // method and records the new time, so one step back is handled once. An offset change at the
    // same moment is not recorded in this branch; the next check finds it.
    if (now < m_lastCalculationTime) {
        SCHED_INFO("Recalculate schedules - detected that system time is earlier than last calculation time.");
    } else {
        const int64_t offset = Clock().LocalOffsetSeconds();
        if (offset == m_localTimeOffset) return;
        SCHED_INFO(
            "Recalculate schedules - detected a standard/daylight time transition. New gmt offset: %lld, old gmt "
            "offset: %lld",
            static_cast<long long>(offset), static_cast<long long>(m_localTimeOffset));
        m_localTimeOffset = offset;
        timeZoneChanged = true;
    }
    // A running period keeps its bounds even when the clock or the offset changes.
    if (!m_inPeriod) {
        const auto [start, end] = m_maintenanceWindow.CalculateNextPeriod();
        m_periodStart = start;
        m_periodEnd = end;
        MaintenanceWindowStore::SetStartStopPeriod(start, end, m_stores.Low());
        if (start != pk::CUtcDateTime::MaxValue())
            SCHED_INFO("Recalculated next maintenance window period: %s - %s", FormatTime(start), FormatTime(end));
    }
    RecalculateTriggers(timeZoneChanged);
}

void CScheduler::RecalculateTriggers(bool timeZoneChanged) {
    // The timer is off while the items' times change; CheckTasks arms it again from the new ones.
    m_taskTimer.Change(pk::CUtcDateTime::MinValue());
    for (const auto& item : m_items) {
        item->RecalculateTriggerTime(timeZoneChanged);
        TraceTriggerTime("Recalculated time", item);
    }
    CheckTasks();
}

void CScheduler::DisableTaskTriggersForRebootRequests() {
    // A reboot asked for on demand before this boot is not asked for again.
    for (const auto& item : m_items)
        if (item->IsOneTime() && item->IsFirstTaskReboot()) item->DisableTrigger();
}

void CScheduler::TraceTriggerTime(const char* label, const std::shared_ptr<CScheduleItem>& item) {
    // Tested up front, because the time and delay below would otherwise be worked out even when no
    // line is written.
    if (!pk::CTrace::ShouldTrace(pk::TraceLevel::Info)) return;
    const std::string next = FormatTime(item->GetNextTriggerTime());
    const int64_t delay = item->GetCurrentDelay();
    if (delay >= 1)
        SCHED_INFO("%s: %s - %s (includes %lld second delay)", label, item->GetName(), next,
                   static_cast<long long>(delay));
    else
        SCHED_INFO("%s: %s - %s", label, item->GetName(), next);
}

// ---- persisted state

void CScheduler::SaveState() {
    // Failures are logged and go no further: the timer is already armed, so scheduling continues,
    // and the next pass writes the whole tree again.
    try {
        CPersistState(m_stores.High()).Save(*CreateState());
    } catch (const std::exception& e) {
        SCHED_ERROR("SaveState exception: %s", e.what());
    } catch (...) {
        SCHED_ERROR("SaveState unknown exception");
    }
}

void CScheduler::RestoreState() {
    try {
        const std::unique_ptr<CState> root = CPersistState(m_stores.High()).Load();
        // Without a saved tree the items stay as they were added. An error is only logged, and
        // Start still calculates times for all items.
        if (root) SetState(*root);
    } catch (const std::exception& e) {
        SCHED_ERROR("RestoreState exception: %s", e.what());
    } catch (...) {
        SCHED_ERROR("RestoreState unknown exception");
    }
}

void CScheduler::SetDefaultState() {
    for (const auto& item : m_items) item->SetDefaultState();
}

std::unique_ptr<CState> CScheduler::CreateState() const {
    auto root = std::make_unique<CState>("Scheduler");
    for (const auto& item : m_items) {
        // A disarmed item leaves no node: after a restart it is disarmed, as it is added.
        if (!item->IsTriggerEnabled()) continue;
        std::unique_ptr<CState> node = item->CreateState();
        const auto& hash = item->GetTaskHash();
        // Stored beside the trigger's data so that SetState can tell an unchanged schedule from an
        // edited one of the same name.
        node->AddItemState("taskHash", pk::CConvert::ToHexString(hash.data(), hash.size()));
        root->AddClassState("task", std::move(node));
    }
    return root;
}

void CScheduler::SetState(const CState& root) {
    for (const CState* child : root.GetClassesState("task")) {
        std::vector<uint8_t> hash;
        try {
            std::string hashText;
            try {
                // A missing hash only gives a warning and leaves the text empty, while an
                // exception from the conversion skips this node and goes on with the next.
                hashText = child->GetItemState("taskHash");
            } catch (const std::exception&) {
                SCHED_WARNING("SetState - No hash for task '%s'.", child->GetName());
            }
            hash = pk::CConvert::FromHexString(hashText);
        } catch (const std::exception& e) {
            SCHED_ERROR("SetState exception: %s", e.what());
            continue;
        } catch (...) {
            SCHED_ERROR("SetState unknown exception for task states");
            continue;
        }
        // Same name byte for byte and the same policy part: an edited schedule starts afresh.
        std::shared_ptr<CScheduleItem> item;
        for (const auto& candidate : m_items)
            if (candidate->GetName() == child->GetName() && candidate->GetTaskHash() == hash) {
                item = candidate;
                break;
            }
        // The schedule is gone or was edited. Its node is ignored here and drops out of the store
        // with the next save.
        if (!item) continue;
        SCHED_INFO("SetState - %s", item->GetName());
        try {
            item->SetState(*child);
        } catch (const std::runtime_error& e) {
            SCHED_ERROR("SetState runtime exception: %s", e.what());
            // SetState may have failed halfway, so the item returns to its defaults instead of
            // keeping a partly restored trigger. The remaining nodes are still restored.
            item->SetDefaultState();
        } catch (const std::exception& e) {
            SCHED_ERROR("SetState exception: %s", e.what());
            item->SetDefaultState();
        } catch (...) {
            SCHED_ERROR("SetState unknown exception");
            item->SetDefaultState();
        }
    }
}

}  // namespace ak::scheduler
