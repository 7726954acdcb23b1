// What the daemon's core reaches of the subsystems that are not built yet: one small interface per class,
// given to the `qvagentd` object when it is made. A subsystem that lands supplies its real class through
// the same member; until then `withDefaults` fills every empty member with a default that keeps the daemon
// correct (DefaultServices.cpp holds all of them and their texts).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/manifest/Manifest.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/net/DownloadRequest.h"
#include "Frameworks/Foundation/Value.h"
#include "qvagentd/dispatcher/DaemonServices.h"

class Dispatcher;

namespace ak::policy {
class CPolicy;
}

namespace qvagentd {

// ---- results ----

// The client the result report handler sends MQTT routes' results through; opaque to the core.
class MqttClient {
public:
    virtual ~MqttClient() = default;
};

// The daemon's result report handler: the queues of the policy's result routes.
class ResultReportHandler {
public:
    virtual ~ResultReportHandler() = default;
    // Builds and starts the queues when a policy is in force.
    virtual void Start() = 0;
    virtual void Stop() = 0;
    // Both may throw.
    virtual void ReportResult(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                              const std::vector<uint8_t>& resultData) = 0;
    virtual void ReportError(const pk::CGuid& engineId, const pk::CGuid& documentTypeId, const std::string& instanceId,
                             uint32_t errorNumber, const std::string& errorDescription) = 0;
};

// The outside MQTT service, started, restarted or stopped for the policy.
class MqttService {
public:
    virtual ~MqttService() = default;
    virtual void configureMQTTForPolicy() = 0;
    virtual void handleConnectionChange(const std::string& state) = 0;
};

// ---- downloads and managed content ----

struct ManagedContentErrorDetails {
    int32_t errorKind = 1000;  // 1 content not found, 2 unsupported protocol, 3 download failed, 1000 other
    uint32_t platformErrorCode = 0;
    std::string message;
};

struct ManagedContentResult {
    int32_t state = 2;
    std::string contentFilePath;
    bool managedFile = false;
    std::optional<pk::CUtcDateTime> contentDateTime;
    std::optional<pk::CUtcDateTime> expirationDateTime;
    std::optional<ManagedContentErrorDetails> errorDetails;
};

class ManagedContent {
public:
    virtual ~ManagedContent() = default;
    // Re-reads the managed-content settings of the current policy; may throw.
    virtual void UpdateAvailableContentFromPolicy() = 0;
    // Blocking; may throw a pk::CException.
    virtual ManagedContentResult DownloadContentFile(const pk::CGuid& contentId) = 0;
};

struct DownloadSource {
    std::string name;  // "peer", a distribution server's name, or "vendor"
    int32_t kind = 0;  // 2 peer, 1 or 3 a distribution server, 0 vendor
};

struct PeerDownloadServiceSettings {
    std::string multicastAddressIPv4;
    std::string multicastAddressIPv6;
    std::string cacheDirectory;
    std::string detectVpnKeywords;
    uint16_t multicastPort = 0;
    bool shareWithPeers = false;
    bool downloadFromPeers = false;
    bool verboseLogging = false;
};

// The agent download with its sources, manifest and peer cache, and the peer backend's settings.
class AgentDownload {
public:
    virtual ~AgentDownload() = default;
    virtual std::vector<DownloadSource> GetDownloadSources() = 0;
    virtual std::vector<pk::CDownloadResult> GetFiles(const std::vector<pk::CDownloadRequest>& requests) = 0;
    virtual std::optional<ak::manifest::CManifest> UpdateAndGetManifest() = 0;
    // Throws pk::CArgumentException for a key the manifest lacks.
    virtual pk::CDownloadResult DownloadAgentManagedFile(const std::string& manifestKey,
                                                         const ak::manifest::CManifest& manifest, int32_t strategy,
                                                         const std::string& targetFolder,
                                                         const std::string& targetFileName) = 0;
    // May throw a pk::CException.
    virtual void CleanExpiredCacheFiles() = 0;
    // None while peer download is off.
    virtual std::optional<PeerDownloadServiceSettings> GetPeerDownloadServiceSettings() = 0;
};

// Pushes the peer download settings to the outside download service; logs its own failures.
class PeerDownloadService {
public:
    virtual ~PeerDownloadService() = default;
    virtual void configurePeerDownloadService() = 0;
};

// ---- reboot control ----

// Reboot control's locks and requests. Results: 0 done or granted; for requests 1 deferred by a lock,
// 2 deferred by the user, 3 rejected by policy, 4 not schedulable.
class RebootLocks : public RebootRequester {
public:
    using Completion = std::function<void(int32_t tidewakeExitCode)>;
    using LockCompletion =
        std::function<unsigned int(int32_t lockResult, const pk::CGuid& lockId, const pk::CUtcDateTime& expiration)>;

    // What the dispatch operations call: the request without a completion.
    uint32_t RequestRebootInternal(const std::string& reason, const std::string& rebootCommandLine,
                                   uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime) final {
        return RequestRebootInternal(reason, rebootCommandLine, criticality, estimatedRebootTime, Completion());
    }
    virtual uint32_t RequestRebootInternal(const std::string& reason, const std::string& rebootCommandLine,
                                           uint32_t criticality, pk::CUtcDateTime& estimatedRebootTime,
                                           Completion completion) = 0;
    virtual uint32_t RequestReboot(const std::string& reason, uint32_t criticality,
                                   pk::CUtcDateTime& estimatedRebootTime, Completion completion) = 0;
    virtual uint32_t AcquireRebootPreventLock(uint32_t lifetimeSeconds, pk::CGuid& lockId,
                                              pk::CUtcDateTime& expiration) = 0;
    virtual uint32_t AcquireRebootControlLock(const std::string& reason, uint32_t lifetimeSeconds,
                                              uint32_t waitTimeoutSeconds, uint32_t criticality,
                                              LockCompletion completion) = 0;
    virtual uint32_t ReleaseRebootLock(const pk::CGuid& lockId) = 0;
    virtual uint32_t ExtendRebootLockLifeTime(const pk::CGuid& lockId, uint32_t lifetimeSeconds,
                                              pk::CUtcDateTime& expiration) = 0;
    virtual uint32_t GetRebootLockExpirationTime(const pk::CGuid& lockId, pk::CUtcDateTime& expiration) = 0;
};

// ---- updater and installation ----

// Replies are control replies: {"status": number, "description": text}.
class Updater {
public:
    virtual ~Updater() = default;
    virtual ns::Dictionary checkIn(bool updateAll) = 0;
    virtual ns::Dictionary checkinAndUpdateAll() = 0;
    virtual ns::Dictionary updateBinaries() = 0;
    // "all" or a manifest key prefix of an installed engine.
    virtual ns::Dictionary updateContent(const std::string& package) = 0;
    // Cancels the running jobs of the policy's engines and unloads them.
    virtual void cancelRunningJobs(const std::shared_ptr<const ak::policy::CPolicy>& policy, bool forUninstall) = 0;
    virtual void cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& manifestKeys,
                                                   double timeoutSeconds) = 0;
    // "Removed" or "Not removed".
    virtual std::string removeEnginePackage(const std::string& manifestKey) = 0;
    // 1 before uninstalling, 2 before an agent update or a re-registration.
    virtual void informEngines(int32_t kind) = 0;
};

class Uninstall {
public:
    virtual ~Uninstall() = default;
    // 0 done, 1 refused, 2 already in progress.
    virtual int32_t uninstall() = 0;
    // The reply of the control and updater protocols; none for an unexpected outcome.
    virtual std::optional<ns::Dictionary> xpcUninstall(bool callerIsAdministrator) = 0;
    virtual int32_t removeCertificates() = 0;
};

// The request to uninstall, kept in the common store, and the watcher that acts on it.
class UninstallFlag {
public:
    virtual ~UninstallFlag() = default;
    virtual bool isUninstallFlagSet() = 0;
    virtual void uninstallFlagSet() = 0;
    // Withdraws the request (an uninstallation that cannot run must not leave it for every later start).
    virtual void uninstallFlagClear() = 0;
    virtual void uninstallFlagWatcherStart() = 0;
    virtual void uninstallFlagWatcherStop() = 0;
};

// The launchd jobs of the daemon and of service engines.
class LaunchdJobs {
public:
    virtual ~LaunchdJobs() = default;
    virtual bool bootstrapAgent() = 0;
    // A file URL of an executable.
    virtual void bootoutService(const ns::URL& executable) = 0;
    // A file URL of a folder below the engines folder.
    virtual void reconcileServices(const ns::URL& folder, bool bootout) = 0;
};

// One check-in exchange with the console, as the updater runs it.
struct CheckInOutcome {
    bool uninstall = false;
    uint32_t updatedItems = 0;  // 0x02 the policy changed, 0x80 the credentials were replaced
};
using CheckInExchange = std::function<CheckInOutcome(const std::string& platformVersion, bool reportOnly)>;

struct CoreServices {
    // Made by the core object, which owns what they make.
    std::function<std::unique_ptr<ManagedContent>()> makeManagedContent;
    std::function<std::shared_ptr<RebootLocks>(bool notifyUser)> makeRebootLocks;
    std::function<std::unique_ptr<MqttClient>()> makeMqttClient;
    std::function<std::unique_ptr<ResultReportHandler>(MqttClient* client)> makeResultReportHandler;

    std::shared_ptr<MqttService> mqttService;
    std::shared_ptr<PeerDownloadService> peerDownloadService;
    std::shared_ptr<AgentDownload> agentDownload;
    std::shared_ptr<UninstallFlag> uninstallFlag;
    std::shared_ptr<Uninstall> uninstall;
    std::shared_ptr<LaunchdJobs> launchdJobs;
    // Without one, the default updater runs this exchange.
    CheckInExchange checkInExchange;
    // Without one, the default runs `reload` (the daemon's own frameWorkUpdated) after a policy change.
    std::shared_ptr<Updater> updater;

    // Re-applies the stored or policy log level.
    std::function<void()> initializeLogLevel;
    // Where the updater posts job events (the daemon core: its job manager).
    std::function<void(ns::Dictionary event)> postEvent;
};

// Every empty member filled with its default. `reload` is what the default updater runs after a policy
// change; it must stay callable while the updater lives (see DefaultUpdater's detach). `dispatcher` answers
// the dispatcher whose jobs the default updater cancels.
CoreServices withDefaults(CoreServices services, std::function<void()> reload,
                          std::function<Dispatcher*()> dispatcher = {});

}  // namespace qvagentd
