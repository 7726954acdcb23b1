#pragma once
// The console's telemetry ingestion service: what the agent's telemetry client posts to its ingestion URI
// ("/v2/track"), a JSON array of event envelopes sent as "application/json", answered as the ingestion
// service answers (items received and accepted, an error per refused item). The accepted envelopes (each at
// most 64 KiB and 8 levels deep) are kept, oldest first and at most kMaxEvents, for the control socket.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace console {

struct IngestionAnswer {
    int status = 0;
    std::string body;     // JSON
    std::string outcome;  // for the log: counts only, never an event's text
};

class TelemetryIngestion {
public:
    static constexpr size_t kMaxEvents = 1000;

    IngestionAnswer accept(const std::string& contentType, const std::string& body);
    // The kept envelopes as a JSON array.
    nlohmann::json events() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::deque<nlohmann::json> m_events;
};

// The host of an https URL ("" when it has none): where the agent's telemetry client connects.
std::string HostOfUrl(const std::string& url);

}  // namespace console
