// QVAgent::CAgent: the portable core's root inside the daemon. It owns the managed content, the reboot locks,
// the dispatcher, the scheduler, the result report handler and its MQTT client, builds them in that order
// and brings the schedules and the result queue in line with the current policy.
#pragma once

#include <memory>
#include <mutex>

#include "Common/AgentKit/dispatch/Dispatcher.h"
#include "Common/AgentKit/scheduler/Scheduler.h"
#include "qvagentd/CoreServices.h"

namespace QVAgent {

class CAgent {
public:
    // Engine results reach the console through the daemon's facade, never through the bridge.
    class DispatchResultHandler final : public ak::dispatch::IResultReporter {
    public:
        void ReportResult(const pk::CGuid&, const pk::CGuid&, const std::string&,
                          const std::vector<uint8_t>&) override {}
        void ReportError(const pk::CGuid&, const pk::CGuid&, const std::string&, uint32_t,
                         const std::string&) override {}
    };

    // The services make the managed content, the reboot locks, the dispatcher's platform side (given both)
    // and, on the first StartResultQueue, the MQTT client and the result report handler.
    explicit CAgent(const qvagentd::CoreParts& services);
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

    // Read by other parts of the daemon; declaration order is construction order. The reboot locks come
    // before the dispatcher, which is handed them: what it is given outlives it.
    DispatchResultHandler m_dispatchResultHandler;
    std::unique_ptr<pk::mqtt::IMqttClient> m_mqttClient;
    std::unique_ptr<ak::results::IResultReportHandler> m_resultReportHandler;
    std::unique_ptr<ak::ManagedContent::IAgentManagedContent> m_managedContent;
    std::shared_ptr<ak::RebootControl::IRebootLocks> m_rebootLocks;
    ak::dispatch::CDispatcher m_dispatcher;
    ak::scheduler::CScheduler m_scheduler;

private:
    qvagentd::CoreParts m_services;
    mutable std::mutex m_resultHandlerMutex;  // guards the two pointers made by StartResultQueue
};

// The QA override "RebootLockNotifyUser" (in the low-integrity store) when it holds a boolean, else true.
bool RebootLockNotifyUser(const pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

}  // namespace QVAgent
