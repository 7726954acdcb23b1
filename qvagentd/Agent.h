// QVAgent::CAgent: the portable core's root inside the daemon. It owns the managed content, the scheduler
// (which hands its tasks to the task dispatcher it is given), the result report handler and its MQTT client,
// shares the reboot locks with the daemon's dispatcher, and brings the schedules and the result queue in
// line with the current policy.
#pragma once

#include <memory>
#include <mutex>

#include "Common/AgentKit/dispatch/TaskDispatcher.h"
#include "Common/AgentKit/scheduler/Scheduler.h"
#include "qvagentd/CoreServices.h"

namespace QVAgent {

class CAgent {
public:
    // The services make the managed content and, on the first StartResultQueue, the MQTT client and the
    // result report handler. The scheduler hands its tasks to `taskDispatcher`.
    CAgent(const qvagentd::CoreParts& services, std::shared_ptr<ak::RebootControl::IRebootLocks> rebootLocks,
           std::shared_ptr<ak::dispatch::ITaskDispatcher> taskDispatcher);
    ~CAgent();
    CAgent(const CAgent&) = delete;
    CAgent& operator=(const CAgent&) = delete;

    // True when a policy is in force. Only the static path's failures reach the caller.
    bool FrameworkUpdated();
    void InitializeSchedulerFromPolicy();
    void LoadStaticSchedule();
    void StopScheduler();
    void StartResultQueue();
    void StopResultQueue();

    // The handler once the first StartResultQueue made it, else null; safe beside StartResultQueue.
    ak::results::IResultReportHandler* GetResultReportHandler() const;

    // Read by other parts of the daemon; declaration order is construction order.
    std::unique_ptr<pk::mqtt::IMqttClient> m_mqttClient;
    std::unique_ptr<ak::results::IResultReportHandler> m_resultReportHandler;
    std::unique_ptr<ak::ManagedContent::IAgentManagedContent> m_managedContent;
    std::shared_ptr<ak::RebootControl::IRebootLocks> m_rebootLocks;
    const std::shared_ptr<ak::dispatch::ITaskDispatcher> m_taskDispatcher;
    ak::scheduler::CScheduler m_scheduler;

private:
    qvagentd::CoreParts m_services;
    mutable std::mutex m_resultHandlerMutex;  // guards the two pointers made by StartResultQueue
};

// The QA override "RebootLockNotifyUser" (in the low-integrity store) when it holds a boolean, else true.
bool RebootLockNotifyUser(const pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

}  // namespace QVAgent
