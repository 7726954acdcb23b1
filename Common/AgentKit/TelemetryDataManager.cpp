#include "Common/AgentKit/TelemetryDataManager.h"

#include <atomic>
#include <exception>

#include "Common/PlatformKit/core/Trace.h"

namespace ak::diagnostics {

namespace {

std::atomic<ITelemetryEventStore*> g_store{nullptr};

}  // namespace

void CTelemetryDataManager::AddEvent(CAppInsightsEvent event) noexcept {
    try {
        if (!event.GetTime()) event.SetTime(pk::CUtcDateTime::Now());
        ITelemetryEventStore* store = g_store.load();
        if (!store) {
            if (pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose))
                pk::CTrace::Trace('V', __FILE__, __LINE__, "No telemetry store: event '%s' not kept.",
                                  event.GetName().c_str());
            return;
        }
        store->Append(event);
    } catch (const std::exception& e) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Exception adding event: %s.", e.what());
    } catch (...) {
        if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error))
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Exception adding event: %s.", "unknown error");
    }
}

ITelemetryEventStore* CTelemetryDataManager::SetEventStore(ITelemetryEventStore* store) {
    return g_store.exchange(store);
}

}  // namespace ak::diagnostics
