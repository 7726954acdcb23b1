// What the daemon asks of the result report handler: the queues of the policy's result routes, which take
// the results and errors engines publish. ak::results::CResultReportHandler implements it; until then
// NoResultQueue stands in.
#pragma once

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/dispatch/ResultReporter.h"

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

// An agent without result queues: starting says so, results and errors are not implemented.
class NoResultQueue final : public IResultReportHandler {
public:
    void Start() override;
    void Stop() override {}
    // The lowest start time and no queues.
    AgentState::ResultQueues GetResultQueues() const override { return AgentState::NoResultQueues(); }
    void ReportResult(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                      const std::vector<uint8_t>& resultData) override;
    void ReportError(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                     uint32_t errorNumber, const std::string& errorDescription) override;
};

}  // namespace ak::results
