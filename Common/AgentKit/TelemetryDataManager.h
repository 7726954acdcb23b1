#pragma once
// ak::diagnostics::CTelemetryDataManager: the one way into and out of the telemetry queue. It drops
// events while the current policy says telemetry is not sent, stamps new events and stores them, and hands
// back the stored events of the last 24 hours. Tests may install a recording store in place of the queue.

#include <string>
#include <vector>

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
    // Stamps the event with the current time when it has none and stores it. Never throws: a failure is
    // traced ("Exception adding event: %s.") and the event is lost.
    static void AddEvent(CAppInsightsEvent event) noexcept;

    // Every stored event newer than 24 hours, in the order stored; empties the queue. Never throws: a
    // failure is traced ("Exception reading events: %s.") and gives an empty list.
    static std::vector<CAppInsightsEvent> DestructiveReadEvents() noexcept;

    // The check-in failure event ("diag::error", origin "checkin"); the same as the free function.
    static void AddCheckInFailureEvent(const std::string& message) noexcept;

    // Replaces the queue by a store of the caller's (null: the queue again); returns the one before.
    static ITelemetryEventStore* SetEventStore(ITelemetryEventStore* store);
};

}  // namespace ak::diagnostics
