/*
 * Keeps the scheduler and the result queue in line with the policy. FrameworkUpdated() is the
 * entry point after a policy change: it refreshes the managed content, then loads the policy's
 * schedules or, without a usable policy, the static ones plus an immediate check-in. Both loaders
 * stop and clear the scheduler before refilling it, so they can be repeated. The result handler is
 * made lazily under a mutex and then kept.
 */
#include "qvagentd/Agent.h"

#include <exception>

#include "Common/AgentKit/AgentSchedules.h"
#include "Common/AgentKit/QaOverride.h"
#include "Common/AgentKit/dispatch/DispatchTasks.h"
#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Trace.h"

// The arguments are evaluated only when the level is traced, so they must have no side effects.
#define AGENT_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace QVAgent {

bool RebootLockNotifyUser(const pk::CConfigurationStore& store) {
    const auto value = ak::qa::COverride::GetValue("RebootLockNotifyUser", store);
    // Only a real boolean counts: an override holding the string "false" still yields true.
    if (value && value->type() == pk::CJsonValue::ValueType::Boolean) return value->as_bool();
    return true;
}

// The scheduler is given the member, not the parameter, which has been moved from by then;
// m_taskDispatcher must stay declared before m_scheduler.
CAgent::CAgent(const qvagentd::CoreParts& services, std::shared_ptr<ak::RebootControl::IRebootLocks> rebootLocks,
               std::shared_ptr<ak::dispatch::ITaskDispatcher> taskDispatcher)
    : m_managedContent(services.makeManagedContent()),
      m_rebootLocks(std::move(rebootLocks)),
      m_taskDispatcher(std::move(taskDispatcher)),
      m_scheduler(*m_taskDispatcher, pk::CreatePlatformTimerRunner, services.stores),
      m_services(services) {}

CAgent::~CAgent() = default;

bool CAgent::FrameworkUpdated() {
    // Comes first so that the steps below do not work from a cached older policy.
    ak::policy::CPolicyStore::ClearPolicyCache();

    AGENT_TRACE(Verbose, 'V', "Updating managed content from policy.");
    try {
        m_managedContent->UpdateAvailableContentFromPolicy();
    } catch (const std::exception& e) {
        AGENT_TRACE(Error, 'E', "Unable to update managed content from policy: %s", e.what());
    }

    try {
        if (ak::policy::CPolicyStore::HasPolicy()) {
            AGENT_TRACE(Verbose, 'V', "Initializing schedule from policy.");
            InitializeSchedulerFromPolicy();
            return true;
        }
    } catch (const std::exception& e) {
        // A failure halfway through falls through to the static path, which clears whatever
        // schedules were already added.
        AGENT_TRACE(Error, 'E', "Unable to initialize schedule from policy: %s", e.what());
    }

    AGENT_TRACE(Verbose, 'V', "Initialization -- no policy, attempting to check in");
    LoadStaticSchedule();
    ak::dispatch::CTask checkIn;
    checkIn.engineId = ak::ids::AgentUpdaterEngine;
    checkIn.operationId = ak::ids::CheckInOperation;
    checkIn.taskDataId = ak::ids::CheckInParameter;
    checkIn.callerType = 1;
    checkIn.localOnly = false;
    ak::dispatch::DispatchTasks({checkIn}, *m_taskDispatcher);
    return false;
}

void CAgent::InitializeSchedulerFromPolicy() {
    m_scheduler.Stop();
    m_scheduler.ClearSchedule();
    ak::Agent::Schedules::AddSchedulesFromPolicy(m_scheduler);
    ak::Agent::Schedules::AddDefaultOnDemandSchedules(m_scheduler);
    ak::Agent::Schedules::AddDefaultTelemetrySchedule(m_scheduler);
    m_scheduler.Start();
}

void CAgent::LoadStaticSchedule() {
    m_scheduler.Stop();
    m_scheduler.ClearSchedule();
    // Replaces the window the scheduler held with a default-built one, as no policy supplies any
    // here.
    m_scheduler.SetMaintenanceWindow(ak::scheduler::CMaintenanceWindow());
    ak::Agent::Schedules::AddStaticCheckinSchedule(m_scheduler);
    ak::Agent::Schedules::AddDefaultOnDemandSchedules(m_scheduler);
    ak::Agent::Schedules::AddDefaultTelemetrySchedule(m_scheduler);
    m_scheduler.Start();
}

void CAgent::StopScheduler() {
    m_scheduler.Stop();
    m_scheduler.ClearSchedule();
}

void CAgent::StartResultQueue() {
    ak::results::IResultReportHandler* handler = nullptr;
    {
        std::lock_guard lock(m_resultHandlerMutex);
        if (!m_resultReportHandler) {
            // Both objects are made in locals first: if the second factory throws, the members
            // stay null and the next start tries again. The handler gets a raw client pointer, so
            // the client must outlive it.
            auto client = m_services.makeMqttClient();
            auto made = m_services.makeResultReportHandler(client.get());
            m_mqttClient = std::move(client);
            m_resultReportHandler = std::move(made);
        }
        handler = m_resultReportHandler.get();
    }
    // Made once per core object and never replaced: the pointer stays valid outside the lock.
    handler->Start();
}

void CAgent::StopResultQueue() {
    // Does nothing when the queue was never started; the handler is kept for a later start.
    if (auto* handler = GetResultReportHandler()) handler->Stop();
}

ak::results::IResultReportHandler* CAgent::GetResultReportHandler() const {
    std::lock_guard lock(m_resultHandlerMutex);
    return m_resultReportHandler.get();
}

}  // namespace QVAgent
