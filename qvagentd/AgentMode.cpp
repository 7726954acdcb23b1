#include "qvagentd/AgentMode.h"

#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Common/AgentKit/AppInsightsEvent.h"
#include "Common/AgentKit/TelemetryDataManager.h"
#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/PlatformKit/build/BuildInfo.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/RunLoop.h"
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/NetworkReachability.h"
#include "Mac/Common/Utility/RunningProcesses.h"
#include "qvagentd/Registration/Registration.h"
#include "qvagentd/XPCListeners/EngineService.h"
#include "qvagentd/XPCListeners/XPCAgentCtl.h"
#include "qvagentd/XPCListeners/XPCUpdater.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"

#define AGENT_LOG(category, level, ...) writeToLog(category, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace qvagentd {

namespace {

// Made once and never freed: the sources outlive every block that may still reach them, and the program's
// end cancels them.
struct SignalState {
    dispatch::QueuePtr queue;
    dispatch::SourcePtr hup;
    dispatch::SourcePtr term;
    uint32_t signalsReceived = 0;  // on `queue` only
    qvagentd* daemon = nullptr;
};

SignalState& signals() {
    static SignalState* state = new SignalState;
    return *state;
}

std::once_flag s_sourcesMade;

ns::UUID nativeId(const pk::CGuid& guid) {
    const ns::Value value = convertXToNative(guid);
    return value.uuid() ? *value.uuid() : ns::UUID();
}

void handleHupSignal(unsigned long count) {
    for (unsigned long i = 0; i < count; ++i) {
        AGENT_LOG(BXLogCategorySignal, BXLogLevelVerbose, "HUP Signal received.");
        dispatch::Queue::main()->async([] {
            AGENT_LOG(BXLogCategorySignal, BXLogLevelVerbose, "Reloading policy and resetting after HUP signal.");
            try {
                signals().daemon->frameWorkUpdated();
            } catch (const std::exception& e) {
                AGENT_LOG(BXLogCategorySignal, BXLogLevelError, "Error handling HUP signal: %s", e.what());
            } catch (...) {
                AGENT_LOG(BXLogCategorySignal, BXLogLevelError, "Unknown error handling HUP signal");
            }
        });
    }
}

void handleTermSignal(unsigned long count) {
    SignalState& state = signals();
    for (unsigned long i = 0; i < count; ++i) {
        const uint32_t number = ++state.signalsReceived;
        AGENT_LOG(BXLogCategorySignal, BXLogLevelVerbose, "TERM Signal #%u received.", number);
        if (number >= 3) {
            AGENT_LOG(BXLogCategorySignal, BXLogLevelCritical, "This is TERM signal #%u - force-terminating now",
                      number);
            ::_exit(0);
        }
        dispatch::Queue::main()->async([] {
            AGENT_LOG(BXLogCategorySignal, BXLogLevelVerbose, "Stopping the agent.");
            signals().daemon->setShouldKeepRunning(false);
        });
    }
}

// Held back until registerSignalHandler: a signal that comes earlier stays pending for them.
void makeSignalSources() {
    std::call_once(s_sourcesMade, [] {
        SignalState& state = signals();
        state.queue = dispatch::Queue::createSerial("com.brellix.agent.signal-handling");
        state.hup = dispatch::Source::createSignal(SIGHUP, state.queue);
        state.term = dispatch::Source::createSignal(SIGTERM, state.queue);
        state.hup->setEventHandler([] { handleHupSignal(signals().hup->data()); });
        state.term->setEventHandler([] { handleTermSignal(signals().term->data()); });
    });
}

// The start-up check-in's monitor; its handler drops it.
std::mutex s_reachabilityMutex;
std::shared_ptr<NetworkReachability> s_reachability;

void dropReachability() {
    std::shared_ptr<NetworkReachability> old;
    {
        std::lock_guard lock(s_reachabilityMutex);
        old = std::move(s_reachability);
    }
}

// The handler reaches the daemon only while agent mode runs: the end takes this lock, so a handler that
// fires late finds the flag set instead of a daemon that is gone.
std::mutex s_checkInMutex;
bool s_agentStopping = false;

void stopCheckInWhenTheNetworkIsUp() {
    {
        std::lock_guard lock(s_checkInMutex);
        s_agentStopping = true;
    }
    dropReachability();
}

void checkInWhenTheNetworkIsUp(qvagentd& daemon) {
    {
        std::lock_guard lock(s_checkInMutex);
        s_agentStopping = false;
    }
    auto handled = std::make_shared<std::atomic<bool>>(false);
    auto monitor = NetworkReachability::initWithAvailableHandler([&daemon, handled](bool) {
        {
            std::lock_guard lock(s_checkInMutex);
            if (!s_agentStopping) {
                AGENT_LOG(BXLogCategoryRegistration, BXLogLevelInfo, "Network available, running checkin...");
                // A task that cannot be made must not take the monitor's queue down with it.
                __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(
                    BXLogCategoryRegistration, "Error dispatching checkin", [&] {
                        daemon.dispatchTask(nativeId(ak::ids::AgentUpdaterEngine), nativeId(ak::ids::CheckInOperation),
                                            std::string(ak::ids::CheckInUpdateAllParameter), false, 1);
                    });
            }
        }
        handled->store(true);
        dropReachability();
        return true;
    });
    std::lock_guard lock(s_reachabilityMutex);
    // The handler may have run, and found nothing to drop, before the monitor was stored.
    if (!handled->load()) s_reachability = std::move(monitor);
}

}  // namespace

void registerSignalHandler() {
    makeSignalSources();
    SignalState& state = signals();
    static std::once_flag resumed;
    std::call_once(resumed, [&] {
        state.hup->resume();
        state.term->resume();
    });
}

int32_t agentRun(const ExtractedTags&) {
    qvagentd& daemon = *std::any_cast<qvagentd*>(CommandLineParse::shared().context());
    signals().daemon = &daemon;
    makeSignalSources();
    const CoreServices& services = daemon.services();
    const AgentConfiguration& configuration = AgentConfiguration::shared();

    const auto started = std::chrono::steady_clock::now();
    AGENT_LOG(BXLogCategoryCommandLine, BXLogLevelVerbose, "Running as the agent");
    AGENT_LOG(BXLogCategoryDefault, BXLogLevelInfo, "%@ started - version %@\u00A0[%s]",
              configuration.platformDescription().value_or(""), configuration.platformVersion().value_or(""),
              pk::build::GetVersionString().c_str());
    // `agent --init` starts this job and may not have ended yet: give another instance a moment to go before
    // giving up (the supervisor would only start us again after its throttle interval).
    const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!RunningProcesses::amIAlone() && std::chrono::steady_clock::now() < patience)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!RunningProcesses::amIAlone()) {
        AGENT_LOG(BXLogCategoryDefault, BXLogLevelError, "Agent already running");
        return 0;
    }

    // Records a killed run left "Running" would stay so for good.
    OperationHistory& history = Dispatcher::shared().operationHistory();
    if (const auto ended = history.failRunning(kInterruptedReason, ns::Date::now()))
        AGENT_LOG(BXLogCategoryHistory, BXLogLevelWarning,
                  "%zu task records of an interrupted run were ended as failed.", ended);
    qvagentd::recordSystemStart();
    Registration::recordFailedReRegistration(configuration.dataFolder().value_or(""),
                                             configuration.platformDescription().value_or(""));
    services.uninstallFlag->uninstallFlagWatcherStart();
    services.initializeLogLevel();
    XPCAgentCtl::registerServingClass();
    XPCUpdater::registerServingClass();
    startXPCServices();
    registerSignalHandler();
    // Jobs still running at the end are cancelled while the pool can still run their cancellation.
    lifetime::atEnd(lifetime::Stage::program, [] { Dispatcher::shared().cancelAllJobs(5); });

    ns::DistributedNotificationCenter::defaultCenter().postNotificationName(
        configuration.manufacturerID().value_or("") + ".engines.resubscribeevents",
        ns::Dictionary{{"pid", ns::Value(static_cast<int64_t>(::getpid()))}});
    daemon.frameWorkUpdated();
    services.peerDownloadService->configurePeerDownloadService();
    AGENT_LOG(BXLogCategoryRegistration, BXLogLevelInfo, "Waiting for the network to start");
    checkInWhenTheNetworkIsUp(daemon);
    services.mqttService->configureMQTTForPolicy();
    ak::diagnostics::CTelemetryDataManager::AddEvent(ak::diagnostics::CAppInsightsEvent("Agent Started"));
    AGENT_LOG(BXLogCategoryDefault, BXLogLevelDebug, "Startup took %.3f s",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    daemon.setShouldKeepRunning(true);

    // Clearing the flag wakes the loop, so a slice waits for main-queue work only: no periodic wake-up. A
    // slice ended by any other stop just rereads the flag.
    while (daemon.shouldKeepRunning()) dispatch::RunLoop::main().runFor(std::chrono::nanoseconds::max());

    services.uninstallFlag->uninstallFlagWatcherStop();
    __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryDefault, "Error while stopping agent", [&] {
        daemon.setTaskDispatchAllowed(false);
        daemon.stopScheduler();
        daemon.stopResultQueue();
        qvagentd::recordSystemStop();
    });
    stopCheckInWhenTheNetworkIsUp();
    AGENT_LOG(BXLogCategoryDefault, BXLogLevelDebug, "Agent stopped - good bye...");
    return 0;
}

}  // namespace qvagentd
