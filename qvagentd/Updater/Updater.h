#pragma once
// The daemon's updater: the check-in exchange with the engines' statuses and its follow-up on the serial
// updater queue, the binary update run (the agent and the policy's engines brought to the manifest's
// versions, dropped engines removed), content updates through the engines' updaters, and informing the
// engines of a coming change. Its static steps work on engine and agent packages: a package arrives as a
// disk image whose resource fork carries a JSON description (the disk image details); the details are read,
// compared with the manifest item asked for, and the record that travels on to the signature check is filled.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/download/AgentDownload.h"
#include "Common/AgentKit/manifest/Manifest.h"
#include "Common/AgentKit/policy/Engines.h"
#include "Common/AgentKit/update/EnginePluginClient.h"
#include "Common/AgentKit/update/Uninstall.h"
#include "Common/AgentKit/update/Updater.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/SignatureValidation/EngineUpdatePackageDetails.h"

class AgentScriptRunner;
class EnginePackages;
class InstallationHistory;
class UpdaterNotifications;

// The common store's dates (store 0 of the secure store service in the daemon).
struct CommonDateStore {
    std::function<bool(const std::string& key)> exists;
    std::function<std::optional<ns::Date>(const std::string& key)> get;
    std::function<void(const std::string& key, const ns::Date& date)> set;
    std::function<void(const std::string& key)> remove;
};

// What the updater reads of the current policy.
struct UpdaterPolicy {
    std::string name;
    uint32_t ver = 0;
    ak::policy::CEngineCollection engines;
};

struct UpdaterParts {
    std::shared_ptr<UpdaterNotifications> notifications;
    // The installed engines' (manifest key, version), in the installation history's order (`installedIn`).
    std::function<std::vector<std::pair<std::string, std::string>>()> installedEngines;
    ak::update::CheckInExchange exchange;
    std::shared_ptr<ak::download::IAgentDownload> agentDownload;
    ak::EnginePluginClientFactory pluginClients;
    std::function<bool()> hasPolicy;
    std::function<std::optional<UpdaterPolicy>()> policy;
    // Where the framework events go (the job manager).
    std::function<void(ns::Dictionary event)> postEvent;
    // What a check-in that asks for it starts.
    std::shared_ptr<ak::update::IUninstall> uninstall;
    // Re-applies the policy in the daemon after a policy change; dropped by detach().
    std::function<void()> reload;
    // Where a self-update waits for its script; the daemon's end abandons that wait first.
    std::shared_ptr<AgentScriptRunner> agentScriptRunner;

    // ---- the binary update run ----
    // Installation, removal, jobs, and the lock that keeps one run at a time. Without packages, history,
    // the manifest's source or the install step binary updates are not available.
    std::shared_ptr<EnginePackages> packages;
    std::shared_ptr<InstallationHistory> history;
    // Downloads and installs one engine package (the packages' own: `installThrough`).
    std::function<bool(const ak::policy::CEngine& engine, const std::string& manifestKey,
                       const ak::manifest::CManifest& manifest)>
        installPackage;
    // The signed manifest (the agent download's: `manifestOf`).
    std::function<std::optional<ak::manifest::CManifest>()> downloadManifest;
    // Holds a reboot prevent lock while the result lives; throws CRebootPreventLock::LockException when
    // refused. Empty: the run goes on without one.
    std::function<std::shared_ptr<void>()> preventReboot;
    // The agent's own update (AgentSelfUpdate::updateAgent); empty: the agent is left as it is.
    std::function<bool(const ak::manifest::CManifest& manifest, ns::Dictionary& changeDetails)> updateAgent;
    // Tells one engine's updater (prepareBinary with the mode: `informThrough`); empty: none is told.
    std::function<void(const std::string& manifestKey, int32_t mode)> informSingleEngine;
    // Starts an on-demand schedule; empty: none is started.
    std::function<ns::ErrorPtr(const std::string& name)> enableSchedule;
    // The low-integrity store (diagnostics, the maintenance window) and the telemetry queue.
    pk::CConfigurationStore* diagnostics = nullptr;
    std::optional<ak::diagnostics::CTelemetryDataManager> telemetry;
    CommonDateStore commonStore;
    std::function<ns::Date()> now;
    // The configuration's platform manifest key and version (what a check-in reports).
    std::string platformManifestKey;
    std::string platformVersion;
    // How long a package's PostInstall.sh may run before it is ended.
    std::chrono::seconds postInstallLimit{std::chrono::hours(1)};
    std::function<void(const std::map<std::string, ak::policy::CSignerInfo>&)> registerSignerInfos;
    std::function<void(const std::vector<std::string>&)> unregisterSignerInfos;

    // The platform's member for each of the policy, the common store's dates (KeyValueIPCManager's store
    // 0), the clock (the system's), the signers (ak::policy::EngineSignerInfo's temporary entries), the
    // diagnostics store and the telemetry queue; the daemon's build and tests start from it and give the
    // rest.
    static UpdaterParts platform();
    // The members the daemon derives from its other parts.
    static std::function<std::vector<std::pair<std::string, std::string>>()> installedIn(
        std::shared_ptr<InstallationHistory> history);
    static std::function<bool(const ak::policy::CEngine&, const std::string&, const ak::manifest::CManifest&)>
    installThrough(std::weak_ptr<EnginePackages> packages);
    static std::function<std::optional<ak::manifest::CManifest>()> manifestOf(
        std::shared_ptr<ak::download::IAgentDownload> download);
    static std::function<void(const std::string& manifestKey, int32_t mode)> informThrough(
        std::weak_ptr<UpdaterNotifications> notifications);
};

class Updater final : public ak::update::IUpdater {
public:
    // Throws std::invalid_argument naming a required member `parts` lacks.
    explicit Updater(UpdaterParts parts);
    // Waits for the follow-ups already queued.
    ~Updater() override;

    // The outcome or the error text, to the handler exactly once, before returning.
    using CheckInHandler =
        std::function<void(const ak::update::CheckInOutcome* outcome, const std::optional<std::string>& error)>;
    void doCheckIn(bool reportOnly, const CheckInHandler& handler);
    // The statuses of the installed engines that answered.
    std::vector<ak::checkin::CEngineStatus> engineStatuses();

    // The exchange, the event, the reply; the follow-up queued on updaterQueue().
    ns::Dictionary checkIn(bool updateAll) override;
    ns::Dictionary checkinAndUpdateAll() override;
    // Some engine of the policy is not installed or has a failed installation on record.
    bool isBinaryUpdateRequired();
    // Each installed engine that the current policy names, with its first engine's signer information.
    std::map<std::string, ak::policy::CSignerInfo> signingInfoForInstalledEngines();

    // The run, reported with a report-only check-in, and the maintenance schedules when updates wait.
    ns::Dictionary updateBinaries() override;
    // The run alone.
    ns::Dictionary doUpdateBinaries();
    bool missingEnginesOnly();
    bool inMaintenanceWindow();
    void runPostInstallScript(const std::string& manifestKey);
    void notifyUpdaterPostInstall(const std::string& manifestKey);
    static bool binariesHaveBeenUpdated(const ns::Dictionary& changeDetails);

    ns::Dictionary updateContent(const std::string& package) override;
    void cancelRunningJobs(const std::shared_ptr<const ak::policy::CPolicy>& policy, bool forUninstall) override;
    void cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& manifestKeys,
                                           double timeoutSeconds) override;
    std::string removeEnginePackage(const std::string& manifestKey) override;
    void informEngines(int32_t kind) override;
    // The daemon's stop has begun (launchd's SIGTERM): no binary or content update, check-in follow-up or
    // engine updater starts from now on, a self-update's wait is abandoned (its script has taken over) and
    // an updater's start still waiting for its registration gives up. Work in flight ends at its next step.
    void stop();
    bool stopping() const { return stopping_.load(); }
    // Stops, drops the reload and waits for the follow-ups already queued: the daemon is going away.
    void detach();
    // The runner a self-update of the agent waits in (see AgentSelfUpdate).
    const std::shared_ptr<AgentScriptRunner>& agentScriptRunner() const { return parts_.agentScriptRunner; }
    // Where the follow-ups of check-ins run, one at a time.
    const dispatch::QueuePtr& updaterQueue() const { return updaterQueue_; }
    static constexpr const char* kQueueLabel = "com.brellix.qvagent.updater";
    // What an update asked for once the daemon's stop has begun answers.
    static constexpr const char* kStoppingText = "The agent is stopping.";

    // How long a full update may wait for the maintenance window.
    static constexpr double kLongestPostponementSeconds = 259200.0;
    static constexpr uint32_t kRebootPreventLockSeconds = 600;
    static constexpr uint32_t kPostInstallMode = 100;

    // Readers never take more of the details' JSON than this.
    static constexpr size_t kMaxDetailsLength = 64 * 1024;

    // The details of the image at the file URL: resource fork "CTRO", first element's "Data", parsed as a
    // JSON object. None for a file that is no image, or whose property list or details are missing, of
    // another kind or too large. Only the trailer and the property list are read.
    static std::optional<ns::Dictionary> extractDiskImageDetails(const ns::URL& fileURL);

    // {"TrustAnySigner": "YES"}, or {"TrustAnySigner": "NO", "TrustedSigners": [names in order]}.
    static ns::Dictionary extractSignerInfo(const ak::policy::CSignerInfo& signerInfo);

    // The engine's execution prefix without a ".exe" extension of any letter case.
    static std::string helperFormEngineName(const ak::policy::CEngine& engine);

    // Both texts present, not empty and equal character for character; each failure logged.
    static bool validatePackageCompareHelper(const ns::Value& manifestValue, const ns::Value& diskImageValue,
                                             std::string_view paramName);

    // The details' "ManifestKey" and "Version" against the record's; both compared, each failure logged.
    static bool validatePackage(const std::optional<ns::Dictionary>& diskImageDetails,
                                const EngineUpdatePackageDetails& details);

    // What checkVersionForUpdate answers.
    enum VersionCheck : int {
        kVersionCurrent = 0,  // the installed version is the same or newer: nothing to do
        kVersionUpdate = 1,   // an older version is installed
        kVersionInstall = 2,  // nothing is installed under the key
        kVersionRetryLimit = 3,
    };
    // Failed attempts of a key and version after which it waits, counted from the latest of them.
    static constexpr uint64_t kMaximumRetryAttempts = 5;
    static constexpr double kRetryBackoffSeconds = 259200.0;

    // Whether the offered version of the key is skipped, updated or installed. `isFramework`: the agent's
    // own package, whose older offer is no manifest out of sync. The retry limit is logged and sent as a
    // package install failure event; an engine's older offer sets DIA_MANIFEST_OUT_OF_SYNC.
    static VersionCheck checkVersionForUpdate(
        const std::string& version, const std::string& manifestKey, bool isFramework,
        const InstallationHistory& history,
        pk::CConfigurationStore& diagnostics = pk::CConfigurationStore::GetLowIntegrityStore(),
        const ak::diagnostics::CTelemetryDataManager& telemetry = ak::diagnostics::CTelemetryDataManager());
    // The same with the installed version already read; the status and skip lines at `level`.
    static VersionCheck checkVersionForUpdate(const std::string& version, const std::string& manifestKey,
                                              bool isFramework, const std::string& installed,
                                              const InstallationHistory& history, pk::CConfigurationStore& diagnostics,
                                              const ak::diagnostics::CTelemetryDataManager& telemetry,
                                              BXLogLevel level);
    // Whether the installed agent package (of the configuration's platform manifest key) is newer than the
    // manifest's version.
    static bool isOutdatedManifest(const std::string& manifestVersion, const std::string& platformManifestKey,
                                   const InstallationHistory& history);
    // UTC, "2024-05-01T12:00:00Z".
    static std::string iso8601(const ns::Date& date);

private:
    void followUp(const std::map<std::string, ak::policy::CSignerInfo>& signers, bool policyChanged,
                  bool binaryUpdateRequired, bool updateAll);
    void postEvent(uint64_t what);
    pk::CConfigurationStore& diagnostics() const;
    ak::diagnostics::CTelemetryDataManager telemetry() const;
    std::string platformManifestKey() const;

    UpdaterParts parts_;
    dispatch::QueuePtr updaterQueue_;
    std::mutex reloadMutex_;
    std::atomic<bool> stopping_{false};
    // The engines the last run skipped, key -> (offered, installed version): a run that finds the same skip
    // again logs its examination at debug level, since the line would repeat what the last run said. Kept
    // under the packages' run lock.
    std::map<std::string, std::pair<std::string, std::string>> loggedSkips_;
};
