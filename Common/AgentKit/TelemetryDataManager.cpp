/*
 * Gates, stamps and ages the events that pass through the telemetry queue. Both directions first
 * ask the current policy whether telemetry is sent, then work on the queue through a
 * CAtomicDataCache made for that one call. The static calls build a default manager and so use the
 * platform's queue. Failures derived from std::exception end here as a trace line, so callers see
 * only a lost event or a shorter list.
 */
#include "Common/AgentKit/TelemetryDataManager.h"

#include <exception>

#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/AtomicDataCache.h"

namespace ak::diagnostics {

namespace {

constexpr pk::CUtcDateTime::Ticks kMaxEventAge{864'000'000'000};  // 24 hours

bool CaptureTelemetry() {
    // With no policy yet, events are kept, so what happens before the first policy arrives is
    // still recorded.
    if (!ak::policy::CPolicyStore::HasPolicy()) return true;
    return ak::policy::CPolicyStore::GetPolicy()->agentSettings.telemetryDestination !=
           ak::policy::TelemetryDestination::DontSend;
}

void TraceError(const char* format, const char* message) {
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::Error)) pk::CTrace::Trace('E', __FILE__, __LINE__, format, message);
}

// Ticks of a local and a UTC time differ by the zone offset, so both sides of the age test go
// through here first.
pk::CUtcDateTime AsUtc(const pk::CUtcDateTime& time) { return time.IsUtc() ? time : time.ToUTC(); }

}  // namespace

CTelemetryDataManager::CTelemetryDataManager() = default;

CTelemetryDataManager::CTelemetryDataManager(pk::IDataCacheBackend& queue) : m_queue(&queue) {}

pk::IDataCacheBackend& CTelemetryDataManager::Queue() const {
    return m_queue ? *m_queue : pk::PlatformDataCacheBackend(pk::DataCacheType::Telemetry);
}

void CTelemetryDataManager::Add(CAppInsightsEvent event) const noexcept {
    try {
        if (!CaptureTelemetry()) return;
        // A time the caller has set is kept; DestructiveRead later judges the age by the stored
        // time.
        if (!event.GetTime()) event.SetTime(pk::CUtcDateTime::Now());
        pk::CAtomicDataCache(Queue()).Append(event.ToJson());
    } catch (const std::exception& e) {
        TraceError("Exception adding event: %s.", e.what());
    }
}

std::vector<CAppInsightsEvent> CTelemetryDataManager::DestructiveRead() const noexcept {
    try {
        // Returns before the queue is touched, so entries already stored stay there while the
        // policy says not to send.
        if (!CaptureTelemetry()) return {};
        const std::vector<pk::CJsonObject> stored = pk::CAtomicDataCache(Queue()).DestructiveRead();
        const pk::CUtcDateTime cutOff = pk::CUtcDateTime::Now() - kMaxEventAge;
        std::vector<CAppInsightsEvent> events;
        for (const pk::CJsonObject& object : stored) {
            // One damaged entry costs only itself: the queue has been emptied already.
            try {
                const pk::CUtcDateTime time = pk::CUtcDateTime::FromRoundTripString(object.at("time").as_string());
                // An event exactly 24 hours old is dropped as well; it is already out of the queue
                // and is not put back.
                if (AsUtc(time).GetTicks() <= AsUtc(cutOff).GetTicks()) continue;
                events.emplace_back(object);
            } catch (const std::exception& e) {
                TraceError("Exception reading events: %s.", e.what());
            }
        }
        return events;
    } catch (const std::exception& e) {
        TraceError("Exception reading events: %s.", e.what());
    }
    return {};
}

void CTelemetryDataManager::AddEvent(CAppInsightsEvent event) noexcept {
    CTelemetryDataManager().Add(std::move(event));
}

std::vector<CAppInsightsEvent> CTelemetryDataManager::DestructiveReadEvents() noexcept {
    return CTelemetryDataManager().DestructiveRead();
}

void CTelemetryDataManager::AddCheckInFailureEvent(const std::string& message) const noexcept {
    // The namespace prefix is needed: the bare name would find this one-argument member and not
    // the free function.
    diagnostics::AddCheckInFailureEvent(message, *this);
}

}  // namespace ak::diagnostics
