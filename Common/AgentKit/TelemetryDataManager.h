#pragma once
// ak::diagnostics::CTelemetryDataManager: the one way into and out of the telemetry queue. It drops
// events while the current policy says telemetry is not sent, stamps new events and stores them, and hands
// back the stored events of the last 24 hours. The agent's parts reach the platform's queue through the
// static calls or a default-made manager; a test builds a manager over a queue of its own (a file, or a
// recorder in memory) and hands it to what adds events.

#include <string>
#include <vector>

#include "Common/AgentKit/AppInsightsEvent.h"

namespace pk {
class IDataCacheBackend;
}

namespace ak::diagnostics {

class CTelemetryDataManager {
public:
    // Over the platform's telemetry queue.
    CTelemetryDataManager();
    // Over the queue given, which outlives the manager.
    explicit CTelemetryDataManager(pk::IDataCacheBackend& queue);

    // Stamps the event with the current time when it has none and stores it. Never throws: a failure is
    // traced ("Exception adding event: %s.") and the event is lost.
    void Add(CAppInsightsEvent event) const noexcept;

    // Every stored event newer than 24 hours, in the order stored; empties the queue. Never throws: a
    // failure is traced ("Exception reading events: %s.") and gives an empty list.
    std::vector<CAppInsightsEvent> DestructiveRead() const noexcept;

    // Add and DestructiveRead on the platform's queue.
    static void AddEvent(CAppInsightsEvent event) noexcept;
    static std::vector<CAppInsightsEvent> DestructiveReadEvents() noexcept;

    // The check-in failure event ("diag::error", origin "checkin"); the free function given this manager.
    void AddCheckInFailureEvent(const std::string& message) const noexcept;

private:
    pk::IDataCacheBackend& Queue() const;

    pk::IDataCacheBackend* m_queue = nullptr;  // none: the platform's, reached only when it is used
};

}  // namespace ak::diagnostics
