#include "qvagentd/DefaultServices.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/reboot/RebootControl.h"
#include "Common/AgentKit/reboot/RebootPreventLock.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/io/File.h"
#include "Frameworks/Dispatch/RunLoop.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/FileMonitor.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/Impls/EnginePluginClient.h"
#include "qvagentd/Impls/RebootControlImpl.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/LaunchCtl/AgentLaunchCtl.h"
#include "qvagentd/Mqtt/MQTTService.h"
#include "qvagentd/Mqtt/MqttClient.h"
#include "qvagentd/Uninstall/Uninstall.h"
#include "qvagentd/Updater/AgentSelfUpdate.h"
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
    return CommonStoreAccess{
        [](const std::string& key) { return KeyValueIPCManager::valueForKey(key, 0); },
        [](const std::string& key, const std::string& value) { KeyValueIPCManager::setValue(value, key, 0); },
        [](const std::string& key) { KeyValueIPCManager::remove(key, 0); },
    };
}

SettingsUninstallFlag::SettingsUninstallFlag(ns::URL settingsFile, CommonStoreAccess store,
                                             std::function<void()> onRequested)
    : settingsFile_(std::move(settingsFile)), store_(std::move(store)), onRequested_(std::move(onRequested)) {}

SettingsUninstallFlag::~SettingsUninstallFlag() { uninstallFlagWatcherStop(); }

bool SettingsUninstallFlag::isUninstallFlagSet() { return store_.get(kUninstallKey) == kUninstallRequested; }

void SettingsUninstallFlag::uninstallFlagSet() { store_.set(kUninstallKey, kUninstallRequested); }

void SettingsUninstallFlag::uninstallFlagWatcherStart() {
    std::lock_guard lock(mutex_);
    if (watcher_) return;
    // The monitor's calls run on another queue and may come late: they hold what they need, and a stop
    // turns them off.
    auto active = std::make_shared<std::atomic<bool>>(true);
    watcherActive_ = active;
    watcher_ = FileMonitor::init(settingsFile_, [active, store = store_, onRequested = onRequested_](unsigned long) {
        if (!active->load() || store.get(kUninstallKey) != kUninstallRequested) return;
        DEFAULT_LOG(BXLogCategoryUninstall, BXLogLevelInfo, "Uninstall triggered by change to flag");
        if (onRequested) onRequested();
    });
    watcher_->monitorStart();
}

void SettingsUninstallFlag::uninstallFlagWatcherStop() {
    std::shared_ptr<FileMonitor> watcher;
    {
        std::lock_guard lock(mutex_);
        watcher = std::move(watcher_);
        if (watcherActive_) watcherActive_->store(false);
        watcherActive_.reset();
    }
    if (!watcher) return;
    watcher->setBlock(nullptr);
    watcher->monitorStop();
}

// ---- the updater ----

std::shared_ptr<EnginePackages> makeEnginePackages(std::shared_ptr<InstallationHistory> history,
                                                   std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs,
                                                   std::shared_ptr<UpdaterNotifications> notifications,
                                                   std::function<Dispatcher*()> dispatcher,
                                                   std::shared_ptr<ak::download::IAgentDownload> agentDownload,
                                                   pk::CConfigurationStore* diagnostics) {
    EnginePackagesParts parts;
    parts.history = std::move(history);
    parts.agentDownload = std::move(agentDownload);
    parts.launchdJobs = launchdJobs ? std::move(launchdJobs) : std::make_shared<AgentLaunchdJobs>();
    if (notifications)
        parts.informSingleEngine = [weak = std::weak_ptr<UpdaterNotifications>(notifications)](
                                       const std::string& manifestKey, int32_t mode) {
            if (auto notifications = weak.lock()) notifications->informSingleEngine(manifestKey, mode);
        };
    if (dispatcher)
        parts.cancelAllJobs = [dispatcher = std::move(dispatcher)](int32_t seconds) {
            if (Dispatcher* current = dispatcher()) current->cancelAllJobs(seconds);
        };
    parts.diagnostics = diagnostics;
    return std::make_shared<EnginePackages>(std::move(parts));
}

// ---- managed content ----

void NoDataFolderManagedContent::UpdateAvailableContentFromPolicy() {
    DEFAULT_LOG(BXLogCategoryManagedContent, BXLogLevelError,
                "The agent has no data folder: managed content is not available.");
}

ak::ManagedContent::CManagedContentResult NoDataFolderManagedContent::DownloadContentFile(const pk::CGuid& contentId) {
    DEFAULT_LOG(BXLogCategoryManagedContent, BXLogLevelError, "The agent has no data folder: unknown content %s.",
                contentId.ToString('D'));
    return ak::ManagedContent::CManagedContentResult::ContentNotFoundResult(contentId);
}

std::unique_ptr<ak::ManagedContent::IAgentManagedContent> makeDefaultManagedContent() {
    // A relative folder would put the cache wherever the daemon happens to run.
    bool hasDataFolder = false;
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

bool AgentLaunchdJobs::bootstrapAgent() { return AgentLaunchCtl::bootstrapAgent(); }

void AgentLaunchdJobs::bootoutService(const ns::URL& executable) { AgentLaunchCtl::bootoutService(executable); }

void AgentLaunchdJobs::reconcileServices(const ns::URL& folder, bool bootout) {
    AgentLaunchCtl::reconcileServices(folder, bootout);
}

// ---- reboot control ----

std::shared_ptr<ak::RebootControl::IRebootLocks> makeDaemonRebootLocks(bool notifyUser) {
    // The platform part finds Tidewake.app beside the engines and checks it as an engine.
    ak::RebootControl::RebootLocks::Seams seams;
    seams.createImpl = ak::RebootControl::RebootLocksImpl::CreateImpl;
    return std::make_shared<ak::RebootControl::RebootLocks>(notifyUser, std::nullopt, std::nullopt, std::move(seams));
}

// ---- wiring ----

CoreServices withDefaults(CoreServices services, std::function<void()> reload, std::function<Dispatcher*()> dispatcher,
                          InstalledEngines installedEngines, std::shared_ptr<InstallationHistory> history,
                          std::shared_ptr<std::atomic<bool>> keepRunning, UpdaterHooks hooks) {
    // A daemon that quietly downloaded nothing would look healthy: the caller gives the real services or a
    // test's doubles.
    if (!services.agentDownload) throw std::invalid_argument("The daemon's services have no agent download");
    if (!services.peerDownloadService)
        throw std::invalid_argument("The daemon's services have no peer download service");
    if (!services.makeManagedContent) services.makeManagedContent = makeDefaultManagedContent;
    if (!services.makeRebootLocks) services.makeRebootLocks = makeDaemonRebootLocks;
    // The daemon's MQTT service manager, and its publisher for the Mqtt routes.
    std::shared_ptr<MQTTService> mqttManager;
    if (!services.mqttService) {
        MQTTServiceParts parts;
        parts.postEvent = services.postEvent;
        parts.diagnostics = &services.stores.Low();
        if (services.findEndpoint) parts.endpoint = [find = services.findEndpoint] { return find("EngineSDKV1_0"); };
        mqttManager = MQTTService::create(std::move(parts));
        services.mqttService = mqttManager;
    }
    if (!services.makeMqttClient)
        services.makeMqttClient = [mqttManager]() -> std::unique_ptr<pk::mqtt::IMqttClient> {
            // A service management of the caller's own publishes nothing: Mqtt routes keep their files.
            if (!mqttManager) return nullptr;
            return std::make_unique<MqttClient>(mqttManager);
        };
    if (!services.senderFacts)
        services.senderFacts = std::make_shared<ak::results::CSenderFacts>(ak::results::CSenderFacts::Sources::Agent());
    if (!services.makeResultReportHandler)
        services.makeResultReportHandler =
            [facts = services.senderFacts](
                pk::mqtt::IMqttClient* client) -> std::unique_ptr<ak::results::IResultReportHandler> {
            return ak::results::MakeAgentResultReportHandler(client, facts);
        };
    if (!services.updaterNotifications) {
        UpdaterNotificationsParts parts;
        if (installedEngines)
            parts.installedEngines = [installedEngines] {
                std::vector<std::string> keys;
                for (const auto& [key, version] : installedEngines()) keys.push_back(key);
                return keys;
            };
        parts.postEvent = services.postEvent;
        services.updaterNotifications = std::make_shared<UpdaterNotifications>(std::move(parts));
    }
    if (!services.launchdJobs) services.launchdJobs = std::make_shared<AgentLaunchdJobs>();
    if (!services.initializeLogLevel) services.initializeLogLevel = [] { LogManager::shared().initializeLevel(); };

    // The flag's watcher runs the uninstallation, which may withdraw the flag: each knows the other only
    // through this slot.
    auto uninstallSlot = std::make_shared<std::weak_ptr<ak::update::IUninstall>>();
    if (!services.uninstallFlag) {
        const auto& settings = AgentConfiguration::shared().settingsFilePath();
        services.uninstallFlag = std::make_shared<SettingsUninstallFlag>(
            settings.value_or(ns::URL::fileURLWithPath("")), keyValueCommonStore(), [uninstallSlot] {
                if (auto uninstall = uninstallSlot->lock()) uninstall->uninstall();
            });
    }
    // The uninstallation tells the engines and cancels jobs through the updater, made below with it.
    auto updaterSlot = std::make_shared<std::weak_ptr<ak::update::IUpdater>>();
    if (!services.uninstall) {
        UninstallParts parts;
        parts.informEngines = [updaterSlot](int32_t mode) {
            if (auto updater = updaterSlot->lock()) updater->informEngines(mode);
        };
        parts.cancelRunningJobs = [updaterSlot](const std::shared_ptr<const ak::policy::CPolicy>& policy,
                                                bool forUninstall) {
            if (auto updater = updaterSlot->lock()) updater->cancelRunningJobs(policy, forUninstall);
        };
        parts.mainQueueServed = [keepRunning] { return keepRunning && keepRunning->load(); };
        parts.stopDaemon = [keepRunning] {
            if (keepRunning) keepRunning->store(false);
            dispatch::RunLoop::main().stop();
        };
        services.uninstall = std::make_shared<Uninstall>(std::move(parts));
    }
    *uninstallSlot = services.uninstall;

    if (!services.checkInExchange)
        services.checkInExchange = [stores = services.stores](const std::string& platformVersion,
                                                              const std::vector<ak::checkin::CEngineStatus>& engines,
                                                              bool reportOnly) {
            return ak::update::ConsoleCheckInExchange(platformVersion, engines, reportOnly, stores);
        };
    // A check-in may install a new console certificate: documents made meanwhile read it, and so does the next.
    services.checkInExchange = [exchange = services.checkInExchange, facts = services.senderFacts](
                                   const std::string& platformVersion,
                                   const std::vector<ak::checkin::CEngineStatus>& engines, bool reportOnly) {
        const auto changing = facts->Changing();
        return exchange(platformVersion, engines, reportOnly);
    };
    if (!services.enginePackages)
        services.enginePackages =
            makeEnginePackages(history, services.launchdJobs,
                               std::dynamic_pointer_cast<UpdaterNotifications>(services.updaterNotifications),
                               dispatcher, services.agentDownload, &services.stores.Low());
    if (!services.updater) {
        auto notifications = std::dynamic_pointer_cast<UpdaterNotifications>(services.updaterNotifications);
        UpdaterParts parts;
        parts.notifications = notifications;
        parts.installedEngines = installedEngines;
        parts.exchange = services.checkInExchange;
        parts.agentDownload = services.agentDownload;
        // Without the engine updaters' own notifications no engine has a status or an updater to call.
        if (notifications) parts.pluginClients = EnginePluginClient::factory(notifications);
        parts.postEvent = services.postEvent;
        parts.uninstall = services.uninstall;
        parts.reload = reload;
        parts.agentScriptRunner = std::make_shared<BashScriptRunner>();
        parts.packages = services.enginePackages;
        parts.history = history;
        parts.diagnostics = &services.stores.Low();
        parts.enableSchedule = hooks.enableSchedule;
        if (hooks.rebootLocks)
            parts.preventReboot = [locks = hooks.rebootLocks]() -> std::shared_ptr<void> {
                auto current = locks();
                if (!current) throw std::runtime_error("the daemon has no reboot control");
                return std::make_shared<ak::reboot::CRebootPreventLock>(std::move(current),
                                                                        Updater::kRebootPreventLockSeconds);
            };
        if (history) {
            AgentSelfUpdateParts agent;
            agent.installation = AgentUpdateInstallation::forAgent();
            agent.history = history;
            agent.download = services.agentDownload;
            agent.stopScheduler = hooks.stopScheduler;
            agent.setTaskDispatchAllowed = hooks.setTaskDispatchAllowed;
            agent.restartScheduler = reload;
            agent.informEngines = [updaterSlot](int32_t mode) {
                if (auto updater = updaterSlot->lock()) updater->informEngines(mode);
            };
            agent.removePackagesForPlatformUpgrade = [packages =
                                                          std::weak_ptr<EnginePackages>(services.enginePackages)](
                                                         const std::shared_ptr<const ak::policy::CPolicy>& policy) {
                if (auto current = packages.lock(); current && policy)
                    current->removePackagesForPlatformUpgrade(*policy);
            };
            agent.cancelRunningJobs = [packages = std::weak_ptr<EnginePackages>(services.enginePackages)](
                                          const std::shared_ptr<const ak::policy::CPolicy>& policy, bool forUninstall) {
                if (auto current = packages.lock(); current && policy)
                    current->cancelRunningJobs(*policy, forUninstall);
            };
            agent.loadServiceEngines = [jobs = services.launchdJobs](const std::string& folder) {
                jobs->reconcileServices(ns::URL::fileURLWithPath(folder), false);
            };
            agent.runner = parts.agentScriptRunner;
            auto selfUpdate = std::make_shared<AgentSelfUpdate>(std::move(agent));
            parts.updateAgent = [selfUpdate](const ak::manifest::CManifest& manifest, ns::Dictionary& changeDetails) {
                return selfUpdate->updateAgent(manifest, changeDetails);
            };
        }
        services.updater = std::make_shared<Updater>(std::move(parts));
    }
    *updaterSlot = services.updater;
    return services;
}

}  // namespace qvagentd
