#pragma once

// A recording double of the telemetry store: installed for its scope, it keeps every event that
// ak::diagnostics::CTelemetryDataManager::AddEvent hands on, in order.

#include <mutex>
#include <vector>

#include "Common/AgentKit/TelemetryDataManager.h"

namespace bxtest {

class TelemetryRecorder final : public ak::diagnostics::ITelemetryEventStore {
public:
    TelemetryRecorder() : previous_(ak::diagnostics::CTelemetryDataManager::SetEventStore(this)) {}
    ~TelemetryRecorder() { ak::diagnostics::CTelemetryDataManager::SetEventStore(previous_); }
    TelemetryRecorder(const TelemetryRecorder&) = delete;
    TelemetryRecorder& operator=(const TelemetryRecorder&) = delete;

    void Append(const ak::diagnostics::CAppInsightsEvent& event) override {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    std::vector<ak::diagnostics::CAppInsightsEvent> Events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    ak::diagnostics::ITelemetryEventStore* previous_;
    std::mutex mutex_;
    std::vector<ak::diagnostics::CAppInsightsEvent> events_;
};

}  // namespace bxtest
