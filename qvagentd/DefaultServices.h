// The daemon's own classes of the core's parts that live in no subsystem of their own (the others live
// beside their interfaces in AgentKit): the uninstall flag in the common store, the launchd jobs through
// launchctl, the managed content without a data folder, the reboot control and the engine packages the
// updater installs. DaemonParts.cpp names them for the daemon.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Frameworks/Dispatch/Queue.h"
#include "qvagentd/CoreServices.h"
#include "qvagentd/LaunchCtl/AgentLaunchCtl.h"

class FileMonitor;

class UpdaterNotifications;

namespace qvagentd {

// The common store as the flag reads it (the secure store service's store 0 in the daemon).
struct CommonStoreAccess {
    std::function<std::optional<std::string>(const std::string& key)> get;
    std::function<void(const std::string& key, const std::string& value)> set;
    std::function<void(const std::string& key)> remove;
};
CommonStoreAccess keyValueCommonStore();

// "Uninstall" = "Requested" in the common store; the watcher follows the settings file the store lives in
// and runs `onRequested` when a change leaves the flag set.
class SettingsUninstallFlag final : public ak::update::IUninstallFlag {
public:
    SettingsUninstallFlag(ns::URL settingsFile, CommonStoreAccess store, std::function<void()> onRequested);
    ~SettingsUninstallFlag() override;

    bool isUninstallFlagSet() override;
    void uninstallFlagSet() override;
    void uninstallFlagWatcherStart() override;
    void uninstallFlagWatcherStop() override;

private:
    ns::URL settingsFile_;
    CommonStoreAccess store_;
    std::function<void()> onRequested_;
    std::mutex mutex_;
    std::shared_ptr<FileMonitor> watcher_;
    std::shared_ptr<std::atomic<bool>> watcherActive_;
};

// The managed content of an agent whose environment names no data folder (nothing installed it): no cache
// is made anywhere else, and every request answers "not found" as it does without a policy.
class NoDataFolderManagedContent final : public ak::ManagedContent::IAgentManagedContent {
public:
    void UpdateAvailableContentFromPolicy() override;
    ak::ManagedContent::CManagedContentResult DownloadContentFile(const pk::CGuid& contentId) override;
};

// The managed content manager on <data>/ManagedContent, or the above without a data folder.
std::unique_ptr<ak::ManagedContent::IAgentManagedContent> makeDefaultManagedContent();

// The core's reboot control: ak::RebootControl::RebootLocks with the daemon's platform part
// (RebootLocksImpl), no configuration and the platform's clock and timer.
std::shared_ptr<ak::RebootControl::IRebootLocks> makeDaemonRebootLocks(const AgentConfiguration& configuration,
                                                                       bool notifyUser);

// The daemon's and the service engines' jobs of one installation through launchctl.
class AgentLaunchdJobs final : public ak::update::ILaunchdJobs {
public:
    explicit AgentLaunchdJobs(AgentLaunchCtl launchCtl) : launchCtl_(std::move(launchCtl)) {}
    bool bootstrapAgent() override;
    void bootoutService(const ns::URL& executable) override;
    void reconcileServices(const ns::URL& folder, bool bootout) override;

private:
    const AgentLaunchCtl launchCtl_;
};

// The engine packages of `enginesFolder`: kept in `history` (none: not kept), service engines through
// `launchdJobs` (required), engine updaters told through `notifications` (none: not told), jobs
// cancelled on the dispatcher (none: nothing cancelled).
std::shared_ptr<EnginePackages> makeEnginePackages(std::filesystem::path enginesFolder,
                                                   std::shared_ptr<InstallationHistory> history,
                                                   std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs,
                                                   std::shared_ptr<UpdaterNotifications> notifications,
                                                   std::function<Dispatcher*()> dispatcher,
                                                   std::shared_ptr<ak::download::IAgentDownload> agentDownload,
                                                   pk::CConfigurationStore& diagnostics);

}  // namespace qvagentd
