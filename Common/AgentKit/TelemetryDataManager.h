#pragma once
// ak::diagnostics::CTelemetryDataManager: where the agent's telemetry events are kept until the next
// telemetry report. The store behind it is bound with the telemetry store; until then an event is traced
// and dropped. Tests install a recording store.

#include "Common/AgentKit/AppInsightsEvent.h"

namespace ak::diagnostics {

class ITelemetryEventStore {
public:
    virtual void Append(const CAppInsightsEvent& event) = 0;

protected:
    ~ITelemetryEventStore() = default;
};

class CTelemetryDataManager {
public:
    // Stamps the event with the current time when it has none and hands it to the store. Never throws:
    // a failure is traced ("Exception adding event: %s.").
    static void AddEvent(CAppInsightsEvent event) noexcept;

    // Replaces the store (null: none); returns the one before.
    static ITelemetryEventStore* SetEventStore(ITelemetryEventStore* store);
};

}  // namespace ak::diagnostics
