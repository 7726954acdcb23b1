#include "qvagentd/AgentMode.h"

#include <sys/stat.h>
#include <unistd.h>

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
#include "Common/PlatformKit/io/Directory.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/RunLoop.h"
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/NetworkReachability.h"
#include "Mac/Common/Utility/RunningProcesses.h"
#include "qvagentd/Daemon.h"
#include "qvagentd/Registration/Registration.h"
#include "qvagentd/Updater/AgentSelfUpdate.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"

#define AGENT_LOG(category, level, ...) writeToLog(category, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace qvagentd {

namespace {

// Process-wide because signals are: one source per signal and process. Made once and never freed: the
// sources outlive every block that may still reach them, and the program's end cancels them. The core they
// act on is the running agent mode's, none outside it.
struct SignalState {
    dispatch::QueuePtr queue;
    dispatch::SourcePtr hup;
    dispatch::SourcePtr term;
    uint32_t signalsReceived = 0;  // on `queue` only
    std::mutex coreMutex;
    std::weak_ptr<qvagentd> core;
};

SignalState& signals() {
    static SignalState* state = new SignalState;
    return *state;
}

std::shared_ptr<qvagentd> runningCore() {
    std::lock_guard lock(signals().coreMutex);
    return signals().core.lock();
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
                if (auto core = runningCore()) core->frameWorkUpdated();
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
            if (auto core = runningCore()) core->setShouldKeepRunning(false);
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

// The start-up check-in: a monitor of the network whose handler dispatches the check-in once and drops the
// monitor. It belongs to one agent-mode run; the handler reaches the core only while that run goes on: the
// end takes the lock, so a handler that fires late finds the run stopped instead of a core that is gone.
class CheckInWhenTheNetworkIsUp : public std::enable_shared_from_this<CheckInWhenTheNetworkIsUp> {
public:
    explicit CheckInWhenTheNetworkIsUp(qvagentd& core) : core_(&core) {}

    void start() {
        auto handled = std::make_shared<std::atomic<bool>>(false);
        auto monitor = NetworkReachability::initWithAvailableHandler([weak = weak_from_this(), handled](bool) {
            if (auto self = weak.lock()) self->checkIn();
            handled->store(true);
            if (auto self = weak.lock()) self->dropMonitor();
            return true;
        });
        std::lock_guard lock(monitorMutex_);
        // The handler may have run, and found nothing to drop, before the monitor was stored.
        if (!handled->load()) monitor_ = std::move(monitor);
    }

    void stop() {
        {
            std::lock_guard lock(checkInMutex_);
            core_ = nullptr;
        }
        dropMonitor();
    }

private:
    void checkIn() {
        std::lock_guard lock(checkInMutex_);
        if (!core_) return;
        AGENT_LOG(BXLogCategoryRegistration, BXLogLevelInfo, "Network available, running checkin...");
        // A task that cannot be made must not take the monitor's queue down with it.
        __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(
            BXLogCategoryRegistration, "Error dispatching checkin", [&] {
                core_->dispatchTask(nativeId(ak::ids::AgentUpdaterEngine), nativeId(ak::ids::CheckInOperation),
                                    std::string(ak::ids::CheckInUpdateAllParameter), false, 1);
            });
    }

    void dropMonitor() {
        std::shared_ptr<NetworkReachability> old;
        std::lock_guard lock(monitorMutex_);
        old = std::move(monitor_);
    }

    std::mutex checkInMutex_;
    qvagentd* core_;  // under checkInMutex_; null once the run stops
    std::mutex monitorMutex_;
    std::shared_ptr<NetworkReachability> monitor_;
};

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

int32_t agentRun(Daemon& owner, const AgentModeParts& parts) {
    qvagentd& daemon = owner.core();
    {
        SignalState& state = signals();
        std::lock_guard lock(state.coreMutex);
        state.core = owner.coreHandle();
    }
    makeSignalSources();
    const AgentConfiguration& configuration = daemon.configuration();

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

    // Earlier versions wrote the data folder's files readable by every account (policies carry secrets) and
    // its folders listable by every account.
    if (const std::string data = configuration.dataFolder().value_or(""); !data.empty()) {
        size_t repaired = pk::io::CDirectory::MakeContentPrivate(data);
        struct stat folder {};
        if (::lstat(data.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && (folder.st_mode & 0066) != 0 &&
            ::chmod(data.c_str(), folder.st_mode & 07711) == 0)
            ++repaired;
        if (repaired)
            AGENT_LOG(BXLogCategoryDefault, BXLogLevelInfo, "%zu items of the data folder were made private.",
                      repaired);
    }

    // Records a killed run left "Running" would stay so for good.
    OperationHistory& history = daemon.dispatcher().operationHistory();
    if (const auto ended = history.failRunning(kInterruptedReason, ns::Date::now()))
        AGENT_LOG(BXLogCategoryHistory, BXLogLevelWarning,
                  "%zu task records of an interrupted run were ended as failed.", ended);
    daemon.recordSystemStart();
    Registration(daemon, parts.registration)
        .recordFailedReRegistration(configuration.dataFolder().value_or(""),
                                    configuration.platformDescription().value_or(""));
    parts.uninstallFlag->uninstallFlagWatcherStart();
    parts.initializeLogLevel();
    owner.publishServices();
    registerSignalHandler();

    ns::DistributedNotificationCenter::defaultCenter().postNotificationName(
        configuration.manufacturerID().value_or("") + ".engines.resubscribeevents",
        ns::Dictionary{{"pid", ns::Value(static_cast<int64_t>(::getpid()))}});
    daemon.frameWorkUpdated();
    // The service engines a self-update unloaded run again, whether the update took or was rolled back.
    for (const auto& folder : agentupdate::takeServiceEngines(configuration.dataFolder().value_or("")))
        parts.launchdJobs->reconcileServices(ns::URL::fileURLWithPath(folder), false);
    parts.peerDownloadService->configurePeerDownloadService();
    AGENT_LOG(BXLogCategoryRegistration, BXLogLevelInfo, "Waiting for the network to start");
    const auto checkIn = std::make_shared<CheckInWhenTheNetworkIsUp>(daemon);
    checkIn->start();
    parts.mqttService->configureMQTTForPolicy();
    ak::diagnostics::CTelemetryDataManager::AddEvent(ak::diagnostics::CAppInsightsEvent("Agent Started"));
    AGENT_LOG(BXLogCategoryDefault, BXLogLevelDebug, "Startup took %.3f s",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    daemon.setShouldKeepRunning(true);

    // Clearing the flag wakes the loop, so a slice waits for main-queue work only: no periodic wake-up. A
    // slice ended by any other stop just rereads the flag.
    while (daemon.shouldKeepRunning()) dispatch::RunLoop::main().runFor(std::chrono::nanoseconds::max());

    // Nothing new starts once the stop has begun: within ExitTimeOut only what is in flight ends.
    daemon.setTaskDispatchAllowed(false);
    daemon.stopUpdates();
    parts.uninstallFlag->uninstallFlagWatcherStop();
    __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryDefault, "Error while stopping agent", [&] {
        daemon.setTaskDispatchAllowed(false);
        daemon.stopScheduler();
        daemon.stopResultQueue();
        daemon.recordSystemStop();
    });
    checkIn->stop();
    {
        SignalState& state = signals();
        std::lock_guard lock(state.coreMutex);
        state.core.reset();
    }
    AGENT_LOG(BXLogCategoryDefault, BXLogLevelDebug, "Agent stopped - good bye...");
    // Jobs still running are cancelled, and given a while to end, before the core object goes.
    daemon.dispatcher().cancelAllJobs(5);
    return 0;
}

}  // namespace qvagentd
