#pragma once
// ak::diagnostics::CAppInsightsEvent: one telemetry event: a name, ordered text properties and the time it
// happened (set when the event is stored, unless the maker set it). The connection string, the stored
// JSON form and the ingestion form come with the telemetry store.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::diagnostics {

class CAppInsightsEvent {
public:
    using Properties = std::vector<std::pair<std::string, std::string>>;

    explicit CAppInsightsEvent(std::string name);
    CAppInsightsEvent(std::string name, std::string propertyKey, std::string propertyValue);
    CAppInsightsEvent(Properties properties, std::string name);
    // One property holding the time as "%FT%TZ" (UTC) or "%FT%T" (local).
    CAppInsightsEvent(std::string name, std::string propertyKey, const pk::CUtcDateTime& propertyValue);

    void AddProperty(std::string key, std::string value);
    void AddProperty(std::string key, uint64_t value);

    const std::string& GetName() const { return m_name; }
    const Properties& GetProperties() const { return m_properties; }
    const std::optional<pk::CUtcDateTime>& GetTime() const { return m_time; }
    void SetTime(const pk::CUtcDateTime& time) { m_time = time; }

private:
    std::string m_name;
    Properties m_properties;
    std::optional<pk::CUtcDateTime> m_time;
};

}  // namespace ak::diagnostics
