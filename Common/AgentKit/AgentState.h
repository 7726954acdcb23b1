#pragma once
// The agent-state document: the daemon's description of its own current state, one section per topic,
// collected afresh on every request and written as indented JSON. Records are plain values; the sections a
// collector of a component fills are declared here beside the document.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::AgentState {

struct TimePeriod {
    pk::CUtcDateTime start = pk::CUtcDateTime::MaxValue();
    pk::CUtcDateTime end = pk::CUtcDateTime::MinValue();
};

struct Metadata {
    pk::CUtcDateTime reportDate = pk::CUtcDateTime::MinValue();
};

struct Status {
    std::string agentId;
    std::string registrationState;
    std::optional<pk::CUtcDateTime> lastCheckinTime;
    std::optional<pk::CGuid> consoleId;
    std::optional<pk::CGuid> policyId;
    std::optional<std::string> policyName;
    std::optional<int32_t> policyVersion;
    std::optional<pk::CGuid> policyVersionGuid;
    std::optional<TimePeriod> maintenanceWindow;
    std::optional<std::string> ipAddress;
    std::optional<std::string> macAddress;
};

struct Platform {
    std::string osType;
    std::string osVersion;
    std::string osName;
    std::string version;
    std::string description;
    std::string sdkVersion;
    std::string afapiVersion;
    std::string architecture;
    std::optional<std::string> manufacturer;
    std::optional<std::string> manufacturerId;
};

struct Diagnostics {
    struct Detail {
        std::string key;
        int32_t code = 0;
        std::string description;
    };
    std::vector<Detail> values;
};

// Every member absent when its accessor failed.
struct CertificateDetails {
    std::optional<std::string> subject;
    std::optional<std::string> subjectName;
    std::optional<std::string> issuer;
    std::optional<std::string> issuerName;
    std::optional<std::string> thumbprint;
    std::optional<pk::CUtcDateTime> notBefore;
    std::optional<pk::CUtcDateTime> notAfter;
    std::optional<std::vector<std::string>> subjectAltNames;
};

struct Certification {
    std::string state = "Unknown";
    std::optional<CertificateDetails> agentCertificate;
    std::optional<CertificateDetails> consoleCertificate;
    std::vector<CertificateDetails> consoleCertificateChain;
};

struct SchedulerState {
    struct TriggerInfo {
        std::string type;
        std::string name;
        bool enabled = false;
        pk::CUtcDateTime startBoundary = pk::CUtcDateTime::MinValue();
        int64_t repetitionIntervalSeconds = 0;
        int64_t delaySeconds = 0;
        int64_t delayIntervalSeconds = 0;
        int64_t currentDelayIntervalSeconds = 0;
        std::optional<pk::CUtcDateTime> lastTrigger;  // absent for "never"
        std::optional<pk::CUtcDateTime> nextTrigger;  // the base time, absent for "never"
    };
    struct TaskInfo {
        pk::CGuid engineId;
        pk::CGuid operationId;
        std::string dataId;
        std::string requestor;
        bool localOnly = false;
    };
    struct ItemInfo {
        std::string name;
        std::string hash;
        std::optional<TriggerInfo> trigger;
        std::vector<TaskInfo> tasks;
    };

    bool running = false;
    bool inMaintenanceWindowPeriod = false;
    TimePeriod maintenanceWindow;
    pk::CUtcDateTime lastCalculationTime = pk::CUtcDateTime::MinValue();
    int64_t lastTimeZoneInfo = 0;
    std::vector<ItemInfo> items;
};

// The document of one request. The sections of the reboot control, scheduler, result queue, reboot
// settings and communication settings topics join with their collectors; until then the JSON root holds
// null for them.
struct AgentState {
    Metadata metadata;
    std::optional<Platform> platform;
    std::optional<Status> status;
    std::optional<Diagnostics> diagnostics;
    std::optional<Certification> certification;
};

// The platform part through which collectors reach the running daemon; callers make one per request.
class Impl {
public:
    virtual ~Impl() = default;
    // Adds what only the platform knows to the section the topic (as the table spells it) just filled.
    virtual void AddAgentStatePlatformValues(const std::string& topic, AgentState& document) = 0;
};

// The nine topic names in the table's (case-insensitive) order.
std::vector<std::string> GetAgentStateTopics();

// Collects the named topics ("all", in any letter case, for every one) in the caller's order. A name that is
// no topic throws pk::CArgumentException "Invalid topic: '<name>'"; a topic whose collection throws a
// standard exception is traced and left absent. impl may be null. What the agent keeps in the low-integrity
// store (last check-in, addresses, maintenance window, diagnostics, certificate slots) is read from `store`.
AgentState GetAgentState(const std::vector<std::string>& topics, Impl* impl,
                         pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

// The same as UTF-8 JSON text indented by two spaces, members in byte order of their keys: "metadata",
// then each requested topic (null when its collection failed); every topic for "all". Text that is not
// UTF-8 throws.
std::string GetAgentStateAsJson(const std::vector<std::string>& topics, Impl* impl,
                                pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());

}  // namespace ak::AgentState
