#pragma once
// ak::policy::CAgentSettings: the agent's own settings, the policy part "agentSettings.xml": logging,
// result uploads and their retries, support servers, downloads, telemetry, MQTT brokers and the managed
// content cache. CRelyingParty, the pair of a service URL and its token service, is the unit of every
// server list of the agent.

#include <cstdint>
#include <vector>

#include "Common/AgentKit/policy/AgentCommunications.h"
#include "Common/AgentKit/policy/MqttSettings.h"
#include "Common/PlatformKit/core/Optional.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/XmlReader.h"

namespace ak::policy {

enum class LoggingLevel : int32_t {
    None = 0,
    Errors = 1,
    Normal = 2,
    Verbose = 3,
};

struct LoggingLevelExt {
    // Exact texts; others throw CArgumentOutOfRangeException (parameter "value").
    static LoggingLevel Parse(const char* text);
    static const char* ToString(LoggingLevel value);
};

enum class TelemetryDestination : int32_t {
    DontSend = 0,
    Direct = 1,
    Console = 2,
};

struct TelemetryDestinationExt {
    static TelemetryDestination Parse(const char* text);
};

class CRelyingParty {
public:
    CRelyingParty(pk::CUrl rpUri, pk::CUrl stsUri) : rpUri(std::move(rpUri)), stsUri(std::move(stsUri)) {}

    pk::CUrl rpUri;   // the service
    pk::CUrl stsUri;  // the token service that issues its bearer tokens
};

class CFileTransferSettings {
public:
    uint32_t maxRetryWait = 1800;  // seconds
    uint32_t minRetryWait = 30;    // seconds
    std::vector<CRelyingParty> relyingParties;

    // Appends the relying parties of the element to the list.
    virtual void Read(pk::CXmlReader& reader);
};

class CAgentSupportSettings {
public:
    std::vector<CRelyingParty> relyingParties;  // tried by check-in in this order

    void Read(pk::CXmlReader& reader);
};

class CManagedContentCacheSettings {
public:
    uint32_t maxCacheSizeMB = 5000;
    uint8_t minimumPercentDiskFree = 10;

    void Read(pk::CXmlReader& reader);
};

class CAgentSettings {
public:
    bool isListening = true;
    uint16_t listeningPort = 0;
    uint32_t maxLogSize = 5000000;
    LoggingLevel loggingLevel = LoggingLevel::Normal;
    CFileTransferSettings fileTransferSettings;
    CAgentSupportSettings agentSupportSettings;
    CAgentCommunications agentCommunications;
    TelemetryDestination telemetryDestination = TelemetryDestination::Direct;
    qvstd::optional<CMqttSettings> mqttSettings;
    CManagedContentCacheSettings managedContentCacheSettings;

    // Reads the first "agentSettings" element from the reader's position on. Failures leave by exception;
    // callers read into a default object and drop it when it throws.
    void Read(pk::CXmlReader& reader);
};

}  // namespace ak::policy
