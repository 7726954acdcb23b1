// How the daemon core's parts are made (`CoreServices`: one maker per part, every one given) and what they
// are once made (`CoreParts`). `platformServices` (DaemonParts.cpp) names the daemon's own class for each;
// tests start from it, or from their doubles, and replace the makers they give doubles for. The core's one
// build function (`buildCoreParts`, DaemonParts.cpp) calls each maker with the narrow hooks it needs, in
// dependency order: nothing fills an empty member with a default.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common/AgentKit/dispatch/TaskDispatcher.h"
#include "Common/AgentKit/download/AgentDownload.h"
#include "Common/AgentKit/download/PeerDownloadService.h"
#include "Common/AgentKit/managedcontent/AgentManagedContent.h"
#include "Common/AgentKit/mqtt/MqttService.h"
#include "Common/AgentKit/reboot/RebootLocks.h"
#include "Common/AgentKit/results/ResultReportHandler.h"
#include "Common/AgentKit/results/SenderFacts.h"
#include "Common/AgentKit/update/LaunchdJobs.h"
#include "Common/AgentKit/update/Uninstall.h"
#include "Common/AgentKit/update/Updater.h"
#include "Common/AgentKit/update/UpdaterNotifications.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/mqtt/MqttClient.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCListener.h"

class AgentConfiguration;
class AgentContext;
class Dispatcher;
class EnginePackages;
class InstallationHistory;

namespace qvagentd {

// What a Required<Signature> is made from: a callable of that signature, but no other function object (a
// copy stays a copy, never a wrapper around one) and no null.
template <class F, class Signature>
concept MakerOf = std::is_constructible_v<std::function<Signature>, F> &&
                  !std::is_base_of_v<std::function<Signature>, std::remove_cvref_t<F>> &&
                  !std::is_same_v<std::remove_cvref_t<F>, std::nullptr_t>;

// A function that must be given: it has no empty value, so a struct of them cannot leave one out.
template <class Signature>
class Required : public std::function<Signature> {
public:
    template <MakerOf<Signature> F>
    Required(F&& function) : std::function<Signature>(std::forward<F>(function)) {}
};

// A maker that answers `part` whatever it is given: a test's double in place of the daemon's class.
template <class Part>
auto given(Part part) {
    return [part](auto&&...) { return part; };
}

// The installed engines' (manifest key, version), in the installation history's order.
using InstalledEngines = std::function<std::vector<std::pair<std::string, std::string>>()>;
using EventSink = std::function<void(ns::Dictionary event)>;
using EndpointFinder = std::function<std::shared_ptr<const ns::NSXPCListenerEndpoint>(const std::string& className)>;

// What the core's parts reach of the core that builds them. Each stays callable as long as the core lives;
// the core outlives every part it holds (it detaches the updater before it goes).
struct CoreHooks {
    // Re-applies the current policy (the core's frameWorkUpdated).
    std::function<void()> reload;
    // The dispatcher whose jobs are cancelled, null before it is made.
    std::function<Dispatcher*()> dispatcher;
    InstalledEngines installedEngines;
    std::shared_ptr<InstallationHistory> history;
    // Agent mode's loop condition, which the uninstallation clears to end the daemon.
    std::shared_ptr<std::atomic<bool>> keepRunning;
    // Where job events go (the core's job manager).
    EventSink jobEvents;
    // The core's reboot control, null without a core object.
    std::function<std::shared_ptr<ak::RebootControl::IRebootLocks>()> rebootLocks;
    // Starts an on-demand schedule (the maintenance updates).
    std::function<ns::ErrorPtr(const std::string& name)> enableSchedule;
    // Around the agent's self-update.
    std::function<void()> stopScheduler;
    std::function<void(bool allowed)> setTaskDispatchAllowed;
    // The listener endpoint of one of the daemon's published classes, null while it has none.
    EndpointFinder findEndpoint;
};

// What the updater's maker gets beside the hooks: the parts made before it.
struct UpdaterInputs {
    std::shared_ptr<ak::update::IUpdaterNotifications> notifications;
    ak::update::CheckInExchange exchange;
    std::shared_ptr<ak::download::IAgentDownload> agentDownload;
    std::shared_ptr<ak::update::IUninstall> uninstall;
    std::shared_ptr<EnginePackages> packages;
    std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs;
    // The updater, once made: for the parts of it that call it back (none before).
    std::function<std::shared_ptr<ak::update::IUpdater>()> self;
    pk::CConfigurationStore* diagnostics = nullptr;
};

// What the uninstallation's maker gets: the updater's calls it makes (through the updater made after it).
struct UninstallInputs {
    std::function<void(int32_t mode)> informEngines;
    std::function<void(const std::shared_ptr<const ak::policy::CPolicy>&, bool forUninstall)> cancelRunningJobs;
    std::function<bool()> mainQueueServed;
    std::function<void()> stopDaemon;
};

struct CoreServices {
    // The program's context (made by main, outlives the daemon): the installation's configuration (folders,
    // names, versions), the program path, the log settings, the telemetry queue and the certificate cache.
    std::reference_wrapper<const AgentContext> context;
    // The configuration stores the core's parts read and write: the platform's, or a test's in-memory ones.
    pk::CConfigurationStores stores;
    // Given, never made: a daemon that quietly downloaded nothing would look healthy.
    std::shared_ptr<ak::download::IAgentDownload> agentDownload;
    std::shared_ptr<ak::download::IPeerDownloadService> peerDownloadService;

    // Made by the core object, which owns what they make.
    Required<std::unique_ptr<ak::ManagedContent::IAgentManagedContent>()> makeManagedContent;
    Required<std::shared_ptr<ak::RebootControl::IRebootLocks>(bool notifyUser)> makeRebootLocks;
    // The MQTT client the result queue publishes through, on the MQTT service made below (null: the Mqtt
    // routes keep their files).
    Required<std::unique_ptr<pk::mqtt::IMqttClient>(const std::shared_ptr<ak::mqtt::IMqttService>& service)>
        makeMqttClient;
    Required<std::unique_ptr<ak::results::IResultReportHandler>(
        pk::mqtt::IMqttClient* client, const std::shared_ptr<ak::results::CSenderFacts>& facts)>
        makeResultReportHandler;
    // Where the core's scheduler and dispatches hand their tasks, made once the daemon's dispatcher is:
    // that dispatcher itself, or a test's recorder.
    Required<std::shared_ptr<ak::dispatch::ITaskDispatcher>(const std::shared_ptr<Dispatcher>& daemons)>
        makeTaskDispatcher;

    // Made once per core, in this order.
    Required<EventSink(const CoreHooks&)> makeEventSink;
    Required<std::shared_ptr<ak::results::CSenderFacts>()> makeSenderFacts;
    Required<std::shared_ptr<ak::mqtt::IMqttService>(const CoreHooks&, const EventSink&, pk::CConfigurationStore&)>
        makeMqttService;
    Required<std::shared_ptr<ak::update::IUpdaterNotifications>(const CoreHooks&, const EventSink&)>
        makeUpdaterNotifications;
    Required<std::shared_ptr<ak::update::ILaunchdJobs>()> makeLaunchdJobs;
    // The flag's watcher runs `onRequested` (the uninstallation) when a change leaves it set.
    Required<std::shared_ptr<ak::update::IUninstallFlag>(std::function<void()> onRequested)> makeUninstallFlag;
    Required<std::shared_ptr<ak::update::IUninstall>(UninstallInputs)> makeUninstall;
    // The check-in with the console, on the core's stores.
    Required<ak::update::CheckInExchange(const pk::CConfigurationStores&)> makeCheckInExchange;
    // Engine package installation and removal, and the cancellation of running jobs (the updater's).
    Required<std::shared_ptr<EnginePackages>(const CoreHooks&, const UpdaterInputs&)> makeEnginePackages;
    Required<std::shared_ptr<ak::update::IUpdater>(const CoreHooks&, const EventSink&, const UpdaterInputs&)>
        makeUpdater;
    // Re-applies the stored or policy log level.
    Required<void()> initializeLogLevel;
};

// The core's parts once made: what the core object, agent mode and the serving classes' factories use.
struct CoreParts {
    const AgentContext* context = nullptr;
    pk::CConfigurationStores stores;
    std::shared_ptr<ak::download::IAgentDownload> agentDownload;
    std::shared_ptr<ak::download::IPeerDownloadService> peerDownloadService;
    std::function<std::unique_ptr<ak::ManagedContent::IAgentManagedContent>()> makeManagedContent;
    std::function<std::shared_ptr<ak::RebootControl::IRebootLocks>(bool notifyUser)> makeRebootLocks;
    std::function<std::unique_ptr<pk::mqtt::IMqttClient>()> makeMqttClient;
    std::function<std::unique_ptr<ak::results::IResultReportHandler>(pk::mqtt::IMqttClient* client)>
        makeResultReportHandler;
    std::function<std::shared_ptr<ak::dispatch::ITaskDispatcher>(const std::shared_ptr<Dispatcher>& daemons)>
        makeTaskDispatcher;
    // The sender's facts the result documents are made of, kept between documents; the daemon tells it when
    // the console certificate may change (registration, check-in, reload).
    std::shared_ptr<ak::results::CSenderFacts> senderFacts;
    std::shared_ptr<ak::mqtt::IMqttService> mqttService;
    std::shared_ptr<ak::update::IUpdaterNotifications> updaterNotifications;
    std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs;
    std::shared_ptr<ak::update::IUninstallFlag> uninstallFlag;
    std::shared_ptr<ak::update::IUninstall> uninstall;
    std::shared_ptr<EnginePackages> enginePackages;
    std::shared_ptr<ak::update::IUpdater> updater;
    std::function<void()> initializeLogLevel;
};

// Every part made, with the hooks onto the core that builds them; throws std::invalid_argument naming a
// download service or maker that is missing.
CoreParts buildCoreParts(CoreServices services, const CoreHooks& hooks);

}  // namespace qvagentd
