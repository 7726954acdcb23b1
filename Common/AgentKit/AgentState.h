#pragma once
// The agent-state document: the daemon's description of its own current state, one section per topic,
// collected afresh on every request and written as indented JSON. Records are plain values; the sections a
// collector of a component fills are declared here beside the document.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak::policy {
class CPolicy;
class CAgentRebootSettings;
}  // namespace ak::policy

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

struct RebootLock {
    std::string lockId;                      // the GUID's D form
    std::optional<std::string> reason;       // control locks only
    std::optional<uint32_t> criticality;     // control locks only
    bool lockPending = false;                // a control lock without its expiration yet
    std::optional<bool> controlLockUpdated;  // control locks only
    std::optional<pk::CUtcDateTime> lockWaitEndTime;
    uint32_t lockLifeTimeSeconds = 0;
    std::optional<pk::CUtcDateTime> lockExpirationTime;
};

struct RebootRequest {
    std::string reason;
    uint32_t criticality = 0;
    std::optional<std::string> commandLine;  // absent when empty
    pk::CUtcDateTime estimatedRebootTime = pk::CUtcDateTime::MinValue();
    bool requestUpdated = false;
};

struct RebootControlState {
    uint32_t minimumCriticality = 0xFFFFFFFF;  // all bits without a readable policy
    std::vector<uint32_t> criticalityLevels;
    std::vector<RebootLock> preventLocks;
    std::vector<RebootLock> controlLocks;       // at most one
    std::vector<RebootRequest> pendingReboots;  // at most one
};

struct QueueDetail {
    std::string resultType;  // "Http", "Mqtt", "AzureBlob" or "Unknown"
    std::string destination;
    std::string queueName;
    std::optional<pk::CUtcDateTime> lastSent;  // absent before the first pass
    bool success = false;
    uint64_t sent = 0;
    uint64_t removed = 0;
    uint64_t queued = 0;
};

struct ResultQueues {
    pk::CUtcDateTime startTime = pk::CUtcDateTime::MinValue();  // the lowest value when no queue runs
    std::vector<QueueDetail> values;
};

struct RebootSettings {
    // Durations in whole seconds, toward zero.
    struct RebootOptions {
        std::string action;
        int64_t extendIncrementSeconds = 0;
        bool isShutdown = false;
        bool isExtendAllowed = false;
        bool isCancelAllowed = false;
        bool preReboot = false;
        int64_t initialCountdownSeconds = 0;
        int64_t timeoutSeconds = 0;
        std::string interactionType;
        int64_t shutdownDialogDurationSeconds = 0;
        std::string targetPowerState;
        std::optional<pk::CUtcDateTime> interactiveCutoff;
        std::optional<std::string> customStrings;
        std::optional<std::string> customIcon;
    };
    struct Level {
        uint32_t criticality = 0;
        RebootOptions rebootOptions;
    };
    uint32_t minimumLevel = 0;
    std::vector<Level> levels;
};

struct AgentCommunication {
    struct DistributionServer {
        int32_t id = 0;
        std::string name;
        std::string serverUri;
        std::string credId;
        bool mustAuthenticate = false;
        bool isFlat = false;
    };
    struct IPRange {
        std::string lower;
        std::string upper;
        std::vector<int32_t> serverIds;
    };
    struct ManifestTrustRule {
        std::string signingSubject;
        std::optional<CertificateDetails> signerRoot;  // absent without root certificate text
    };
    std::vector<DistributionServer> distributionServers;
    std::vector<IPRange> ipRanges;
    std::vector<int32_t> fallbackServerIds;
    bool useVendorOnly = false;
    bool useIPRange = false;
    bool useVendorAsBackup = false;
    std::vector<int32_t> serverIds;
    std::vector<std::string> availableCredentialIds;
    std::string proxyCredId;
    std::string peerDownloadControl;
    uint32_t percentLanUtilization = 0;
    uint32_t percentWanUtilization = 0;
    std::optional<std::string> ipv4MulticastAddress;
    std::optional<std::string> ipv6MulticastAddress;
    uint16_t multicastPort = 0;
    std::string manifestUri;
    std::vector<ManifestTrustRule> manifestTrustRules;
};

// The document of one request.
struct AgentState {
    Metadata metadata;
    std::optional<Platform> platform;
    std::optional<Status> status;
    std::optional<Diagnostics> diagnostics;
    std::optional<RebootControlState> rebootControl;
    std::optional<RebootSettings> rebootSettings;
    std::optional<Certification> certification;
    std::optional<ResultQueues> resultQueues;
    std::optional<SchedulerState> scheduler;
    std::optional<AgentCommunication> commSettings;
};

// The platform part through which collectors reach the running daemon; callers make one per request.
class Impl {
public:
    virtual ~Impl() = default;
    // Adds what only the platform knows to the section the topic (as the table spells it) just filled.
    virtual void AddAgentStatePlatformValues(const std::string& topic, AgentState& document) = 0;
    // The live records of the running core's parts, each a snapshot taken under its owner's lock.
    virtual RebootControlState GetRebootControlState() const = 0;
    virtual ResultQueues GetResultQueues() const = 0;
    virtual SchedulerState GetSchedulerState() const = 0;

    // The policy in force as a request looks it up, once for all its collectors: null when none is; throws
    // when it cannot be read.
    using PolicySource = std::function<std::shared_ptr<const policy::CPolicy>()>;
    // GetRebootControlState with the request's policy in place of a lookup of the record's own (each lookup
    // validates the signed container). The default answers GetRebootControlState().
    virtual RebootControlState GetRebootControlStateFrom(const PolicySource& policy) const;
};

// The nine topic names in the table's (case-insensitive) order.
std::vector<std::string> GetAgentStateTopics();

// Collects the named topics ("all", in any letter case, for every one) in the caller's order. A name that is
// no topic throws pk::CArgumentException "Invalid topic: '<name>'"; a topic whose collection throws a
// standard exception is traced and left absent. impl may be null. What the agent keeps in the low-integrity
// store (last check-in, addresses, maintenance window, diagnostics, certificate slots) is read from the
// stores' Low(), the credential ids from their High().
AgentState GetAgentState(const std::vector<std::string>& topics, Impl* impl,
                         const pk::CConfigurationStores& stores = pk::CConfigurationStores());

// The same as UTF-8 JSON text indented by two spaces, members in byte order of their keys: "metadata",
// then each requested topic (null when its collection failed); every topic for "all". Text that is not
// UTF-8 throws.
std::string GetAgentStateAsJson(const std::vector<std::string>& topics, Impl* impl,
                                const pk::CConfigurationStores& stores = pk::CConfigurationStores());

// The "no result queue" record (the lowest start time, no queues) and the reboot record of a reboot
// control without locks or requests: the policy's minimum level and defined levels, all bits and none
// when no policy is in force or it cannot be read (traced "Error reading reboot settings from policy: %s").
ResultQueues NoResultQueues();
RebootControlState RebootControlWithoutLocks();

// Reboot settings as a reboot record reads them: null without a policy in force; throws when the policy
// cannot be read.
using RebootSettingsSource = std::function<std::shared_ptr<const policy::CAgentRebootSettings>()>;
// The settings of the source's policy (held with it).
RebootSettingsSource RebootSettingsOf(Impl::PolicySource source);
// RebootControlWithoutLocks with the settings from `settings` in place of a lookup in the policy store.
RebootControlState RebootControlWithoutLocks(const RebootSettingsSource& settings);

}  // namespace ak::AgentState
