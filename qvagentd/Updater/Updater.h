#pragma once
// The daemon's updater: the check-in exchange with the engines' statuses, content updates through the
// engines' updaters, and informing the engines of a coming change; the other operations are the default
// updater's, given as `rest`. Its static steps work on engine and agent packages: a package arrives as a
// disk image whose resource fork carries a JSON description (the disk image details); the details are read,
// compared with the manifest item asked for, and the record that travels on to the signature check is filled.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/download/AgentDownload.h"
#include "Common/AgentKit/policy/Engines.h"
#include "Common/AgentKit/update/EnginePluginClient.h"
#include "Common/AgentKit/update/Updater.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/SignatureValidation/EngineUpdatePackageDetails.h"

class AgentScriptRunner;
class InstallationHistory;
class UpdaterNotifications;

struct UpdaterParts {
    std::shared_ptr<UpdaterNotifications> notifications;
    // The installed engines' (manifest key, version), in the installation history's order.
    std::function<std::vector<std::pair<std::string, std::string>>()> installedEngines;
    ak::update::CheckInExchange exchange;
    std::shared_ptr<ak::download::IAgentDownload> agentDownload;
    ak::EnginePluginClientFactory pluginClients;
    // Empty: the policy store's.
    std::function<bool()> hasPolicy;
    // Binary updates, jobs and packages.
    std::shared_ptr<ak::update::IUpdater> rest;
    // What a check-in's outcome, or the text of its failure, is answered with (the event, the follow-up).
    std::function<ns::Dictionary(const std::optional<ak::update::CheckInOutcome>& outcome, const std::string& error,
                                 bool updateAll)>
        answerCheckIn;
    // Ends what `rest` still runs for the daemon.
    std::function<void()> detach;
    // Where a self-update waits for its script; the daemon's end abandons that wait first.
    std::shared_ptr<AgentScriptRunner> agentScriptRunner;
};

class Updater final : public ak::update::IUpdater {
public:
    explicit Updater(UpdaterParts parts);

    // The outcome or the error text, to the handler exactly once, before returning.
    using CheckInHandler =
        std::function<void(const ak::update::CheckInOutcome* outcome, const std::optional<std::string>& error)>;
    void doCheckIn(bool reportOnly, const CheckInHandler& handler);
    // The statuses of the installed engines that answered.
    std::vector<ak::checkin::CEngineStatus> engineStatuses();

    ns::Dictionary checkIn(bool updateAll) override;
    ns::Dictionary checkinAndUpdateAll() override;
    ns::Dictionary updateBinaries() override;
    ns::Dictionary updateContent(const std::string& package) override;
    void cancelRunningJobs(const std::shared_ptr<const ak::policy::CPolicy>& policy, bool forUninstall) override;
    void cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& manifestKeys,
                                           double timeoutSeconds) override;
    std::string removeEnginePackage(const std::string& manifestKey) override;
    void informEngines(int32_t kind) override;
    void detach();
    // The runner a self-update of the agent waits in (see AgentSelfUpdate).
    const std::shared_ptr<AgentScriptRunner>& agentScriptRunner() const { return parts_.agentScriptRunner; }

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
    // Whether the installed agent package (the configuration's platform manifest key) is newer than the
    // manifest's version.
    static bool isOutdatedManifest(const std::string& manifestVersion, const InstallationHistory& history);
    // UTC, "2024-05-01T12:00:00Z".
    static std::string iso8601(const ns::Date& date);

private:
    UpdaterParts parts_;
};
