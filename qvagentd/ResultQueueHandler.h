// The daemon's result report handler: the portable handler behind the core's seam.
#pragma once

#include "Common/AgentKit/results/ResultReportHandler.h"

namespace qvagentd {

class ResultQueueHandler final : public ak::results::IResultReportHandler {
public:
    // The client is not owned and may be null (no MQTT publishing).
    explicit ResultQueueHandler(
        pk::mqtt::IMqttClient* mqttClient,
        ak::results::CResultReportHandlerServices services = ak::results::CResultReportHandlerServices::Agent())
        : handler_(mqttClient, std::move(services)) {}

    // Without a policy nothing starts; the handler says so in its trace.
    void Start() override { handler_.Start(); }
    void Stop() override { handler_.Stop(); }
    ak::AgentState::ResultQueues GetResultQueues() const override { return handler_.GetResultQueues(); }
    void ReportResult(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                      const std::vector<uint8_t>& resultData) override {
        handler_.ReportResult(engineId, documentTypeId, instanceId, resultData);
    }
    void ReportError(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                     uint32_t errorNumber, const std::string& errorDescription) override {
        handler_.ReportError(engineId, documentTypeId, instanceId, errorNumber, errorDescription);
    }

private:
    ak::results::CResultReportHandler handler_;
};

}  // namespace qvagentd
