// The result report handler: engines' results and errors go to the queue of the route the policy gives
// their document type. IResultReportHandler is what the daemon asks of it; the daemon holds the handler itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/results/FileTransferQueue.h"
#include "Common/AgentKit/results/SenderFacts.h"
#include "Common/PlatformKit/mqtt/MqttClient.h"

namespace ak::results {

// Where engine results and errors go: the daemon hands them straight to its handler.
class IResultReportHandler {
public:
    virtual ~IResultReportHandler() = default;
    // Both may throw.
    virtual void ReportResult(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                              const std::vector<uint8_t>& resultData) = 0;
    virtual void ReportError(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                             uint32_t errorNumber, const std::string& errorDescription) = 0;
    // Builds and starts the queues when a policy is in force; false without one.
    virtual bool Start() = 0;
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

    // The policy store's, and the agent's queue services with the sender's facts kept in `sender`.
    static CResultReportHandlerServices Agent(std::shared_ptr<CSenderFacts> sender);
};

class CResultReportHandler final : public IResultReportHandler {
public:
    // The MQTT client is not owned and may be null; every queue the handler makes publishes through it.
    CResultReportHandler(pk::mqtt::IMqttClient* mqttClient, CResultReportHandlerServices services);
    ~CResultReportHandler();
    CResultReportHandler(const CResultReportHandler&) = delete;
    CResultReportHandler& operator=(const CResultReportHandler&) = delete;

    // False without a policy (nothing made). A running queue is kept; failures to make or start one
    // propagate and store nothing.
    bool Start() override;
    void Stop() override;

    // Queue the result (or the error document) of the document type. An instance id over 1,024 bytes or
    // with a control character throws pk::CArgumentException and writes nothing. While no queue runs, a
    // policy's result is written for the next queue; without a policy pk::CInvalidOperationException
    // "Result queue is not running".
    void ReportResult(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                      const std::vector<uint8_t>& resultData) override;
    void ReportError(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                     uint32_t errorNumber, const std::string& errorDescription) override;

    // NoResultQueues() while no queue runs.
    AgentState::ResultQueues GetResultQueues() const override;

private:
    void DropIdleQueue();
    void Queue(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
               const std::vector<uint8_t>& data, const char* function);

    pk::mqtt::IMqttClient* const m_mqttClient;
    const CResultReportHandlerServices m_services;
    std::mutex m_startStop;  // one Start or Stop at a time: two Starts make one queue
    std::atomic<std::shared_ptr<CFileTransferQueue>> m_queue;
    // While no queue runs (between a reload's Stop and Start): the one queue object, not started, that writes
    // the results for the next queue. Made at the first such result, dropped by Start and Stop.
    std::mutex m_idleMutex;
    std::shared_ptr<CFileTransferQueue> m_idle;
};

// The agent's handler, as the daemon's core makes it (and the benchmark measures it): the policy store's
// configuration and the agent's queue services, its documents made of the sender's facts kept in
// `senderFacts`. The MQTT client is not owned and may be null.
std::unique_ptr<CResultReportHandler> MakeAgentResultReportHandler(pk::mqtt::IMqttClient* mqttClient,
                                                                   std::shared_ptr<CSenderFacts> senderFacts);

}  // namespace ak::results
