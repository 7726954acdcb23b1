// The result report handler: engines' results and errors go to the queue of the route the policy gives
// their document type. IResultReportHandler is what the daemon asks of it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/dispatch/ResultReporter.h"
#include "Common/AgentKit/results/FileTransferQueue.h"
#include "Common/PlatformKit/mqtt/MqttClient.h"

namespace ak::results {

class IResultReportHandler : public dispatch::IResultReporter {
public:
    virtual ~IResultReportHandler() = default;
    // Builds and starts the queues when a policy is in force.
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // The agent-state record of the queues, taken under the queue's lock.
    virtual AgentState::ResultQueues GetResultQueues() const = 0;
};

// The queue id that names the default route's folder.
inline constexpr const char* kAgentDispatchQueue = "FF5CDA65-434E-41f7-8DF9-BEBBD24429CA";

// What the handler reads of the policy; Agent() gives the policy store's, tests their own.
struct CResultReportHandlerServices {
    std::function<bool()> hasPolicy;
    // The queue's configuration from the policy in force.
    std::function<CFileTransferQueueConfig()> makeConfig;
    CFileTransferQueueServices queue;

    static CResultReportHandlerServices Agent();
};

class CResultReportHandler : public dispatch::IResultReporter {
public:
    // The MQTT client is not owned and may be null; every queue the handler makes publishes through it.
    explicit CResultReportHandler(pk::mqtt::IMqttClient* mqttClient,
                                  CResultReportHandlerServices services = CResultReportHandlerServices::Agent());
    ~CResultReportHandler();
    CResultReportHandler(const CResultReportHandler&) = delete;
    CResultReportHandler& operator=(const CResultReportHandler&) = delete;

    // False without a policy (nothing made). A running queue is kept; failures to make or start one
    // propagate and store nothing.
    bool Start();
    void Stop();

    // Queue the result (or the error document) of the document type. An instance id over 1,024 bytes or
    // with a control character throws pk::CArgumentException and writes nothing. While no queue runs, a
    // policy's result is written for the next queue; without a policy pk::CInvalidOperationException
    // "Result queue is not running".
    void ReportResult(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                      const std::vector<uint8_t>& resultData) override;
    void ReportError(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                     uint32_t errorNumber, const std::string& errorDescription) override;

    // NoResultQueues() while no queue runs.
    AgentState::ResultQueues GetResultQueues() const;

private:
    void Queue(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
               const std::vector<uint8_t>& data, const char* function);

    pk::mqtt::IMqttClient* const m_mqttClient;
    const CResultReportHandlerServices m_services;
    std::mutex m_startStop;  // one Start or Stop at a time: two Starts make one queue
    std::atomic<std::shared_ptr<CFileTransferQueue>> m_queue;
};

}  // namespace ak::results
