#pragma once
// ak::diagnostics::CTelemetryDataManager: the one way into and out of the telemetry queue. It drops
// events while the current policy says telemetry is not sent, stamps new events and stores them, and hands
// back the stored events of the last 24 hours. The agent's parts reach the platform's queue through the
// static calls; a test builds a manager over a queue of its own. Tests may also install a recording store.

#include <string>
#include <vector>

#include "Common/AgentKit/AppInsightsEvent.h"

namespace pk {
class IDataCacheBackend;
}

namespace ak::diagnostics {

class ITelemetryEventStore {
public:
    virtual void Append(const CAppInsightsEvent& event) = 0;

protected:
    ~ITelemetryEventStore() = default;
};

class CTelemetryDataManager {
public:
    // Over the platform's telemetry queue.
    CTelemetryDataManager();
    // Over the queue given, which outlives the manager.
    explicit CTelemetryDataManager(pk::IDataCacheBackend& queue);

    // Stamps the event with the current time when it has none and stores it (in the recording store when
    // one is installed). Never throws: a failure is traced ("Exception adding event: %s.") and the event is
    // lost.
    void Add(CAppInsightsEvent event) const noexcept;

    // Every stored event newer than 24 hours, in the order stored; empties the queue. Never throws: a
    // failure is traced ("Exception reading events: %s.") and gives an empty list.
    std::vector<CAppInsightsEvent> DestructiveRead() const noexcept;

    // Add and DestructiveRead on the platform's queue.
    static void AddEvent(CAppInsightsEvent event) noexcept;
    static std::vector<CAppInsightsEvent> DestructiveReadEvents() noexcept;

    // The check-in failure event ("diag::error", origin "checkin"); the same as the free function.
    static void AddCheckInFailureEvent(const std::string& message) noexcept;

    // Replaces the queue by a store of the caller's (null: the queue again); returns the one before.
    static ITelemetryEventStore* SetEventStore(ITelemetryEventStore* store);

private:
    pk::IDataCacheBackend& Queue() const;

    pk::IDataCacheBackend* m_queue = nullptr;  // none: the platform's, reached only when it is used
};

}  // namespace ak::diagnostics
