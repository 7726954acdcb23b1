/*
 * Backs the core's interfaces with the daemon's real facilities: the key-value store, a file
 * monitor, launchctl, the agent environment and the platform's default seams. The uninstall flag
 * is a value in the common store; setting it only writes that value, and a started watcher
 * re-reads the store on a change of the settings file and runs the callback. The factories below
 * it start from a platform default or an environment check and put in what this daemon supplies.
 * Some of them keep references to their arguments, so those must outlive the result.
 */
#include "qvagentd/DefaultServices.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/reboot/RebootControl.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/io/File.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/Utility/FileMonitor.h"
#include "qvagentd/Impls/RebootControlImpl.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/LaunchCtl/AgentLaunchCtl.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/Updater/UpdaterNotifications.h"
#include "qvagentd/dispatcher/Dispatcher.h"

#define DEFAULT_LOG(category, level, ...) writeToLog(category, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace qvagentd {

namespace {

constexpr const char* kUninstallKey = "Uninstall";
constexpr const char* kUninstallRequested = "Requested";

}  // namespace

// ---- the uninstall flag ----

CommonStoreAccess keyValueCommonStore() {
    // Each call names store 0. setValue takes the value before the key, the reverse of the order
    // used by `set`, so the lambda swaps them.
    return CommonStoreAccess{
        [](const std::string& key) { return KeyValueIPCManager::valueForKey(key, 0); },
        [](const std::string& key, const std::string& value) { KeyValueIPCManager::setValue(value, key, 0); },
        [](const std::string& key) { KeyValueIPCManager::remove(key, 0); },
    };
}

SettingsUninstallFlag::SettingsUninstallFlag(ns::URL settingsFile, CommonStoreAccess store,
                                             std::function<void()> onRequested)
    : settingsFile_(std::move(settingsFile)), store_(std::move(store)), onRequested_(std::move(onRequested)) {}

// Stopping here keeps the monitor from outliving its owner. A call already under way still works,
// since it uses its own copies and not this object.
SettingsUninstallFlag::~SettingsUninstallFlag() { uninstallFlagWatcherStop(); }

// A missing key yields an empty optional, which compares unequal to the text, so an absent flag
// counts as not set. So does any other value.
bool SettingsUninstallFlag::isUninstallFlagSet() { return store_.get(kUninstallKey) == kUninstallRequested; }

void SettingsUninstallFlag::uninstallFlagSet() { store_.set(kUninstallKey, kUninstallRequested); }

void SettingsUninstallFlag::uninstallFlagWatcherStart() {
    std::lock_guard lock(mutex_);
    // A second start keeps the running monitor. After a stop watcher_ is empty again, so a later
    // start builds a new one.
    if (watcher_) return;
    // The monitor's calls run on another queue and may come late: they hold what they need, and a stop
    // turns them off.
    auto active = std::make_shared<std::atomic<bool>>(true);
    // Each start gets its own switch. A late call from a monitor stopped earlier still sees its
    // own false, even when a newer watcher is already active.
    watcherActive_ = active;
    // The lambda copies the store access and the callback instead of capturing this, so it may run
    // after the flag object is gone.
    watcher_ = FileMonitor::init(settingsFile_, [active, store = store_, onRequested = onRequested_](unsigned long) {
        // Any change to the settings file leads here, so the store decides whether the change
        // matters. While the value stays "Requested", a later change to another key runs the
        // callback again; onRequested must therefore bear repeated calls.
        if (!active->load() || store.get(kUninstallKey) != kUninstallRequested) return;
        DEFAULT_LOG(BXLogCategoryUninstall, BXLogLevelInfo, "Uninstall triggered by change to flag");
        if (onRequested) onRequested();
    });
    watcher_->monitorStart();
}

// May be called without a start or twice: the second call finds no watcher and returns.
void SettingsUninstallFlag::uninstallFlagWatcherStop() {
    std::shared_ptr<FileMonitor> watcher;
    {
        // The lock covers only the handover of the members. The monitor is stopped after its
        // release, so mutex_ is not held during calls into the monitor.
        std::lock_guard lock(mutex_);
        watcher = std::move(watcher_);
        // Switched off before the monitor is touched, so calls that begin from now on return at
        // their first check. A call already past that check is not recalled.
        if (watcherActive_) watcherActive_->store(false);
        // Drops only this object's share; the monitor's lambda holds the other one and keeps
        // reading false from it.
        watcherActive_.reset();
    }
    if (!watcher) return;
    watcher->setBlock(nullptr);
    watcher->monitorStop();
}

// ---- the updater ----

std::shared_ptr<EnginePackages> makeEnginePackages(std::filesystem::path enginesFolder,
                                                   std::shared_ptr<InstallationHistory> history,
                                                   std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs,
                                                   std::shared_ptr<UpdaterNotifications> notifications,
                                                   std::function<Dispatcher*()> dispatcher,
                                                   std::shared_ptr<ak::download::IAgentDownload> agentDownload,
                                                   pk::CConfigurationStore& diagnostics) {
    // Whatever is not replaced below keeps the platform's value, including informSingleEngine
    // without notifications and cancelAllJobs without a dispatcher.
    EnginePackagesParts parts = EnginePackagesParts::platform();
    parts.enginesFolder = std::move(enginesFolder);
    parts.history = std::move(history);
    parts.agentDownload = std::move(agentDownload);
    // The one argument refused when null: the throw comes here, before any package object exists.
    if (!launchdJobs) throw std::invalid_argument("The engine packages have no launchd jobs");
    parts.launchdJobs = std::move(launchdJobs);
    if (notifications) parts.informSingleEngine = UpdaterParts::informThrough(notifications);
    // The dispatcher is looked up at each cancellation and not once here, so it may be made later
    // or be gone by then; a null result cancels nothing.
    if (dispatcher)
        parts.cancelAllJobs = [dispatcher = std::move(dispatcher)](int32_t seconds) {
            if (Dispatcher* current = dispatcher()) current->cancelAllJobs(seconds);
        };
    // Stored as a bare pointer, so the configuration store must outlive the engine packages.
    parts.diagnostics = &diagnostics;
    return std::make_shared<EnginePackages>(std::move(parts));
}

// ---- managed content ----

void NoDataFolderManagedContent::UpdateAvailableContentFromPolicy() {
    DEFAULT_LOG(BXLogCategoryManagedContent, BXLogLevelError,
                "The agent has no data folder: managed content is not available.");
}

// Answers with a result that carries the requested id instead of throwing, so callers handle it
// like any unknown content.
ak::ManagedContent::CManagedContentResult NoDataFolderManagedContent::DownloadContentFile(const pk::CGuid& contentId) {
    DEFAULT_LOG(BXLogCategoryManagedContent, BXLogLevelError, "The agent has no data folder: unknown content %s.",
                contentId.ToString('D'));
    return ak::ManagedContent::CManagedContentResult::ContentNotFoundResult(contentId);
}

std::unique_ptr<ak::ManagedContent::IAgentManagedContent> makeDefaultManagedContent() {
    // A relative folder would put the cache wherever the daemon happens to run.
    bool hasDataFolder = false;
    // An environment that cannot be read counts as one without a data folder: the exception is
    // logged, hasDataFolder stays false and the daemon goes on with the substitute.
    try {
        hasDataFolder = !ak::CAgentEnvironment::GetDefault()->dataDirectory.empty();
    } catch (const std::exception& e) {
        DEFAULT_LOG(BXLogCategoryManagedContent, BXLogLevelError, "Unable to read the agent's data folder: %s",
                    e.what());
    }
    if (!hasDataFolder) return std::make_unique<NoDataFolderManagedContent>();
    return std::make_unique<ak::ManagedContent::CAgentManagedContent>();
}

// ---- launchd jobs ----

bool AgentLaunchdJobs::bootstrapAgent() { return launchCtl_.bootstrapAgent(); }

void AgentLaunchdJobs::bootoutService(const ns::URL& executable) { launchCtl_.bootoutService(executable); }

void AgentLaunchdJobs::reconcileServices(const ns::URL& folder, bool bootout) {
    launchCtl_.reconcileServices(folder, bootout);
}

// ---- reboot control ----

std::shared_ptr<ak::RebootControl::IRebootLocks> makeDaemonRebootLocks(const AgentConfiguration& configuration,
                                                                       bool notifyUser) {
    // The platform part finds Tidewake.app beside the installation's engines and checks it as an engine.
    auto seams = ak::RebootControl::RebootLocks::Seams::platform();
    // The configuration is captured by reference and used whenever the locks create their platform
    // part, so it must outlive the returned object.
    seams.createImpl = [&configuration](const std::optional<pk::CJsonObject>& json) {
        return ak::RebootControl::RebootLocksImpl::CreateImpl(configuration, json);
    };
    return std::make_shared<ak::RebootControl::RebootLocks>(notifyUser, std::nullopt, std::nullopt, std::move(seams));
}

}  // namespace qvagentd
