#include "qvagentd/DefaultServices.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/reboot/RebootControl.h"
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
#include "qvagentd/ResultQueueHandler.h"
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
constexpr uint32_t kPolicyChanged = 0x02;

ns::Dictionary Reply(int64_t status, const std::string& description) {
    return ns::Dictionary{{"status", ns::Value(status)}, {"description", ns::Value(description)}};
}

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

DefaultUpdater::DefaultUpdater(ak::update::CheckInExchange exchange, std::shared_ptr<ak::update::IUninstall> uninstall,
                               std::shared_ptr<ak::download::IAgentDownload> agentDownload,
                               std::function<void(ns::Dictionary)> postEvent, std::function<void()> reload,
                               std::function<Dispatcher*()> dispatcher,
                               std::function<ns::Dictionary(const std::string&)> contentUpdate,
                               std::shared_ptr<EnginePackages> packages)
    : exchange_(exchange ? std::move(exchange)
                         : ak::update::CheckInExchange([](const std::string& platformVersion,
                                                          const std::vector<ak::checkin::CEngineStatus>& engines,
                                                          bool reportOnly) {
                               return ak::update::ConsoleCheckInExchange(platformVersion, engines, reportOnly);
                           })),
      uninstall_(std::move(uninstall)),
      agentDownload_(std::move(agentDownload)),
      postEvent_(std::move(postEvent)),
      reload_(std::move(reload)),
      contentUpdate_(std::move(contentUpdate)),
      packages_(packages ? std::move(packages) : makeEnginePackages({}, nullptr, nullptr, std::move(dispatcher))),
      updaterQueue_(dispatch::Queue::createSerial("com.brellix.qvagent.updater")) {}

ns::Dictionary DefaultUpdater::checkIn(bool updateAll) {
    writeTraceToLog(BXLogCategoryUpdate, BXTraceFunctionMarkerEnter, __FILE__, __LINE__, __func__, "regular");
    // A cache that cannot be cleaned does not keep the agent from checking in.
    if (agentDownload_)
        __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryUpdate,
                                                            "Error cleaning cache files on checkin",
                                                            [&] { agentDownload_->CleanExpiredCacheFiles(); });

    std::optional<ak::update::CheckInOutcome> outcome;
    std::string error;
    try {
        const std::string version = AgentConfiguration::shared().platformVersion().value_or("");
        outcome = exchange_(version, {}, false);
    } catch (const pk::CException& e) {
        DEFAULT_LOG(BXLogCategoryUpdate, BXLogLevelError, "Check in: got an exception: %s", e.what());
        error = "Check in failed with error '" + e.GetErrorMessage() + "'. Has the agent been registered?\n";
    } catch (const std::exception& e) {
        DEFAULT_LOG(BXLogCategoryUpdate, BXLogLevelError, "Check in: got an exception: %s", e.what());
        error = std::string("Check in failed with error '") + e.what() + "'. Has the agent been registered?\n";
    }
    writeTraceToLog(BXLogCategoryUpdate, BXTraceFunctionMarkerLeave, __FILE__, __LINE__, __func__, nullptr);
    return answerCheckIn(outcome, error, updateAll);
}

ns::Dictionary DefaultUpdater::answerCheckIn(const std::optional<ak::update::CheckInOutcome>& outcome,
                                             const std::string& error, bool updateAll) {
    if (!outcome) {
        DEFAULT_LOG(BXLogCategoryCheckin, BXLogLevelError, "%s", error);
        return Reply(1, error);
    }
    if (outcome->updatedItems != 0 && postEvent_)
        postEvent_(ns::Dictionary{{"eventType", ns::Value(uint64_t{1})},
                                  {"what", ns::Value(static_cast<uint64_t>(outcome->updatedItems))}});
    if (outcome->uninstall) {
        if (uninstall_) uninstall_->uninstall();
        return ns::Dictionary{};
    }
    ns::Dictionary reply =
        Reply(0, bxformat::format("Updater returned the bit mask %u for what was updated.\n", outcome->updatedItems));
    const bool policyChanged = (outcome->updatedItems & kPolicyChanged) != 0;
    if (policyChanged) DEFAULT_LOG(BXLogCategoryUpdate, BXLogLevelInfo, "Policy changed");
    updaterQueue_->async(
        [self = shared_from_this(), updateAll, policyChanged] { self->followUp(updateAll, policyChanged); });
    return reply;
}

void DefaultUpdater::followUp(bool updateAll, bool policyChanged) {
    if (updateAll || policyChanged) {
        updateBinaries();
        updateContent("all");
    }
    if (!policyChanged) return;
    std::lock_guard lock(reloadMutex_);
    if (reload_) reload_();
}

ns::Dictionary DefaultUpdater::checkinAndUpdateAll() { return checkIn(true); }

ns::Dictionary DefaultUpdater::updateBinaries() {
    DEFAULT_LOG(BXLogCategoryUpdate, BXLogLevelError, "%s", ak::update::defaulttexts::kUpdateUnavailable);
    return Reply(1, ak::update::defaulttexts::kUpdateUnavailable);
}

ns::Dictionary DefaultUpdater::updateContent(const std::string& package) {
    if (contentUpdate_) return contentUpdate_(package);
    DEFAULT_LOG(BXLogCategoryUpdate, BXLogLevelError, "%s (content of %s)",
                ak::update::defaulttexts::kUpdateUnavailable, package);
    return Reply(1, ak::update::defaulttexts::kUpdateUnavailable);
}

void DefaultUpdater::cancelRunningJobs(const std::shared_ptr<const ak::policy::CPolicy>& policy, bool forUninstall) {
    if (policy) packages_->cancelRunningJobs(*policy, forUninstall);
}

void DefaultUpdater::cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& manifestKeys,
                                                       double timeoutSeconds) {
    packages_->cancelRunningJobsAndUnloadEngines(manifestKeys, timeoutSeconds);
}

std::string DefaultUpdater::removeEnginePackage(const std::string& manifestKey) {
    return packages_->removeEnginePackage(manifestKey);
}

void DefaultUpdater::informEngines(int32_t kind) {
    if (kind == 2 && postEvent_)
        postEvent_(ns::Dictionary{{"eventType", ns::Value(uint64_t{1})}, {"what", ns::Value(uint64_t{8})}});
}

void DefaultUpdater::detach() {
    {
        std::lock_guard lock(reloadMutex_);
        reload_ = nullptr;
    }
    updaterQueue_->sync([] {});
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
                          std::shared_ptr<std::atomic<bool>> keepRunning) {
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
    if (!services.makeResultReportHandler)
        services.makeResultReportHandler =
            [](pk::mqtt::IMqttClient* client) -> std::unique_ptr<ak::results::IResultReportHandler> {
            return std::make_unique<ResultQueueHandler>(client);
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
    if (!services.enginePackages)
        services.enginePackages =
            makeEnginePackages(std::move(history), services.launchdJobs,
                               std::dynamic_pointer_cast<UpdaterNotifications>(services.updaterNotifications),
                               dispatcher, services.agentDownload, &services.stores.Low());
    if (!services.updater) {
        auto notifications = std::dynamic_pointer_cast<UpdaterNotifications>(services.updaterNotifications);
        // The engine updaters' own notifications: the real updater takes over the check-in, content updates
        // and informing engines; the rest stays the default's.
        auto front = std::make_shared<std::weak_ptr<ak::update::IUpdater>>();
        std::function<ns::Dictionary(const std::string&)> contentUpdate;
        if (notifications)
            contentUpdate = [front](const std::string& package) {
                if (auto updater = front->lock()) return updater->updateContent(package);
                return ns::Dictionary{};
            };
        auto fallback = std::make_shared<DefaultUpdater>(
            services.checkInExchange, services.uninstall, services.agentDownload, services.postEvent, std::move(reload),
            std::move(dispatcher), std::move(contentUpdate), services.enginePackages);
        if (notifications) {
            UpdaterParts parts;
            parts.notifications = notifications;
            parts.installedEngines = installedEngines;
            parts.exchange = services.checkInExchange;
            parts.agentDownload = services.agentDownload;
            parts.pluginClients = EnginePluginClient::factory(notifications);
            parts.rest = fallback;
            parts.answerCheckIn = [weak = std::weak_ptr<DefaultUpdater>(fallback)](
                                      const std::optional<ak::update::CheckInOutcome>& outcome,
                                      const std::string& error, bool updateAll) {
                auto fallback = weak.lock();
                return fallback ? fallback->answerCheckIn(outcome, error, updateAll) : ns::Dictionary{};
            };
            parts.detach = [fallback] { fallback->detach(); };
            parts.agentScriptRunner = std::make_shared<BashScriptRunner>();
            auto updater = std::make_shared<Updater>(std::move(parts));
            *front = updater;
            services.updater = updater;
        } else {
            services.updater = fallback;
        }
    }
    *updaterSlot = services.updater;
    return services;
}

}  // namespace qvagentd
