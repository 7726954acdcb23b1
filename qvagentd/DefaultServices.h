// The defaults of the core's services that need the daemon (the others live beside their interfaces in
// AgentKit): the uninstall flag in the common store, the launchd jobs through launchctl, and the updater that
// checks in without engines.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Frameworks/Dispatch/Queue.h"
#include "qvagentd/CoreServices.h"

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
std::shared_ptr<ak::RebootControl::IRebootLocks> makeDaemonRebootLocks(bool notifyUser);

// The daemon's and the service engines' jobs through launchctl (AgentLaunchCtl's class methods).
class AgentLaunchdJobs final : public ak::update::ILaunchdJobs {
public:
    bool bootstrapAgent() override;
    void bootoutService(const ns::URL& executable) override;
    void reconcileServices(const ns::URL& folder, bool bootout) override;
};

// The engine packages of the engines folder: kept in `history` (none: not kept), service engines through
// `launchdJobs` (none: launchctl's), engine updaters told through `notifications` (none: not told), jobs
// cancelled on the dispatcher (none: nothing cancelled).
std::shared_ptr<EnginePackages> makeEnginePackages(std::shared_ptr<InstallationHistory> history,
                                                   std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs,
                                                   std::shared_ptr<UpdaterNotifications> notifications,
                                                   std::function<Dispatcher*()> dispatcher,
                                                   std::shared_ptr<ak::download::IAgentDownload> agentDownload = {},
                                                   pk::CConfigurationStore* diagnostics = nullptr);

// Checks in without engine statuses, replies with what changed and, after a policy change, reloads the
// daemon on its serial queue. Binary updates are not available; content updates only through
// `contentUpdate` (the engine updaters' updater, which also answers check-ins through answerCheckIn).
class DefaultUpdater final : public ak::update::IUpdater, public std::enable_shared_from_this<DefaultUpdater> {
public:
    // Without an exchange, the console's (ak::update::ConsoleCheckInExchange). `dispatcher` answers the
    // daemon core's dispatcher, whose jobs the updater cancels (none: nothing is cancelled). Without
    // `packages`, packages are removed through launchctl and no history is kept.
    DefaultUpdater(ak::update::CheckInExchange exchange, std::shared_ptr<ak::update::IUninstall> uninstall,
                   std::shared_ptr<ak::download::IAgentDownload> agentDownload,
                   std::function<void(ns::Dictionary)> postEvent, std::function<void()> reload,
                   std::function<Dispatcher*()> dispatcher = {},
                   std::function<ns::Dictionary(const std::string&)> contentUpdate = {},
                   std::shared_ptr<EnginePackages> packages = {});
    ns::Dictionary checkIn(bool updateAll) override;
    ns::Dictionary checkinAndUpdateAll() override;
    ns::Dictionary updateBinaries() override;
    ns::Dictionary updateContent(const std::string& package) override;
    // Engine packages' (EnginePackages); informing engines posts the framework event only.
    void cancelRunningJobs(const std::shared_ptr<const ak::policy::CPolicy>& policy, bool forUninstall) override;
    void cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& manifestKeys,
                                           double timeoutSeconds) override;
    std::string removeEnginePackage(const std::string& manifestKey) override;
    void informEngines(int32_t kind) override;

    // What a check-in's outcome (or its failure's text) leads to: the event, the uninstallation, the reply
    // and the follow-up.
    ns::Dictionary answerCheckIn(const std::optional<ak::update::CheckInOutcome>& outcome, const std::string& error,
                                 bool updateAll);

    // Where the follow-ups of check-ins run, one at a time.
    const dispatch::QueuePtr& updaterQueue() const { return updaterQueue_; }
    // Drops the reload and waits for the follow-ups already queued: the reload's owner is going away.
    void detach();

private:
    void followUp(bool updateAll, bool policyChanged);

    ak::update::CheckInExchange exchange_;
    std::shared_ptr<ak::update::IUninstall> uninstall_;
    std::shared_ptr<ak::download::IAgentDownload> agentDownload_;
    std::function<void(ns::Dictionary)> postEvent_;
    std::mutex reloadMutex_;
    std::function<void()> reload_;
    std::function<ns::Dictionary(const std::string&)> contentUpdate_;
    std::shared_ptr<EnginePackages> packages_;
    dispatch::QueuePtr updaterQueue_;
};

}  // namespace qvagentd
