// EngineSDKV1_2: telemetry events from engines and from the agent's own services (the secure store service
// reports its keychain trouble this way). A custom event carries its own instrumentation key or connection
// string, or asks for the agent's; a built-in diagnostics event (the default-key marker and a name with the
// built-in prefix) becomes the agent's critical-state or info-success event, at most once per identifier
// within the interval its sender asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"
#include "qvagentd/EngineSDK/EngineSDKServing.h"
#include "qvagentd/Publication/EngineService.h"
#include "qvagentd/Publication/XPCSecurity.h"

// When each rate-limited built-in event was last reported, for every connection of the daemon: made by the
// daemon object, kept in memory only. It holds at most kCapacity identifiers, the least recently reported
// dropped first (any sender may name new identifiers).
class BuiltinEventReports {
public:
    static constexpr size_t kCapacity = 4096;
    using Clock = std::function<ns::Date()>;

    explicit BuiltinEventReports(Clock clock = {});

    ns::Date now() const;
    // The last report under a text identifier.
    std::optional<ns::Date> lastReport(const std::string& identifier) const;
    // Records now under the identifier (text or not); the table after the change, for the debug line.
    void record(const ns::Value& identifier);
    size_t size() const;
    // Every identifier with its last report (non-text identifiers by their description).
    ns::Dictionary table() const;

private:
    // Text identifiers and others never meet: only text ones are looked up.
    using Key = std::pair<bool, std::string>;
    struct Entry {
        ns::Date reported;
        std::list<Key>::iterator order;
    };

    const Clock clock_;
    // Every read and write runs on this queue.
    const dispatch::QueuePtr queue_;
    std::map<Key, Entry> entries_;
    std::list<Key> order_;  // least recently reported first
};

class EngineSDKV1_2 final : public EngineSDKProtocolv1_2, public EngineSDKServing {
public:
    static constexpr const char* kBuiltinPrefix = "builtin:diagostics:";
    static constexpr int64_t kMissingKeyCode = -50;
    static constexpr const char* kMissingKey = "missing instrumentation key";

    // The events go to `telemetry`'s queue; the reports are shared by every connection's object.
    EngineSDKV1_2(std::shared_ptr<BuiltinEventReports> reports, ak::diagnostics::CTelemetryDataManager telemetry);

    // The factory the daemon object publishes the class with.
    static ServingFactory servingFactory(std::shared_ptr<BuiltinEventReports> reports,
                                         ak::diagnostics::CTelemetryDataManager telemetry);

    void SubmitAppInsightsEvent(const std::optional<std::string>& key, const std::string& eventName,
                                const ns::Value& eventData, Reply reply) override;

    // ---- the steps, as the call reaches them ----

    ns::ErrorPtr submitBuiltinDiagnosticsEvent(const std::string& eventName, const ns::Value& eventData);
    // YES unless the options name a text identifier and a numeric interval and the identifier was reported
    // within that interval; `reason` then says when.
    bool shouldReportBuiltinDiagnosticsEvent(const std::string& eventName, const ns::Value* options,
                                             std::optional<std::string>* reason);
    // The entry's UTF-8 text; pk::CArgumentException when it is missing or no text.
    static std::string diagnosticsValueForKey(const std::string& key, const ns::Value& eventData);
    void didReportBuiltinDiagnosticsEvent(const std::string& eventName, const ns::Value* options);
    ns::ErrorPtr submitCustomAppInsightsEvent(const std::optional<std::string>& key, const std::string& eventName,
                                              const ns::Value& eventData);

private:
    const std::shared_ptr<BuiltinEventReports> reports_;
    const ak::diagnostics::CTelemetryDataManager telemetry_;
};
