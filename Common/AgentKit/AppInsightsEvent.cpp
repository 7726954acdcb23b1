/*
 * Builds telemetry events, keeps them as JSON for a queue and turns them into the body an
 * ingestion endpoint takes. The constructors that make a new event fill in name, connection and
 * properties and call AddAgentInfo last; the one that reads stored JSON leaves that call out,
 * because the agent's properties were saved with the rest. ToJson and the reading constructor are
 * two halves of one format and must change together. ToAppInsightsJson is a one-way form for
 * upload, and CAppInsightsEventCollection joins those forms into one array.
 */
#include "Common/AgentKit/AppInsightsEvent.h"

#include <algorithm>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/build/BuildInfo.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/environment/Environment.h"

namespace ak::diagnostics {

namespace {

// Written by ToJson and compared by the reading constructor: after a change of this text, events
// already stored would read back as empty ones.
const char* const kDestination = "AppInsights";
// Replaces whatever path the endpoint in a connection string has.
const char* const kTrackPath = "/v2/track";

// Build-time settings: where the agent's own events go, and the fallback for a bare key.
const char* const kDefaultIngestionUri = "https://ingest.telemetry.brellix.com/v2/track";
const char* const kDefaultInstrumentationKey = "5b0e7c4e-2f6a-4d8e-9a3b-6c1d2e7f8a90";
const char* const kDirectReportUri = "https://direct.telemetry.brellix.com/v2/track";

// The result fills two device tags of the track form; a type without a case gives "Unknown" rather
// than failing the event.
const char* OsTypeName(pk::OSType type) {
    switch (type) {
        case pk::OSType::Aix:
            return "Aix";
        case pk::OSType::Hpux:
            return "Hpux";
        case pk::OSType::Linux:
            return "Linux";
        case pk::OSType::Mac:
            return "Mac";
        case pk::OSType::Solaris:
            return "Solaris";
        case pk::OSType::Windows:
            return "Windows";
        default:
            return "Unknown";
    }
}

// One format for date properties and for the event time in both JSON forms; the reading
// constructor parses it back with FromRoundTripString.
std::string DateText(const pk::CUtcDateTime& time) { return time.ToDotNetRoundTripString(); }

}  // namespace

CAppInsightsEvent::CAppInsightsEvent(std::string name)
    : m_name(std::move(name)), m_connection(GetAgentAppInsightsConnectionString()) {
    AddAgentInfo();
}

// The caller's pairs keep their order and come first, since AddAgentInfo appends behind them.
CAppInsightsEvent::CAppInsightsEvent(Properties properties, std::string name)
    : m_name(std::move(name)),
      m_connection(GetAgentAppInsightsConnectionString()),
      m_properties(std::move(properties)) {
    AddAgentInfo();
}

CAppInsightsEvent::CAppInsightsEvent(Properties properties, std::string name, const std::string& keyOrConnectionString)
    : m_name(std::move(name)),
      m_connection(ParseInstrumentationKeyOrConnectionString(keyOrConnectionString)),
      m_properties(std::move(properties)) {
    AddAgentInfo();
}

// The connection is taken as given, with no check that its fields are filled.
CAppInsightsEvent::CAppInsightsEvent(std::string name, Properties properties, ConnectionString connection)
    : m_name(std::move(name)), m_connection(std::move(connection)), m_properties(std::move(properties)) {
    AddAgentInfo();
}

CAppInsightsEvent::CAppInsightsEvent(const pk::CJsonObject& stored) : m_time(pk::CUtcDateTime::MinValue()) {
    // Returning here leaves name, connection and properties empty and the time at the minimum set
    // above.
    if (stored.at("Destination").as_string() != kDestination) return;
    m_time = pk::CUtcDateTime::FromRoundTripString(stored.at("time").as_string());
    const auto uri = stored.find("ingestionUri");
    // A stored event without its own address goes to the direct one, as a bare key does.
    m_connection.ingestionUri = uri.first ? uri.second.as_string() : DirectReportUri();
    m_connection.instrumentationKey = stored.at("iKey").as_string();
    m_name = stored.at("name").as_string();
    const pk::CJsonArray pairs = stored.at("Key Values").as_array();
    for (size_t i = 0; i < pairs.Size(); ++i) {
        const pk::CJsonObject pair = pairs.at(i).as_object();
        // Appended without a search for the key, so order and repeated keys survive the round
        // trip.
        m_properties.emplace_back(pair.at("Key").as_string(), pair.at("Value").as_string());
    }
}

void CAppInsightsEvent::ParseEventData(std::string key, std::string value) {
    m_properties.emplace_back(std::move(key), std::move(value));
}

void CAppInsightsEvent::ParseEventData(std::string key, const pk::CUtcDateTime& value) {
    m_properties.emplace_back(std::move(key), DateText(value));
}

void CAppInsightsEvent::AddProperty(const std::string& key, const std::string& value) {
    // The old pairs go before the new one is added: (a,1), (b,2), (a,3) with a set to 4 becomes
    // (b,2), (a,4).
    std::erase_if(m_properties, [&](const auto& pair) { return pair.first == key; });
    m_properties.emplace_back(key, value);
}

void CAppInsightsEvent::AddProperty(const std::string& key, const char* value) {
    // A null pointer becomes empty text. The explicit std::string selects the string overload;
    // passing a pointer on would call this one again.
    AddProperty(key, std::string(value ? value : ""));
}

void CAppInsightsEvent::AddProperty(const std::string& key, uint32_t value) { AddProperty(key, std::to_string(value)); }

// Does not look for existing keys, so a second call on the same event would repeat these pairs,
// and a caller's own "brand" stays beside the agent's.
void CAppInsightsEvent::AddAgentInfo() {
    const auto environment = ak::CAgentEnvironment::GetDefault();
    m_properties.emplace_back("agent id", environment->agentId);
    // Declared outside the try so that the property is still written, with empty text, when the
    // lookup throws.
    std::string consoleId;
    try {
        consoleId = environment->GetConsoleId().ToString('D');
    } catch (const pk::CException&) {
        // Not registered yet: the event still goes out, without a console.
    }
    m_properties.emplace_back("console id", consoleId);
    m_properties.emplace_back("platform version", environment->branding.GetPlatformVersion());
    m_properties.emplace_back("sdk version", pk::build::GetVersionString());
    m_properties.emplace_back("api version", pk::build::GetAfApiVersionString());
    m_properties.emplace_back("brand", environment->branding.GetPlatformDescription());
}

pk::CJsonObject CAppInsightsEvent::ToJson() const {
    pk::CJsonObject object;
    object.Add("Destination", kDestination);
    object.Add("iKey", m_connection.instrumentationKey);
    object.Add("ingestionUri", m_connection.ingestionUri);
    // An event without a time is written with the maximum, so once read back it has that time
    // instead of none.
    object.Add("time", DateText(m_time.value_or(pk::CUtcDateTime::MaxValue())));
    object.Add("name", m_name);
    // An array of key and value objects, not one object with a member per key, keeps the order and
    // any repeated keys.
    pk::CJsonArray pairs;
    for (const auto& [key, value] : m_properties) {
        pk::CJsonObject pair;
        pair.Add("Key", key);
        pair.Add("Value", value);
        pairs.Add(pair);
    }
    object.Add("Key Values", pairs);
    return object;
}

pk::CJsonObject CAppInsightsEvent::ToAppInsightsJson() const {
    const pk::CPlatformInformation platform = pk::CEnvironment().GetPlatformInfo();
    pk::CJsonObject tags;
    tags.Add("ai.device.osVersion", platform.osName);
    tags.Add("ai.operation.name", m_name);
    tags.Add("ai.device.os", OsTypeName(platform.osFamily));
    tags.Add("ai.device.model", OsTypeName(platform.osFamily));

    pk::CJsonObject properties;
    // Here the keys do become member names, unlike in the stored form.
    for (const auto& [key, value] : m_properties) properties.Add(key, value);
    pk::CJsonObject baseData;
    baseData.Add("name", m_name);
    baseData.Add("ver", "2");
    baseData.Add("properties", properties);
    pk::CJsonObject data;
    data.Add("baseType", "EventData");
    data.Add("baseData", baseData);

    pk::CJsonObject object;
    object.Add("iKey", m_connection.instrumentationKey);
    object.Add("time", DateText(m_time.value_or(pk::CUtcDateTime::MaxValue())));
    object.Add("name", "Event");
    object.Add("tags", tags);
    object.Add("data", data);
    return object;
}

CAppInsightsEvent::ConnectionString CAppInsightsEvent::ParseInstrumentationKeyOrConnectionString(
    const std::string& text) {
    const auto parts = pk::CString::Split(text, ";", pk::StringComparison::Ordinal);
    // Text without a ";" counts as a bare instrumentation key and is paired with the direct
    // address.
    if (parts.size() == 1) return ConnectionString{DirectReportUri(), text};
    // For example, "InstrumentationKey=K;IngestionEndpoint=E" gives the key K and the address E
    // with its path set to "/v2/track".
    ConnectionString result;
    for (const auto& part : parts) {
        const auto pieces = pk::CString::Split(part, "=", pk::StringComparison::Ordinal);
        // Parts that are not one name and one value are skipped, as are unknown names below; of a
        // repeated name the last one counts.
        if (pieces.size() != 2) continue;
        if (pieces[0] == "InstrumentationKey") {
            result.instrumentationKey = pieces[1];
        } else if (pieces[0] == "IngestionEndpoint") {
            pk::CUrl url(pieces[1]);
            url.SetPath(kTrackPath);
            result.ingestionUri = url.ToString();
        }
    }
    // Checked after the loop because the parts may come in any order. When both are missing, the
    // key is the one reported.
    if (result.instrumentationKey.empty())
        throw pk::CArgumentException("instrumentationKeyOrConnectionString",
                                     "Missing 'InstrumentationKey' in connection string", __func__, __FILE__, __LINE__);
    if (result.ingestionUri.empty())
        throw pk::CArgumentException("instrumentationKeyOrConnectionString",
                                     "Missing 'IngestionEndpoint' in connection string", __func__, __FILE__, __LINE__);
    return result;
}

CAppInsightsEvent::ConnectionString CAppInsightsEvent::GetAgentAppInsightsConnectionString() {
    return ConnectionString{kDefaultIngestionUri, kDefaultInstrumentationKey};
}

// The function-local static is built on first use and lives on, so the returned reference stays
// valid.
const std::string& CAppInsightsEvent::DirectReportUri() {
    static const std::string uri = kDirectReportUri;
    return uri;
}

pk::CJsonValue CAppInsightsEventCollection::ToAppInsightsJson(const std::vector<CAppInsightsEvent>& events) {
    pk::CJsonArray array;
    for (const auto& event : events) array.Add(event.ToAppInsightsJson());
    return pk::CJsonValue(array);
}

}  // namespace ak::diagnostics
