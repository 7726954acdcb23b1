// What the daemon's core reaches of its subsystems, given to the `qvagentd` object when it is made: each
// member holds the AgentKit interface its subsystem implements (the interfaces live beside their real
// classes), so tests can give doubles. `withDefaults` fills every empty member with the daemon's own class;
// the download services have none there: `main` gives the real ones, tests their doubles.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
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

class Dispatcher;

class EnginePackages;
class InstallationHistory;

namespace qvagentd {

struct CoreServices {
    // Made by the core object, which owns what they make.
    std::function<std::unique_ptr<ak::ManagedContent::IAgentManagedContent>()> makeManagedContent;
    std::function<std::shared_ptr<ak::RebootControl::IRebootLocks>(bool notifyUser)> makeRebootLocks;
    std::function<std::unique_ptr<pk::mqtt::IMqttClient>()> makeMqttClient;
    std::function<std::unique_ptr<ak::results::IResultReportHandler>(pk::mqtt::IMqttClient* client)>
        makeResultReportHandler;
    // The sender's facts the result documents are made of, kept between documents; the daemon tells it when
    // the console certificate may change (registration, check-in, reload).
    std::shared_ptr<ak::results::CSenderFacts> senderFacts;
    // Where the core's scheduler and dispatches hand their tasks: none gives the daemon core's own dispatcher;
    // tests give a recorder.
    std::shared_ptr<ak::dispatch::ITaskDispatcher> taskDispatcher;

    std::shared_ptr<ak::mqtt::IMqttService> mqttService;
    std::shared_ptr<ak::download::IPeerDownloadService> peerDownloadService;
    std::shared_ptr<ak::download::IAgentDownload> agentDownload;
    std::shared_ptr<ak::update::IUninstallFlag> uninstallFlag;
    std::shared_ptr<ak::update::IUninstall> uninstall;
    std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs;
    // Without one, the updater runs the console's exchange.
    ak::update::CheckInExchange checkInExchange;
    // Without one, the daemon's Updater, which runs `reload` (the daemon's own frameWorkUpdated) after a
    // policy change.
    std::shared_ptr<ak::update::IUpdater> updater;
    // Where engine updaters' endpoints wait for the updater start that gave them their code.
    std::shared_ptr<ak::update::IUpdaterNotifications> updaterNotifications;
    // Engine package installation and removal, and the cancellation of running jobs (the updater's).
    std::shared_ptr<EnginePackages> enginePackages;

    // Re-applies the stored or policy log level.
    std::function<void()> initializeLogLevel;
    // Where the updater posts job events (the daemon core: its job manager).
    std::function<void(ns::Dictionary event)> postEvent;
    // The listener endpoint of one of the daemon's published classes (the daemon object's publication), null
    // when it has none; empty: no publication.
    std::function<std::shared_ptr<const ns::NSXPCListenerEndpoint>(const std::string& className)> findEndpoint;

    // The configuration stores the core's parts read and write: the platform's, or a test's in-memory ones.
    pk::CConfigurationStores stores;
};

// What the updater reaches of the daemon object; an empty member leaves its part out.
struct UpdaterHooks {
    // The core's reboot control, which a binary update run holds a reboot prevent lock on.
    std::function<std::shared_ptr<ak::RebootControl::IRebootLocks>()> rebootLocks;
    // Starts an on-demand schedule (the maintenance updates).
    std::function<ns::ErrorPtr(const std::string& name)> enableSchedule;
    // Around the agent's self-update.
    std::function<void()> stopScheduler;
    std::function<void(bool allowed)> setTaskDispatchAllowed;
};

// The installed engines' (manifest key, version), in the installation history's order.
using InstalledEngines = std::function<std::vector<std::pair<std::string, std::string>>()>;

// Every empty member but the task dispatcher and the two download services filled with its default; a
// missing download service throws std::invalid_argument naming it. `reload` is what the updater runs after
// a policy change; it must stay callable until the updater's detach. `dispatcher` answers the dispatcher
// whose jobs the updater cancels; `installedEngines` the engines whose updaters the updater asks (none
// without); `history` the installation history that engine package installations and removals keep (none:
// not kept, and no binary update runs); `keepRunning` is agent mode's loop condition, which the
// uninstallation clears to end the daemon (none: it runs no loop); `hooks` what the updater's runs reach of
// the daemon.
CoreServices withDefaults(CoreServices services, std::function<void()> reload,
                          std::function<Dispatcher*()> dispatcher = {}, InstalledEngines installedEngines = {},
                          std::shared_ptr<InstallationHistory> history = {},
                          std::shared_ptr<std::atomic<bool>> keepRunning = nullptr, UpdaterHooks hooks = {});

}  // namespace qvagentd
