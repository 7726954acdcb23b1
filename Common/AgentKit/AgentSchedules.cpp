/*
 * Fills a scheduler with the items it is to run: built-in ones made in code and others read from
 * the policy container. The built-in methods take the time once, wrap one task and one trigger in
 * an item through BuiltInTask and BuiltInItem, and hand the item to the scheduler as a timed or an
 * on-demand one. The policy method works inside a single reading of the committed container, sets
 * the maintenance window first and then turns each section's parts into items through AddSection.
 * No state is kept here between calls: the items, the window, the configuration store and the
 * reboot detection all belong to the scheduler passed in.
 */
#include "Common/AgentKit/AgentSchedules.h"

#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/dispatch/Task.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/scheduler/Clock.h"
#include "Common/AgentKit/scheduler/MaintenanceWindow.h"
#include "Common/AgentKit/scheduler/ScheduleItem.h"
#include "Common/AgentKit/scheduler/Scheduler.h"
#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "Common/AgentKit/scheduler/SchedulerXmlHelpers.h"
#include "Common/AgentKit/scheduler/Trigger.h"
#include "Common/PlatformKit/core/Trace.h"

namespace ak::Agent {

namespace sched = ak::scheduler;

namespace {

using policy::CPolicyStore;
using sched::AddSeconds;
using sched::CScheduleItem;

const char* const kCheckinName = "Checkin_agent.xml";
const char* const kTelemetryName = "TelemetryReport_agent.xml";

// The text is passed as an argument to "%s", not as the format itself, so a percent sign in it is
// printed as it stands.
void Info(const char* text) {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Info)) pk::CTrace::Trace('I', __FILE__, __LINE__, "%s", text);
}

// The built-in items differ only in engine, operation and parameter name; the caller type and the
// localOnly flag are the same for all of them.
dispatch::CTask BuiltInTask(const pk::CGuid& engine, const pk::CGuid& operation, const char* dataId) {
    dispatch::CTask task;
    task.engineId = engine;
    task.operationId = operation;
    task.taskDataId = dataId;
    task.callerType = 1;
    task.localOnly = false;
    return task;
}

// Takes the trigger over and the task by value, so a caller may pass a shared const task and the
// item still gets a copy of its own.
std::unique_ptr<CScheduleItem> BuiltInItem(const char* name, std::unique_ptr<sched::CTrigger> trigger,
                                           dispatch::CTask task) {
    auto item = std::make_unique<CScheduleItem>(name);
    item->AddTask(std::move(task));
    item->AddTrigger(std::move(trigger));
    return item;
}

// The parts of the ".v2" section, else of the legacy one; each becomes an item named by its part and
// hashed by the digest the container's signature records for it.
template <typename Add>
void AddSection(const policy::CCommittedContainer& container, const std::string& v2, const std::string& legacy,
                pk::CConfigurationStore& store, const sched::CRebootDetection& detection, Add add) {
    // The fallback is for the section as a whole: one part in the ".v2" section is enough for the
    // legacy section to be ignored, and the two are never merged.
    std::string section = v2;
    std::vector<std::string> names = container.GetSectionPartNames(section);
    if (names.empty()) {
        section = legacy;
        names = container.GetSectionPartNames(section);
    }
    // Neither section has parts, so nothing is added and this is no error.
    if (names.empty()) return;
    const std::vector<std::vector<uint8_t>> documents = container.GetSectionPartBytes(section, names);
    // Names and documents are paired by index; the second bound keeps the loop inside both lists
    // should fewer documents than names come back.
    for (size_t i = 0; i < names.size() && i < documents.size(); ++i) {
        std::unique_ptr<CScheduleItem> item =
            sched::CreateScheduleItemFromXml(names[i], documents[i], store, detection);
        // The key uses the section actually chosen, as the digest is recorded under that path:
        // part "a.xml" gives "schedules.v2/a.xml", or "schedules/a.xml" after the fallback.
        item->SetTaskHash(container.GetPartHash(section + "/" + names[i]));
        // Each item is handed over before the next document is parsed, so a later failure doesn't
        // take back the earlier ones.
        add(std::move(item));
    }
}

}  // namespace

void Schedules::AddStaticCheckinSchedule(sched::CScheduler& scheduler) {
    const pk::CUtcDateTime now = sched::Clock().UtcNow().ToUTC();
    // Read once, when the schedule is added: a later change of registration mode doesn't alter
    // this trigger until the schedule is built again.
    const bool provisional = CAgentEnvironment::GetDefault()->GetRegistrationMode() == RegistrationMode::Provisional;
    // Added at 12:00:00, a provisional agent first checks in at 12:05:00 and then every five
    // minutes; otherwise the first check-in is at 12:10:00 and the next a day later.
    auto trigger = provisional ? std::make_unique<sched::CTimeTrigger>(kCheckinName, AddSeconds(now, 300), 300)
                               : std::make_unique<sched::CTimeTrigger>(kCheckinName, AddSeconds(now, 600), 86400);
    scheduler.AddScheduleItem(
        BuiltInItem(kCheckinName, std::move(trigger),
                    BuiltInTask(ids::AgentUpdaterEngine, ids::CheckInOperation, ids::CheckInParameter)));
}

void Schedules::AddDefaultTelemetrySchedule(sched::CScheduler& scheduler) {
    // The direct destination is the starting value, so it holds both without a policy and for the
    // Direct case below, which changes nothing.
    const char* dataId = ids::SendTelemetryDirectParametersName;
    // GetPolicy is reached only once HasPolicy has said yes, since its result is dereferenced at
    // once.
    if (CPolicyStore::HasPolicy()) {
        switch (CPolicyStore::GetPolicy()->agentSettings.telemetryDestination) {
            case policy::TelemetryDestination::DontSend:
                // Leaves before any item is built, so the scheduler has no telemetry item at all
                // rather than an idle one.
                return;
            case policy::TelemetryDestination::Console:
                dataId = ids::SendTelemetryToConsoleParametersName;
                break;
            case policy::TelemetryDestination::Direct:
                break;
        }
    }
    const pk::CUtcDateTime now = sched::Clock().UtcNow().ToUTC();
    scheduler.AddScheduleItem(
        BuiltInItem(kTelemetryName, std::make_unique<sched::CTimeTrigger>(kTelemetryName, AddSeconds(now, 900), 3600),
                    BuiltInTask(ids::AgentTelemetryEngine, ids::SendTelemetryDataOperation, dataId)));
}

void Schedules::AddDefaultOnDemandSchedules(sched::CScheduler& scheduler) {
    const pk::CUtcDateTime now = sched::Clock().UtcNow().ToUTC();
    pk::CConfigurationStore& store = scheduler.GetStores().Low();
    const sched::CRebootDetection& detection = scheduler.GetRebootDetection();
    // Two tasks serve four items. They are const and copied into each item, so the second use
    // still finds the task whole.
    const dispatch::CTask updateAll =
        BuiltInTask(ids::AgentUpdaterEngine, ids::CheckInOperation, ids::CheckInUpdateAllParameter);
    const dispatch::CTask updateBinaries =
        BuiltInTask(ids::AgentUpdaterEngine, ids::UpdateBinariesOperation, ids::UpdateBinariesParameter);

    // The item is named by the ids constant, by which it is enabled, while the trigger carries a
    // file-like name of its own. The two must not be swapped. The delay of 1800 s is half an hour.
    auto poll = std::make_unique<sched::CRegistrationTrigger>("UpdatePoll_agent.xml");
    poll->SetDelaySeconds(1800);
    scheduler.AddOnDemandScheduleItem(BuiltInItem(ids::PollAgentUpdate, std::move(poll), updateAll));
    scheduler.AddOnDemandScheduleItem(
        BuiltInItem(ids::PostBootAgentUpdate,
                    std::make_unique<sched::CBootTrigger>("PostBootUpdate_agent.xml", now, detection), updateAll));
    // The only built-in trigger tied to the maintenance window; it acts on the window's start
    // edge, not its end.
    scheduler.AddOnDemandScheduleItem(
        BuiltInItem(ids::MaintenanceWindowUpdate,
                    std::make_unique<sched::CMaintenanceWindowTrigger>(
                        "Maintenance_update_agent.xml", sched::MaintenanceWindowEdge::Start, now, 0, store),
                    updateBinaries));
    scheduler.AddOnDemandScheduleItem(BuiltInItem(
        ids::PostBootMaintenanceUpdate,
        std::make_unique<sched::CBootTrigger>("PostBootMaintenanceUpdate_agent.xml", now, detection), updateBinaries));
}

// The window goes in before any schedule, so a window document that fails to parse stops the load
// with no policy schedule added.
void Schedules::AddSchedulesFromPolicy(sched::CScheduler& scheduler) {
    // One opening for the whole load: each opening validates the whole container.
    CPolicyStore::ReadCommittedContainer([&](const policy::CCommittedContainer& container) {
        if (container.PartExists("maintenanceWindow.xml")) {
            Info("Creating maintenance window in scheduler.");
            scheduler.SetMaintenanceWindow(
                sched::CreateMaintenanceWindowFromXml(container.GetContainerPartBytes("maintenanceWindow.xml"),
                                                      scheduler.GetStores().Low(), scheduler.GetRebootDetection()));
        } else {
            // The window is set in this branch too, so that one left from an earlier policy can't
            // stay in force.
            Info("No maintenance window found in policy.");
            scheduler.SetMaintenanceWindow(sched::CMaintenanceWindow());
        }
        AddSection(container, "schedules.v2", "schedules", scheduler.GetStores().Low(), scheduler.GetRebootDetection(),
                   [&](std::unique_ptr<CScheduleItem> item) { scheduler.AddScheduleItem(std::move(item)); });
        // The same steps as for the timed items; only the add callback differs, and it alone
        // decides which of the scheduler's two lists an item joins.
        AddSection(container, "onDemandSchedules.v2", "onDemandSchedules", scheduler.GetStores().Low(),
                   scheduler.GetRebootDetection(),
                   [&](std::unique_ptr<CScheduleItem> item) { scheduler.AddOnDemandScheduleItem(std::move(item)); });
    });
}

}  // namespace ak::Agent
