#pragma once
// ak::diagnostics::CAppInsightsEvent: one telemetry event: a name, where it is sent (ingestion URI and
// instrumentation key), ordered text properties and the time it happened (set when the event is stored,
// unless the maker set it). It has a stored JSON form (one line of the telemetry queue) and the track form
// the ingestion endpoint takes. Every event made here ends with the agent's information properties.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::diagnostics {

class CAppInsightsEvent {
public:
    using Properties = std::vector<std::pair<std::string, std::string>>;

    struct ConnectionString {
        std::string ingestionUri;        // full URL ending in "/v2/track"
        std::string instrumentationKey;  // GUID text
        bool operator==(const ConnectionString&) const = default;
    };

    explicit CAppInsightsEvent(std::string name);
    CAppInsightsEvent(Properties properties, std::string name);
    // Throws pk::CArgumentException when the text is a connection string without a key or an endpoint.
    CAppInsightsEvent(Properties properties, std::string name, const std::string& keyOrConnectionString);
    CAppInsightsEvent(std::string name, Properties properties, ConnectionString connection);
    // Name, then key and value pairs; a value is text or a pk::CUtcDateTime (written as round-trip text).
    template <typename Value, typename... Rest,
              typename =
                  std::enable_if_t<sizeof...(Rest) % 2 == 0 && (std::is_convertible_v<Value, std::string> ||
                                                                std::is_same_v<std::decay_t<Value>, pk::CUtcDateTime>)>>
    CAppInsightsEvent(std::string name, std::string key, Value&& value, Rest&&... rest)
        : m_name(std::move(name)), m_connection(GetAgentAppInsightsConnectionString()) {
        MakeEventData(std::move(key), std::forward<Value>(value), std::forward<Rest>(rest)...);
        AddAgentInfo();
    }
    // From the stored form. A "Destination" other than "AppInsights" gives an empty event; a missing
    // member or one of the wrong type throws pk::CJsonException; a bad "time" throws the date parser's.
    explicit CAppInsightsEvent(const pk::CJsonObject& stored);

    // Replaces every pair with that key by one new pair at the end.
    void AddProperty(const std::string& key, const std::string& value);
    void AddProperty(const std::string& key, const char* value);
    void AddProperty(const std::string& key, uint32_t value);
    // Appends "agent id", "console id", "platform version", "sdk version", "api version" and "brand".
    void AddAgentInfo();

    pk::CJsonObject ToJson() const;
    pk::CJsonObject ToAppInsightsJson() const;

    static ConnectionString ParseInstrumentationKeyOrConnectionString(const std::string& text);
    static ConnectionString GetAgentAppInsightsConnectionString();
    static const std::string& DirectReportUri();

    const std::string& GetName() const { return m_name; }
    const ConnectionString& GetConnection() const { return m_connection; }
    const Properties& GetProperties() const { return m_properties; }
    // None until the event is stamped.
    const std::optional<pk::CUtcDateTime>& GetTime() const { return m_time; }
    void SetTime(const pk::CUtcDateTime& time) { m_time = time; }

private:
    void ParseEventData(std::string key, std::string value);
    void ParseEventData(std::string key, const pk::CUtcDateTime& value);
    void MakeEventData() {}
    template <typename Value, typename... Rest>
    void MakeEventData(std::string key, Value&& value, Rest&&... rest) {
        ParseEventData(std::move(key), std::forward<Value>(value));
        MakeEventData(std::forward<Rest>(rest)...);
    }

    std::string m_name;
    ConnectionString m_connection;
    Properties m_properties;
    std::optional<pk::CUtcDateTime> m_time;
};

class CAppInsightsEventCollection {
public:
    // The upload body: a JSON array of the events' track forms, in order.
    static pk::CJsonValue ToAppInsightsJson(const std::vector<CAppInsightsEvent>& events);
};

}  // namespace ak::diagnostics
