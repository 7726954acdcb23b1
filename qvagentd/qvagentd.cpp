/*
 * Joins the daemon's services, the portable core agent and the task dispatcher into one object
 * through which results are published, tasks dispatched, policy reloaded and schedules controlled.
 * Construction runs in a fixed order: services, stored folders, the environment read from them,
 * the dispatcher, and last the agent that sends tasks to it. Results go through report to the
 * agent's handler, and tasks through DispatchOne to the agent's task dispatcher. The agent can be
 * dropped while other threads still call in, so methods take their own share of it under a mutex
 * and deal with its absence. Policy reloads run one at a time on a serial queue.
 */
#include "qvagentd/qvagentd.h"

#include <cstdlib>
#include <exception>
#include <functional>
#include <stdexcept>
#include <utility>

#include "Common/AgentKit/dispatch/DispatchTasks.h"
#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/environment/ConfigurationNames.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Dispatch/RunLoop.h"
#include "Mac/Common/Bridge/DateConversions.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/Bridge/XplatExceptionSupport.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/Agent.h"
#include "qvagentd/DaemonParts.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/Updater/Updater.h"
#include "qvagentd/WebRelay/WebRelay.h"
#include "qvagentd/dispatcher/Dispatcher.h"

// Macros rather than functions, so that the file, line and function in the log are those of the
// place that logs.
#define DAEMON_LOG(category, level, ...) writeToLog(category, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define DAEMON_TRACE(category, marker, ...) writeTraceToLog(category, marker, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace qvagentd {

namespace {

// Stands in for an absent instance id in log text only; the core's handler receives an empty
// string instead.
constexpr const char* kNotSpecified = "not specified";
constexpr int64_t kParamErr = -50;
// The core's number for a start at boot. Callers of getScheduleNextTrigger see a different
// numbering, where boot is 0 and everything else is 1.
constexpr int32_t kBootTrigger = 1;

std::string InstanceText(const std::optional<std::string>& instanceId) {
    return instanceId ? *instanceId : std::string(kNotSpecified);
}

// The folders the portable core's environment reads, from the installation's configuration.
void StoreInstallationFolders(const AgentConfiguration& configuration, pk::CConfigurationStore& store) {
    // The folder values are written at each construction, and an unset one is stored as an empty
    // string, so nothing from an earlier configuration remains.
    store.SetValue(ak::ConfigurationNames::apiBasePath, configuration.uriPrefix().value_or(""));
    store.SetValue(ak::ConfigurationNames::dataDirectory, configuration.dataFolder().value_or(""));
    store.SetValue(ak::ConfigurationNames::enginesDirectory,
                   configuration.enginesFolder() ? configuration.enginesFolder()->path() : std::string());
    // Unlike the folders, this is only a starting value: one already in the store is kept.
    if (!store.ValueExists("maxHistories")) store.SetValue("maxHistories", configuration.maxHistories().value_or(""));
}

}  // namespace

// What dispatch operations reach when an engine fails: the short publishError of this object, as long as it
// lives (its destructor waits for a call in progress).
class qvagentd::FacadeErrorPublisher final : public ErrorPublisher {
public:
    // Holds a plain pointer without ownership, so the daemon must call detach before it goes away.
    explicit FacadeErrorPublisher(qvagentd* daemon) : daemon_(daemon) {}
    // The lock is held through the whole call into the daemon, which is what makes detach wait for
    // it. Nothing reached from that call may therefore call detach on the same thread. After
    // detach, errors are dropped silently.
    void publishError(uint32_t errorNumber, const std::string& description, const ns::UUID& engineId) override {
        std::lock_guard lock(mutex_);
        if (daemon_) daemon_->publishError(errorNumber, description, engineId);
    }
    // Once this returns, no call is still inside the daemon through this object and no later one
    // will get there.
    void detach() {
        std::lock_guard lock(mutex_);
        daemon_ = nullptr;
    }

private:
    std::mutex mutex_;
    // Guarded by mutex_ and null after detach.
    qvagentd* daemon_;
};

namespace {

// Takes the configuration as an argument because the constructor needs the folder in its
// initialiser list, before services_ is filled. An unset folder becomes an empty path.
std::filesystem::path DataFolder(const AgentConfiguration& configuration) {
    return configuration.dataFolder().value_or("");
}

}  // namespace

const AgentConfiguration& qvagentd::configuration() const { return context().configuration(); }

// The installation history reads the configuration through the services parameter, so that has to
// happen here in the initialiser list: the first statement of the body moves the parameter away.
qvagentd::qvagentd(CoreServices services, EndpointFinder findEndpoint)
    : jobManager_(JobManager::create()),
      installationHistory_(std::make_shared<InstallationHistory>(
          DataFolder(services.context.get().configuration()),
          services.context.get().configuration().platformDescription().value_or(""))),
      webRelay_(std::make_shared<WebRelay>()),
      reloadQueue_(dispatch::Queue::createSerial("com.brellix.agent.reload")) {
    // The hooks receive this object while it is still being built. Until the constructor sets
    // agent_ further down, agent() returns null to anything that asks.
    services_ = buildCoreParts(std::move(services), coreHooks(*this, std::move(findEndpoint)));
    StoreInstallationFolders(configuration(), services_.stores.Low());
    // The environment every part reads is the core's store's, with the folders just stored.
    ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(services_.stores.Low()));
    // Made before the dispatcher, which takes it, so that failing engines have somewhere to report
    // from the start.
    errorPublisher_ = std::make_shared<FacadeErrorPublisher>(this);
    // Goes to both the dispatcher and the agent, so only the later of the two uses may move it.
    auto rebootLocks = services_.makeRebootLocks(QVAgent::RebootLockNotifyUser(services_.stores.Low()));
    dispatcher_ = std::make_shared<Dispatcher>(
        jobManager_, DataFolder(configuration()) / std::string(OperationHistory::kFileName), errorPublisher_,
        rebootLocks, TaskOperations::Places{configuration().enginesFolder(), configuration().platformManifestKey()});
    // The core's tasks go to what the parts make of this dispatcher: itself, or a test's recorder.
    auto taskDispatcher = services_.makeTaskDispatcher(dispatcher_);
    // Stops construction here, because DispatchOne later dereferences the agent's task dispatcher
    // without testing it.
    if (!taskDispatcher) throw std::invalid_argument("The daemon's services made no task dispatcher");
    agent_ = std::make_shared<QVAgent::CAgent>(services_, std::move(rebootLocks), std::move(taskDispatcher));
    // Opened last, once there is an agent to take tasks; the destructor closes it first.
    taskDispatchAllowed_ = true;
}

// The order matters: new tasks are refused first, then the updater and the error publisher let go
// of this object, and only then are the agent and the dispatcher released.
qvagentd::~qvagentd() {
    taskDispatchAllowed_ = false;
    if (auto updater = std::dynamic_pointer_cast<Updater>(services_.updater)) updater->detach();
    // Has to come before the dispatcher is released: operations that outlive this object keep the
    // publisher and could otherwise call back through a dangling pointer.
    errorPublisher_->detach();
    resetAgent();
    // Running jobs are cancelled (once a core object still held elsewhere lets it go); what still runs keeps
    // the dispatcher's shared state, not this object.
    dispatcher_.reset();
    // A reload queued by nobody can still be running only inside a caller's frameWorkUpdated, which holds
    // this object: nothing is left on the queue here.
}

// Returns a share, not a reference, so the agent stays alive for the caller even if resetAgent
// runs on another thread meanwhile.
std::shared_ptr<QVAgent::CAgent> qvagentd::agent() const {
    std::lock_guard lock(agentMutex_);
    return agent_;
}

// For callers that cannot go on without an agent: the process ends if there is none. The returned
// pointer carries no ownership, so it must not be kept beyond resetAgent.
QVAgent::CAgent* qvagentd::qvAgent() {
    auto current = agent();
    if (!current) {
        DAEMON_LOG(BXLogCategoryDefault, BXLogLevelCritical, "No agent instance! Will terminate.");
        std::abort();
    }
    return current.get();
}

// The flag is stored before the main loop is stopped, so code that resumes after the loop already
// sees it as false. Passing true only sets the flag and does not start the loop again.
void qvagentd::setShouldKeepRunning(bool keepRunning) {
    shouldKeepRunning_->store(keepRunning);
    if (!keepRunning) dispatch::RunLoop::main().stop();
}

// Does nothing if the services came with an updater of another class.
void qvagentd::stopUpdates() {
    if (auto updater = std::dynamic_pointer_cast<Updater>(services_.updater)) updater->stop();
}

void qvagentd::resetAgent() {
    // Declared outside the locked block so that the agent is destroyed after the mutex is
    // released. Its destruction may take long or lead back to agent(), which needs the same mutex.
    std::shared_ptr<QVAgent::CAgent> old;
    {
        std::lock_guard lock(agentMutex_);
        old = std::move(agent_);
    }
}

// ---- policy and result queue ----

void qvagentd::frameWorkUpdated() {
    // Carries an exception out of the block that runs on the queue, to be thrown again in the
    // caller once all the steps are done.
    std::exception_ptr failure;
    auto reload = [&] {
        try {
            // Results are held back while the policy changes. They start again only if the agent
            // reports that the framework was updated; without an agent, or after an exception, the
            // queue stays stopped.
            stopResultQueue();
            auto current = agent();
            if (current && current->FrameworkUpdated()) {
                startResultQueue();
                services_.initializeLogLevel();
                services_.mqttService->configureMQTTForPolicy();
                services_.peerDownloadService->configurePeerDownloadService();
            }
        } catch (...) {
            failure = std::current_exception();
        }
        // Identity and folder changes of registration or update take effect, whatever the reload did.
        try {
            ak::CAgentEnvironment::ResetDefault(ak::CAgentEnvironment::Read(services_.stores.Low()));
        } catch (...) {
            // The first failure is the one reported; a second one here does not replace it.
            if (!failure) failure = std::current_exception();
        }
        // The console certificate of a registration or a new policy reaches the next document.
        services_.senderFacts->Changed();
    };
    // A reload requested from within the queue runs directly, since a synchronous call from a
    // serial queue to itself would never return. In both cases the caller waits for the end, so
    // the references the block captured remain valid.
    if (reloadQueue_->isCurrent())
        reload();
    else
        reloadQueue_->sync(reload);
    if (failure) std::rethrow_exception(failure);
}

// Without an agent, as during shutdown, there is nothing to start and the call returns quietly.
// The local share keeps the agent alive until the call has finished.
void qvagentd::startResultQueue() {
    auto current = agent();
    if (!current) return;
    __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryDefault, "Error starting result reporter",
                                                        [&] { current->StartResultQueue(); });
}

void qvagentd::stopResultQueue() {
    auto current = agent();
    if (!current) return;
    __GetLogExceptionsImp(__func__, __FILE__, __LINE__)(BXLogCategoryDefault, "Error stopping result reporter",
                                                        [&] { current->StopResultQueue(); });
}

// ---- results ----

// Both kinds of result go to the core's handler; without one, or when it throws, the caller gets the error.
ns::ErrorPtr qvagentd::report(const char* function,
                              const std::function<void(ak::results::IResultReportHandler&)>& send) const {
    // Held until send returns, because the handler is a plain pointer obtained from this agent.
    auto current = agent();
    ak::results::IResultReportHandler* handler = current ? current->GetResultReportHandler() : nullptr;
    if (!handler) return ns::Error::make("PublishResult", -1728, "No results reporter");
    // Passes on the public method's name, so that a failure is attributed to publishResults or
    // publishError and not to this helper.
    return __GetReturnExceptionAsNSErrorImp(function, __FILE__, __LINE__)(BXLogCategoryPublish, "PublishResults",
                                                                          [&] { send(*handler); });
}

bool qvagentd::publishResults(const ns::Data& results, const ns::UUID& engineId, const std::string& documentId,
                              const std::optional<std::string>& instanceId, ns::ErrorPtr* error) {
    DAEMON_TRACE(BXLogCategoryPublish, BXTraceFunctionMarkerEnter, "engine=%@, type=%@, instance=%@",
                 engineId.UUIDString(), documentId, InstanceText(instanceId));
    DAEMON_LOG(BXLogCategoryPublish, BXLogLevelDebug, "PublishResults: engine=%@, type=%@, instance=%@, size=%zu",
               engineId.UUIDString(), documentId, InstanceText(instanceId), results.size());

    // The ids are converted inside the callback, so a conversion that throws is returned as an
    // error like a failure of the handler. A malformed document type thus fails a normal result,
    // unlike in publishError.
    const ns::ErrorPtr failure = report(__func__, [&](ak::results::IResultReportHandler& handler) {
        const pk::CGuid engine = convertNativeToX(engineId);
        const pk::CGuid documentType(documentId);
        handler.ReportResult(engine, documentType, instanceId.value_or(""), results);
    });

    // A caller that passes error gets the outcome there, null on success, and nothing is logged as
    // an error. Without it the log is the only trace of the lost result.
    if (error)
        *error = failure;
    else if (failure)
        DAEMON_LOG(BXLogCategoryPublish, BXLogLevelError,
                   "Error publishing result type %@ for engine %@: %@. The result will be discarded.", documentId,
                   engineId.UUIDString(), failure);
    DAEMON_TRACE(BXLogCategoryPublish, BXTraceFunctionMarkerLeave, "%s", failure ? "False" : "True");
    return !failure;
}

bool qvagentd::publishError(uint64_t errorNumber, const std::optional<std::string>& description,
                            const ns::UUID& engineId, const std::optional<std::string>& documentId,
                            const std::optional<std::string>& instanceId, ns::ErrorPtr* error) {
    // For log text only; the handler gets the document type worked out in the callback below.
    const std::string documentText = documentId.value_or("(null)");
    DAEMON_TRACE(BXLogCategoryPublish, BXTraceFunctionMarkerEnter, "%lu, %@, %@, %@, %@", errorNumber,
                 description.value_or("(null)"), engineId.UUIDString(), documentText, InstanceText(instanceId));
    DAEMON_LOG(BXLogCategoryPublish, BXLogLevelDebug, "PublishError: engine=%@, type=%@, instance=%@, error=%lu",
               engineId.UUIDString(), documentText, InstanceText(instanceId), errorNumber);

    const ns::ErrorPtr failure = report(__func__, [&](ak::results::IResultReportHandler& handler) {
        const pk::CGuid engine = convertNativeToX(engineId);
        // A malformed document type never fails an error result: it goes out as the dispatcher's.
        std::optional<ns::UUID> parsed = documentId ? ns::UUID::fromString(*documentId) : std::nullopt;
        // Covers both an absent and an unreadable id: each leaves parsed empty, and the
        // dispatcher's id is used.
        const pk::CGuid documentType = parsed ? convertNativeToX(*parsed) : ak::ids::Dispatcher;
        // The handler takes 32 bits, so only the low half of a larger number is passed on:
        // 4294967297 arrives as 1.
        handler.ReportError(engine, documentType, instanceId.value_or(""), static_cast<uint32_t>(errorNumber),
                            description.value_or(""));
    });

    if (error)
        *error = failure;
    else if (failure)
        DAEMON_LOG(BXLogCategoryPublish, BXLogLevelError,
                   "Error publishing error result type %@ for engine %@: %@. The error result will be discarded.",
                   documentText, engineId.UUIDString(), failure);
    DAEMON_TRACE(BXLogCategoryPublish, BXTraceFunctionMarkerLeave, "%s", failure ? "False" : "True");
    return !failure;
}

// The short form FacadeErrorPublisher uses. It names no document type, so the error goes out as
// the dispatcher's, and it passes no error pointer, so a failure to publish is logged.
void qvagentd::publishError(uint64_t errorNumber, const std::string& description, const ns::UUID& engineId) {
    DAEMON_TRACE(BXLogCategoryPublish, BXTraceFunctionMarkerEnter, "%lu, %@, %@", errorNumber, description,
                 engineId.UUIDString());
    publishError(errorNumber, std::optional<std::string>(description), engineId, std::nullopt, std::nullopt, nullptr);
}

// ---- tasks ----

namespace {

// The common path of both dispatchTask forms, which differ only in how setData fills the task. An
// empty result means either that dispatching is closed or that no task id came back.
std::optional<ns::UUID> DispatchOne(const std::shared_ptr<QVAgent::CAgent>& agent, bool allowed,
                                    const ns::UUID& engineId, const ns::UUID& operationId,
                                    const std::function<void(ak::dispatch::CTask&)>& setData, bool localOnly,
                                    int32_t callerType) {
    if (!allowed || !agent) {
        DAEMON_LOG(BXLogCategoryJobManagement, BXLogLevelWarning,
                   "Task dispatching currently stopped - not dispatching operation %@ for engine %@.",
                   operationId.UUIDString(), engineId.UUIDString());
        return std::nullopt;
    }
    ak::dispatch::CTask task;
    task.engineId = convertNativeToX(engineId);
    task.operationId = convertNativeToX(operationId);
    // Runs before the caller type and the local flag are set, so the arguments decide those two
    // whatever setData does.
    setData(task);
    task.callerType = callerType;
    task.localOnly = localOnly;
    const ns::Value taskId = convertXToNative(ak::dispatch::DispatchTask(task, *agent->m_taskDispatcher));
    // The converted value can hold something other than a UUID, so it is tested before it is used.
    if (const ns::UUID* uuid = taskId.uuid()) return *uuid;
    return std::nullopt;
}

}  // namespace

std::optional<ns::UUID> qvagentd::dispatchTask(const ns::UUID& engineId, const ns::UUID& operationId,
                                               const ns::Data& taskData, bool localOnly, int32_t callerType) {
    // The share returned by agent() lives until DispatchOne has returned, so a concurrent
    // resetAgent cannot destroy the agent in the middle of it.
    return DispatchOne(
        agent(), taskDispatchAllowed(), engineId, operationId,
        [&](ak::dispatch::CTask& task) { task.taskData = taskData; }, localOnly, callerType);
}

std::optional<ns::UUID> qvagentd::dispatchTask(const ns::UUID& engineId, const ns::UUID& operationId,
                                               const std::string& taskDataID, bool localOnly, int32_t callerType) {
    // Only the id of the data goes into the task here; taskData is left as it was created.
    return DispatchOne(
        agent(), taskDispatchAllowed(), engineId, operationId,
        [&](ak::dispatch::CTask& task) { task.taskDataId = taskDataID; }, localOnly, callerType);
}

// ---- schedules ----

bool qvagentd::enableSchedule(const std::string& name, ns::ErrorPtr* error) {
    DAEMON_LOG(BXLogCategoryJobManagement, BXLogLevelInfo, "Starting the scheduler (%@).", name);
    ns::ErrorPtr failure;
    // The clauses run from the most specific type to the most general. With pk::CException first,
    // an unknown name would lose its own code of -50.
    try {
        auto current = agent();
        // Thrown inside the try block, so a missing agent reaches the caller as an error in the
        // same way as a scheduler failure.
        if (!current) throw pk::CInvalidOperationException("No agent instance", __func__, __FILE__, __LINE__);
        current->m_scheduler.Enable(name.c_str());
    } catch (const pk::CArgumentOutOfRangeException& e) {
        // An unknown schedule name answers paramErr, not the argument family's code.
        failure = errorWithDomain("Scheduler", kParamErr, e);
    } catch (const pk::CException& e) {
        failure = errorWithDomain("Scheduler", e);
    } catch (const std::exception& e) {
        failure = errorWithDomain("Scheduler", e);
    }
    // Written on success too, where it becomes null and clears whatever the caller had there.
    if (error) *error = failure;
    return !failure;
}

std::vector<std::string> qvagentd::getSchedules(uint32_t type) {
    DAEMON_LOG(BXLogCategoryJobManagement, BXLogLevelInfo, "Retrieving schedule names of type (%d).", type);
    auto current = agent();
    // Unlike enableSchedule, this has no error parameter, so a missing agent or a scheduler
    // failure reaches the caller as an exception.
    if (!current) throw pk::CInvalidOperationException("No agent instance", __func__, __FILE__, __LINE__);
    return current->m_scheduler.GetScheduleNames(type);
}

ScheduleNextTrigger qvagentd::getScheduleNextTrigger(const std::string& name) {
    DAEMON_LOG(BXLogCategoryJobManagement, BXLogLevelInfo, "Get next schedule trigger for (%@).", name);
    auto current = agent();
    if (!current) throw pk::CInvalidOperationException("No agent instance", __func__, __FILE__, __LINE__);
    const auto next = current->m_scheduler.GetScheduleNextTrigger(name.c_str());
    // Translates the core's type: 1 becomes trigger 0 with no date, because the next boot has no
    // known time. Any other type becomes trigger 1 with the next time.
    if (static_cast<int32_t>(next.type) == kBootTrigger) return ScheduleNextTrigger::initWithTrigger(0, {});
    const ns::Value date = convertXToNative(next.time);
    // The date is left out if the core's time does not convert to one, so callers must expect
    // trigger 1 without a date.
    return ScheduleNextTrigger::initWithTrigger(1, date.date() ? std::optional<ns::Date>(*date.date()) : std::nullopt);
}

void qvagentd::stopScheduler() {
    DAEMON_LOG(BXLogCategoryJobManagement, BXLogLevelInfo, "Stopping the scheduler.");
    // With no agent there is no scheduler to stop, so a call during or after shutdown has no
    // effect.
    if (auto current = agent()) current->StopScheduler();
}

}  // namespace qvagentd
