// QVAgent::CAgent: the portable core's root inside the daemon. It owns the managed content, the dispatcher
// bridge, the scheduler, the reboot locks, the result report handler and its MQTT client, builds them in
// that order and brings the schedules and the result queue in line with the current policy.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Common/AgentKit/scheduler/Scheduler.h"
#include "Common/PlatformKit/dispatch/Dispatcher.h"
#include "qvagentd/CoreServices.h"

class DispatchOperation;

namespace QVAgent {

// Where the daemon's dispatcher bridge sends its work: the daemon core's dispatcher and job manager.
struct DispatchSinks {
    std::function<void(const std::vector<std::shared_ptr<DispatchOperation>>&, const ns::UUID&)> dispatch;
    std::function<void(ns::Dictionary)> postEvent;
};

class CAgent {
public:
    // Engine results reach the console through the daemon's facade, never through the bridge. It carries
    // the bridge's sinks: the one object of the core's the portable dispatcher hands to the bridge's maker.
    class DispatchResultHandler final : public pk::dispatch::IResultReporter {
    public:
        explicit DispatchResultHandler(DispatchSinks sinks = {}) : m_sinks(std::move(sinks)) {}
        const DispatchSinks& Sinks() const { return m_sinks; }
        void ReportResult(const pk::CGuid&, const pk::CGuid&, const std::string&,
                          const std::vector<uint8_t>&) override {}
        void ReportError(const pk::CGuid&, const pk::CGuid&, const std::string&, unsigned int,
                         const std::string&) override {}

    private:
        DispatchSinks m_sinks;
    };

    // The services make the managed content, the reboot locks and, on the first StartResultQueue, the MQTT
    // client and the result report handler.
    // The dispatcher bridge sends its work to `sinks`.
    explicit CAgent(const qvagentd::CoreServices& services, DispatchSinks sinks = {});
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
    qvagentd::ResultReportHandler* GetResultReportHandler() const;

    // Read by other parts of the daemon; declaration order is construction order.
    DispatchResultHandler m_dispatchResultHandler;
    std::unique_ptr<qvagentd::MqttClient> m_mqttClient;
    std::unique_ptr<qvagentd::ResultReportHandler> m_resultReportHandler;
    std::unique_ptr<qvagentd::ManagedContent> m_managedContent;
    pk::dispatch::CDispatcher m_dispatcher;
    ak::scheduler::CScheduler m_scheduler;
    std::shared_ptr<qvagentd::RebootLocks> m_rebootLocks;

private:
    qvagentd::CoreServices m_services;
    mutable std::mutex m_resultHandlerMutex;  // guards the two pointers made by StartResultQueue
};

// The QA override "RebootLockNotifyUser" when it holds a boolean, else true.
bool RebootLockNotifyUser();

}  // namespace QVAgent
