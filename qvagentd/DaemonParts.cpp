/*
 * Builds the parts of the daemon core in two stages. `platformServices` only packs factories that
 * remember the configuration, and `buildCoreParts` later calls them in dependency order, passing
 * each the parts made before it. What the parts need back from the core object reaches them as the
 * callbacks of `coreHooks`, so these have to be made first. Parts that need each other are joined
 * through weak pointers filled in afterwards; a call through one that is still empty, or whose
 * target is gone, does nothing. The factories refer to the program's context without owning it, so
 * the context must outlive them and the core.
 */
#include "qvagentd/DaemonParts.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/AgentKit/reboot/RebootPreventLock.h"
#include "Frameworks/Dispatch/RunLoop.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/Agent.h"
#include "qvagentd/DefaultServices.h"
#include "qvagentd/Impls/EnginePluginClient.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/Mqtt/MQTTService.h"
#include "qvagentd/Mqtt/MqttClient.h"
#include "qvagentd/Uninstall/Uninstall.h"
#include "qvagentd/Updater/AgentSelfUpdate.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/Updater/UpdaterNotifications.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"

namespace qvagentd {

namespace {

// The daemon's updater: check-ins, content and binary updates, and (with an installation history) the
// agent's self-update, which reaches the updater itself through `inputs.self`; all of the installation of
// `configuration`, whose jobs `launchCtl` controls.
std::shared_ptr<ak::update::IUpdater> makePlatformUpdater(const AgentConfiguration& configuration,
                                                          const AgentLaunchCtl& launchCtl, const CoreHooks& hooks,
                                                          const EventSink& events, const UpdaterInputs& inputs) {
    // The cast gives null when the notifications are another implementation, such as a test's
    // double. The updater is then built without plugin clients.
    auto notifications = std::dynamic_pointer_cast<UpdaterNotifications>(inputs.notifications);
    UpdaterParts parts = UpdaterParts::platform();
    parts.platformManifestKey = configuration.platformManifestKey().value_or("");
    parts.platformVersion = configuration.platformVersion().value_or("");
    parts.notifications = notifications;
    parts.informSingleEngine = UpdaterParts::informThrough(notifications);
    parts.installedEngines = hooks.installedEngines;
    parts.exchange = inputs.exchange;
    parts.agentDownload = inputs.agentDownload;
    parts.downloadManifest = UpdaterParts::manifestOf(inputs.agentDownload);
    // Without the engine updaters' own notifications no engine has a status or an updater to call.
    if (notifications) parts.pluginClients = EnginePluginClient::factory(notifications);
    parts.postEvent = events;
    parts.uninstall = inputs.uninstall;
    parts.reload = hooks.reload;
    // One script runner serves both the updater and the agent's self-update further down.
    parts.agentScriptRunner = std::make_shared<BashScriptRunner>();
    parts.packages = inputs.packages;
    parts.installPackage = UpdaterParts::installThrough(inputs.packages);
    parts.history = hooks.history;
    parts.diagnostics = inputs.diagnostics;
    parts.enableSchedule = hooks.enableSchedule;
    // Without this hook `preventReboot` stays empty. With it, the locks are looked up at each
    // call, because the core object that holds them may not exist yet or may already be gone.
    if (hooks.rebootLocks)
        parts.preventReboot = [locks = hooks.rebootLocks]() -> std::shared_ptr<void> {
            auto current = locks();
            if (!current) throw std::runtime_error("the daemon has no reboot control");
            // Returning `shared_ptr<void>` hides the lock's type from the updater, yet the lock's
            // own destructor still runs when the last copy is dropped. The caller must therefore
            // keep the pointer for as long as it needs the lock.
            return std::make_shared<ak::reboot::CRebootPreventLock>(std::move(current),
                                                                    Updater::kRebootPreventLockSeconds);
        };
    // Self-update is wired only when there is an installation history. Without one, `updateAgent`
    // keeps what `UpdaterParts::platform()` gave it.
    if (hooks.history) {
        AgentSelfUpdateParts agent =
            AgentSelfUpdateParts::platform(AgentUpdateInstallation::forAgent(configuration), hooks.history);
        agent.download = inputs.agentDownload;
        agent.stopScheduler = hooks.stopScheduler;
        agent.setTaskDispatchAllowed = hooks.setTaskDispatchAllowed;
        agent.restartScheduler = hooks.reload;
        // The updater is still under construction here, so it is looked up when the call comes.
        // Holding it strongly would also close a ring: the updater owns `updateAgent`, which owns
        // the self-update, which owns this callback.
        agent.informEngines = [self = inputs.self](int32_t mode) {
            if (auto updater = self()) updater->informEngines(mode);
        };
        // The weak pointer keeps this callback from prolonging the life of the engine packages.
        // The policy is tested because it is dereferenced for the call; with either one absent
        // nothing is removed.
        agent.removePackagesForPlatformUpgrade = [packages = std::weak_ptr<EnginePackages>(inputs.packages)](
                                                     const std::shared_ptr<const ak::policy::CPolicy>& policy) {
            if (auto current = packages.lock(); current && policy) current->removePackagesForPlatformUpgrade(*policy);
        };
        // Follows the same rule as the callback above: without packages or without a policy, no
        // job is cancelled.
        agent.cancelRunningJobs = [packages = std::weak_ptr<EnginePackages>(inputs.packages)](
                                      const std::shared_ptr<const ak::policy::CPolicy>& policy, bool forUninstall) {
            if (auto current = packages.lock(); current && policy) current->cancelRunningJobs(*policy, forUninstall);
        };
        agent.loadServiceEngines = [jobs = inputs.launchdJobs](const std::string& folder) {
            jobs->reconcileServices(ns::URL::fileURLWithPath(folder), false);
        };
        agent.runner = parts.agentScriptRunner;
        // Only the id is copied, so the callback does not depend on `launchCtl`, which is a
        // reference to the caller's object.
        agent.runsAsLaunchdJob = [id = launchCtl.installation().manufacturerId] {
            return AgentLaunchCtl::agentJobRunsThisProcess(id);
        };
        // `agent` is moved from here, so every field has to be set above this line. The copy held
        // by the callback below keeps the self-update alive once this function returns.
        auto selfUpdate = std::make_shared<AgentSelfUpdate>(std::move(agent));
        parts.updateAgent = [selfUpdate](const ak::manifest::CManifest& manifest, ns::Dictionary& changeDetails) {
            return selfUpdate->updateAgent(manifest, changeDetails);
        };
    }
    return std::make_shared<Updater>(std::move(parts));
}

// Turns the configured folder URL into a file system path. An installation without an engines
// folder gives nullopt, which callers pass on or replace with an empty path.
std::optional<std::filesystem::path> enginesFolderOf(const AgentConfiguration& configuration) {
    if (!configuration.enginesFolder()) return std::nullopt;
    return std::filesystem::path(configuration.enginesFolder()->path());
}

// Lets a part through unchanged, or stops the build when its factory returned nothing. It works
// for shared pointers and for std::function alike, since both can be tested with `!`. A null MQTT
// service, for example, throws "The daemon's services made no MQTT service".
template <class Part>
Part made(Part part, const char* name) {
    if (!part) throw std::invalid_argument(std::string("The daemon's services made no ") + name);
    return part;
}

}  // namespace

// Nothing is started here: each member is a value or a factory that runs later. The two download
// services are passed on unchecked, as `buildCoreParts` refuses null ones. Several factories
// capture `configuration` or `logs` by reference, and both belong to `context`.
CoreServices platformServices(std::shared_ptr<ak::download::IAgentDownload> agentDownload,
                              std::shared_ptr<ak::download::IPeerDownloadService> peerDownloadService,
                              const AgentContext& context, pk::CConfigurationStores stores) {
    const AgentConfiguration& configuration = context.configuration();
    LogManager& logs = context.logManager();
    // This object is local, so the factories that need it capture it by value. The launchd jobs,
    // the uninstallation and the updater thus all control the jobs of the same installation.
    const AgentLaunchCtl launchCtl(AgentLaunchCtl::Installation::of(configuration, context.programPath()));
    return CoreServices{
        .context = context,
        .stores = stores,
        .agentDownload = std::move(agentDownload),
        .peerDownloadService = std::move(peerDownloadService),
        .makeManagedContent = makeDefaultManagedContent,
        .makeRebootLocks =
            [&configuration](bool notifyUser) { return makeDaemonRebootLocks(configuration, notifyUser); },
        // The daemon's MQTT service manager publishes the Mqtt routes; another one (a test's) publishes none.
        .makeMqttClient =
            [](const std::shared_ptr<ak::mqtt::IMqttService>& service) -> std::unique_ptr<pk::mqtt::IMqttClient> {
            auto manager = std::dynamic_pointer_cast<MQTTService>(service);
            if (!manager) return nullptr;
            return std::make_unique<MqttClient>(std::move(manager));
        },
        .makeResultReportHandler =
            [](pk::mqtt::IMqttClient* client, const std::shared_ptr<ak::results::CSenderFacts>& facts) {
                return ak::results::MakeAgentResultReportHandler(client, facts);
            },
        .makeTaskDispatcher = [](const std::shared_ptr<Dispatcher>& daemons)
            -> std::shared_ptr<ak::dispatch::ITaskDispatcher> { return daemons; },
        .makeEventSink = [](const CoreHooks& hooks) { return hooks.jobEvents; },
        .makeSenderFacts =
            [] { return std::make_shared<ak::results::CSenderFacts>(ak::results::CSenderFacts::Sources::Agent()); },
        .makeMqttService = [](const CoreHooks& hooks, const EventSink& events,
                              pk::CConfigurationStore& diagnostics) -> std::shared_ptr<ak::mqtt::IMqttService> {
            MQTTServiceParts parts = MQTTServiceParts::platform(events, diagnostics);
            // The endpoint is looked up when the MQTT service asks for it and not now, because the
            // services are published only after the core has been built. Without a finder the
            // platform's default remains.
            if (hooks.findEndpoint) parts.endpoint = [find = hooks.findEndpoint] { return find("EngineSDKV1_0"); };
            return MQTTService::create(std::move(parts));
        },
        .makeUpdaterNotifications = [&configuration](const CoreHooks& hooks, const EventSink& events)
            -> std::shared_ptr<ak::update::IUpdaterNotifications> {
            UpdaterNotificationsParts parts = UpdaterNotificationsParts::platform();
            // The folder is read once, when the factory runs, and the callback then returns that
            // same value. The installed engines below are asked for afresh on each call, since
            // engines come and go while the daemon runs.
            parts.enginesFolder = [folder = enginesFolderOf(configuration)] { return folder; };
            if (hooks.installedEngines)
                parts.installedEngines = [installed = hooks.installedEngines] {
                    std::vector<std::string> keys;
                    // Only the keys are wanted: installed engines a at 1.0 and b at 2.1 give the
                    // list a, b.
                    for (const auto& [key, version] : installed()) keys.push_back(key);
                    return keys;
                };
            parts.postEvent = events;
            return std::make_shared<UpdaterNotifications>(std::move(parts));
        },
        .makeLaunchdJobs = [launchCtl]() -> std::shared_ptr<ak::update::ILaunchdJobs> {
            return std::make_shared<AgentLaunchdJobs>(launchCtl);
        },
        .makeUninstallFlag = [settings = configuration.settingsFilePath().value_or(ns::URL::fileURLWithPath(""))](
                                 std::function<void()> onRequested) -> std::shared_ptr<ak::update::IUninstallFlag> {
            return std::make_shared<SettingsUninstallFlag>(settings, keyValueCommonStore(), std::move(onRequested));
        },
        .makeUninstall = [&configuration,
                          launchCtl](UninstallInputs inputs) -> std::shared_ptr<ak::update::IUninstall> {
            // The platform's defaults come first and the assignments below replace some of them,
            // so the order matters. The last four callbacks come from `buildCoreParts`, which ties
            // them to the updater and the run loop.
            UninstallParts parts = platformUninstallParts();
            useLaunchCtl(parts, launchCtl);
            parts.agentFolder = [folder = configuration.agentFolder()]() -> std::optional<std::filesystem::path> {
                if (!folder) return std::nullopt;
                return std::filesystem::path(*folder);
            };
            parts.enginesFolder = [folder = enginesFolderOf(configuration)] { return folder; };
            parts.manufacturerId = [id = configuration.manufacturerID().value_or("")] { return id; };
            parts.informEngines = std::move(inputs.informEngines);
            parts.cancelRunningJobs = std::move(inputs.cancelRunningJobs);
            parts.mainQueueServed = std::move(inputs.mainQueueServed);
            parts.stopDaemon = std::move(inputs.stopDaemon);
            return std::make_shared<Uninstall>(std::move(parts));
        },
        .makeCheckInExchange = [](const pk::CConfigurationStores& stores) -> ak::update::CheckInExchange {
            // The stores are captured by value, because the parameter is a reference and the
            // returned function is called long after this factory has ended.
            return [stores](const std::string& platformVersion, const std::vector<ak::checkin::CEngineStatus>& engines,
                            bool reportOnly) {
                return ak::update::ConsoleCheckInExchange(platformVersion, engines, reportOnly, stores);
            };
        },
        .makeEnginePackages =
            [&configuration](const CoreHooks& hooks, const UpdaterInputs& inputs) {
                // The pointer is dereferenced in the call below, so a missing store has to be
                // refused before that.
                if (!inputs.diagnostics) throw std::invalid_argument("The engine packages have no diagnostics store");
                return makeEnginePackages(enginesFolderOf(configuration).value_or(""), hooks.history,
                                          inputs.launchdJobs,
                                          std::dynamic_pointer_cast<UpdaterNotifications>(inputs.notifications),
                                          hooks.dispatcher, inputs.agentDownload, *inputs.diagnostics);
            },
        .makeUpdater =
            [&configuration, launchCtl](const CoreHooks& hooks, const EventSink& events, const UpdaterInputs& inputs) {
                return makePlatformUpdater(configuration, launchCtl, hooks, events, inputs);
            },
        .initializeLogLevel = [&logs] { logs.initializeLevel(); },
    };
}

// The order of the calls is the order of dependency: the event sink and the sender facts come
// first because later factories take them, and the updater comes last because it uses nearly
// everything else. Both downloads are checked before any factory runs, so a refusal leaves nothing
// half made.
CoreParts buildCoreParts(CoreServices services, const CoreHooks& hooks) {
    // A daemon that quietly downloaded nothing would look healthy: the caller gives the real services or a
    // test's doubles.
    if (!services.agentDownload) throw std::invalid_argument("The daemon's services have no agent download");
    if (!services.peerDownloadService)
        throw std::invalid_argument("The daemon's services have no peer download service");
    CoreParts parts;
    // The address is that of the context itself and not of the `services` parameter, which is gone
    // when this function returns.
    parts.context = &services.context.get();
    parts.stores = services.stores;
    parts.agentDownload = services.agentDownload;
    parts.peerDownloadService = services.peerDownloadService;
    const EventSink events = made(services.makeEventSink(hooks), "event sink");
    parts.senderFacts = made(services.makeSenderFacts(), "sender facts");
    parts.mqttService = made(services.makeMqttService(hooks, events, parts.stores.Low()), "MQTT service");
    parts.makeManagedContent = std::move(services.makeManagedContent);
    parts.makeRebootLocks = std::move(services.makeRebootLocks);
    // The service is bound in now, so the core can make its client later without knowing which
    // service it belongs to. The report handler below gets the sender facts in the same way.
    parts.makeMqttClient = [make = services.makeMqttClient, service = parts.mqttService] { return make(service); };
    parts.makeResultReportHandler = [make = services.makeResultReportHandler, facts = parts.senderFacts](
                                        pk::mqtt::IMqttClient* client) { return make(client, facts); };
    parts.makeTaskDispatcher = std::move(services.makeTaskDispatcher);
    parts.updaterNotifications = made(services.makeUpdaterNotifications(hooks, events), "updater notifications");
    parts.launchdJobs = made(services.makeLaunchdJobs(), "launchd jobs");

    // The flag's watcher runs the uninstallation, which tells the engines and cancels jobs through the
    // updater made after it: each knows the next only through these slots.
    auto uninstallSlot = std::make_shared<std::weak_ptr<ak::update::IUninstall>>();
    // The slots are weak so that the parts do not keep each other alive: the updater's inputs hold
    // the uninstallation strongly, while the uninstallation reaches the updater only through its
    // slot.
    auto updaterSlot = std::make_shared<std::weak_ptr<ak::update::IUpdater>>();
    // The callback can fire as soon as the flag exists, which is before the uninstallation is
    // made. Until the slot is filled such a call has no effect.
    parts.uninstallFlag = made(services.makeUninstallFlag([uninstallSlot] {
        if (auto uninstall = uninstallSlot->lock()) uninstall->uninstall();
    }),
                               "uninstall flag");
    UninstallInputs uninstallInputs;
    uninstallInputs.informEngines = [updaterSlot](int32_t mode) {
        if (auto updater = updaterSlot->lock()) updater->informEngines(mode);
    };
    uninstallInputs.cancelRunningJobs = [updaterSlot](const std::shared_ptr<const ak::policy::CPolicy>& policy,
                                                      bool forUninstall) {
        if (auto updater = updaterSlot->lock()) updater->cancelRunningJobs(policy, forUninstall);
    };
    // Without a shared running flag the main queue counts as not served.
    uninstallInputs.mainQueueServed = [keepRunning = hooks.keepRunning] { return keepRunning && keepRunning->load(); };
    // The running flag goes down before the run loop is stopped, so code that continues after the
    // loop already reads false. The loop is stopped even when there is no flag.
    uninstallInputs.stopDaemon = [keepRunning = hooks.keepRunning] {
        if (keepRunning) keepRunning->store(false);
        dispatch::RunLoop::main().stop();
    };
    parts.uninstall = made(services.makeUninstall(std::move(uninstallInputs)), "uninstallation");
    *uninstallSlot = parts.uninstall;

    // A check-in may install a new console certificate: documents made meanwhile read it, and so does the next.
    const auto exchange = made(services.makeCheckInExchange(parts.stores), "check-in exchange");
    UpdaterInputs updaterInputs;
    updaterInputs.notifications = parts.updaterNotifications;
    // Wraps the bare exchange so that every check-in made through the updater is bracketed by the
    // sender facts.
    updaterInputs.exchange = [exchange, facts = parts.senderFacts](
                                 const std::string& platformVersion,
                                 const std::vector<ak::checkin::CEngineStatus>& engines, bool reportOnly) {
        // The object must stay a named variable: it lasts until the exchange has returned or
        // thrown. As an unnamed temporary it would end before the exchange begins.
        const auto changing = facts->Changing();
        return exchange(platformVersion, engines, reportOnly);
    };
    updaterInputs.agentDownload = parts.agentDownload;
    updaterInputs.uninstall = parts.uninstall;
    updaterInputs.launchdJobs = parts.launchdJobs;
    // Gives null until the updater has been made and stored in its slot, so a caller has to test
    // the result. A non-null result keeps the updater alive for the length of the call.
    updaterInputs.self = [updaterSlot] { return updaterSlot->lock(); };
    updaterInputs.diagnostics = &parts.stores.Low();
    // The result is not passed through `made`, so a null one is handed on and not refused. It has
    // to be made before the updater, which receives it in the inputs.
    parts.enginePackages = services.makeEnginePackages(hooks, updaterInputs);
    updaterInputs.packages = parts.enginePackages;
    parts.updater = made(services.makeUpdater(hooks, events, updaterInputs), "updater");
    *updaterSlot = parts.updater;
    parts.initializeLogLevel = std::move(services.initializeLogLevel);
    return parts;
}

// Some handles are read now and others at each call. The core must already have its installation
// history, running flag and job manager when this is called, while its agent object and dispatcher
// may come later. Several hooks hold the core by plain reference and must not be called once it is
// destroyed.
CoreHooks coreHooks(qvagentd& core, EndpointFinder findEndpoint) {
    CoreHooks hooks;
    hooks.reload = [&core] { core.frameWorkUpdated(); };
    hooks.dispatcher = [&core]() -> Dispatcher* { return core.dispatcherIfMade(); };
    hooks.installedEngines = UpdaterParts::installedIn(core.installationHistoryHandle());
    hooks.history = core.installationHistoryHandle();
    hooks.keepRunning = core.keepRunningHandle();
    // The job manager is held weakly, so an event posted after it has gone is dropped and its life
    // is not prolonged by the sink.
    hooks.jobEvents = [jobs = std::weak_ptr<JobManager>(core.jobManagerHandle())](ns::Dictionary event) {
        if (auto manager = jobs.lock()) manager->postEventNotification(std::move(event));
    };
    // Gives null while the core has no agent object, that is before it is made and after it is
    // reset. The updater's `preventReboot` turns that null into an exception.
    hooks.rebootLocks = [&core]() -> std::shared_ptr<ak::RebootControl::IRebootLocks> {
        auto current = core.agent();
        return current ? current->m_rebootLocks : nullptr;
    };
    // A null result means the schedule was started. A refusal that brings its own error returns
    // that error; one without gets a general one, so that for a schedule named Scan the text is
    // "The schedule Scan was not started." and the failure cannot pass for success.
    hooks.enableSchedule = [&core](const std::string& name) {
        ns::ErrorPtr error;
        if (!core.enableSchedule(name, &error) && !error)
            error = ns::Error::make("qvagentd", 1, "The schedule " + name + " was not started.");
        return error;
    };
    hooks.stopScheduler = [&core] { core.stopScheduler(); };
    hooks.setTaskDispatchAllowed = [&core](bool allowed) { core.setTaskDispatchAllowed(allowed); };
    // The finder may be empty; the MQTT factory tests it before use.
    hooks.findEndpoint = std::move(findEndpoint);
    return hooks;
}

}  // namespace qvagentd
