#pragma once
// Engine packages in the engines folder: downloading and installing one (assembled in a private folder,
// owned by root, moved into place with the previous installation kept aside until the new one stands),
// removing one, and cancelling the running jobs with the service engines unloaded. One lock serialises
// installations and removals: the mount point and the download folder are shared by every engine.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/download/AgentDownload.h"
#include "Common/AgentKit/manifest/Manifest.h"
#include "Common/AgentKit/policy/Engines.h"
#include "Common/AgentKit/update/LaunchdJobs.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Frameworks/Foundation/Error.h"
#include "Mac/Common/SignatureValidation/EngineUpdatePackageDetails.h"

class InstallationHistory;

namespace ak::policy {
class CPolicy;
}

struct EnginePackagesParts {
    // The configuration's engines folder.
    std::filesystem::path enginesFolder;
    std::shared_ptr<InstallationHistory> history;
    std::shared_ptr<ak::download::IAgentDownload> agentDownload;
    std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs;
    // Tells the engine's own updater what is about to happen (0 before an installation, 1 before a removal).
    std::function<void(const std::string& manifestKey, int32_t mode)> informSingleEngine;
    // Cancels every running job and waits up to the seconds for them to end.
    std::function<void(int32_t seconds)> cancelAllJobs;
    // The low-integrity store (diagnostics) and the telemetry queue.
    pk::CConfigurationStore* diagnostics = nullptr;
    std::optional<ak::diagnostics::CTelemetryDataManager> telemetry;
    // Called after each step of an installation by its name (tests stop there).
    std::function<void(std::string_view step)> afterStep;

    // The platform's diagnostics store and telemetry queue; the rest is the caller's.
    static EnginePackagesParts platform();
};

class EnginePackages {
public:
    // Throws std::invalid_argument when `parts` has no diagnostics store or telemetry queue.
    explicit EnginePackages(EnginePackagesParts parts);

    // Held by whoever installs or removes packages; a whole update run may hold it.
    std::recursive_mutex& lock() { return lock_; }

    const std::filesystem::path& enginesFolder() const { return engines_; }
    std::filesystem::path downloadFolder() const { return engines_ / "Cache" / "Download"; }
    std::filesystem::path mountPoint() const { return engines_ / "MountPoint"; }

    // Downloads the key's manifest item and installs it; failures only as the result, the history record,
    // diagnostics, the event and the log. A key the manifest lacks throws before anything is downloaded.
    bool downloadAndInstallEnginePackage(const ak::policy::CEngine& engine, const std::string& manifestKey,
                                         const ak::manifest::CManifest& manifest);
    // Checks, mounts and installs the downloaded image; the image file is deleted in every case.
    bool installEnginePackage(const EngineUpdatePackageDetails& details);
    // Installs the tree of `source` (the mounted volume) as the key's engine folder, rolling back to the
    // previous installation on failure. The service engines are not touched.
    bool installFromFolder(const std::filesystem::path& source, const std::string& manifestKey,
                           const std::string& engineName);
    // "Removed" (also when there is no such folder) or "Not removed".
    std::string removeEnginePackage(const std::string& manifestKey);
    // Each key of the engines removed on a platform upgrade, once, in ascending order.
    void removePackagesForPlatformUpgrade(const ak::policy::CPolicy& policy);
    void removePackagesForPlatformUpgrade(const ak::policy::CEngineCollection& engines);
    // Cancels every running job, waiting as long as the engines' largest cancellation time-out, and unloads
    // the service engines (those that leave their operations running only for an uninstallation).
    void cancelRunningJobs(const ak::policy::CPolicy& policy, bool forUninstall);
    void cancelRunningJobs(const ak::policy::CEngineCollection& engines, bool forUninstall);
    // Cancels every running job (the time-out truncated to whole seconds), then unloads the keys' service
    // engines in the order given.
    void cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& manifestKeys, double timeoutSeconds);

    // Every entry at and below the path (hidden ones too, links not followed) given to the owner and
    // group, with group and other write and the set-id bits cleared. A symbolic link whose target leaves
    // `within` is an error.
    static ns::ErrorPtr ChangeOwnership(const std::filesystem::path& path, uint32_t owner, uint32_t group,
                                        const std::filesystem::path& within);

    // Makes the folder root's 0755, replacing one of another owner, a link or a file (the download
    // folder before each download into it, the mount point).
    static bool ensureRootFolder(const std::filesystem::path& folder);

private:
    void step(std::string_view name) const;
    // What an interrupted earlier attempt left: its previous installation moved back, its temporary folders.
    void recoverInterrupted(const std::string& manifestKey);
    pk::CConfigurationStore& diagnostics() const;
    ak::diagnostics::CTelemetryDataManager telemetry() const;

    EnginePackagesParts parts_;
    std::filesystem::path engines_;
    std::recursive_mutex lock_;
};
