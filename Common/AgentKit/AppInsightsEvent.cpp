#include "Common/AgentKit/AppInsightsEvent.h"

namespace ak::diagnostics {

CAppInsightsEvent::CAppInsightsEvent(std::string name) : m_name(std::move(name)) {}

CAppInsightsEvent::CAppInsightsEvent(std::string name, std::string propertyKey, std::string propertyValue)
    : m_name(std::move(name)) {
    AddProperty(std::move(propertyKey), std::move(propertyValue));
}

CAppInsightsEvent::CAppInsightsEvent(Properties properties, std::string name)
    : m_name(std::move(name)), m_properties(std::move(properties)) {}

CAppInsightsEvent::CAppInsightsEvent(std::string name, std::string propertyKey, const pk::CUtcDateTime& propertyValue)
    : m_name(std::move(name)) {
    // The round-trip text is the date library's "%FT%TZ" / "%FT%T" at the ticks' precision.
    AddProperty(std::move(propertyKey), propertyValue.ToDotNetRoundTripString());
}

void CAppInsightsEvent::AddProperty(std::string key, std::string value) {
    m_properties.emplace_back(std::move(key), std::move(value));
}

void CAppInsightsEvent::AddProperty(std::string key, uint64_t value) {
    m_properties.emplace_back(std::move(key), std::to_string(value));
}

}  // namespace ak::diagnostics
