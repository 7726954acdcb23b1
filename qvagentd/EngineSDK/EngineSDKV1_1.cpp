/*
 * Registers engines with the daemon and starts the work of those that belong to a running task.
 * engineRegistration refuses a missing endpoint, then branches on the instance id: a service
 * engine is recorded with the job manager, any other id is looked up as a task. Each path through
 * registration sends exactly one reply, with an empty value and either no error or the reason. For
 * a task the order matters: snapshot, subscription to cancellation, reply, and last the call to
 * the engine from a global queue. The two publish methods only trace and hand over to the shared
 * publishing base class.
 */
#include "qvagentd/EngineSDK/EngineSDKV1_1.h"

#include <optional>
#include <stdexcept>
#include <utility>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKConstants.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"
#include "qvagentd/types/ServiceEngine.h"

// A macro and not a function, so that file, line and function name are those of the place of use.
// Inside a lambda the function name is that of its call operator.
#define REGISTRATION_LOG(level, ...) \
    writeToLog(BXLogCategoryRegistration, level, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define PUBLISH_TRACE(...) \
    writeTraceToLog(BXLogCategoryPublish, BXTraceFunctionMarkerEnter, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Accepts a null endpoint, because the entry trace of engineRegistration prints the endpoint
// before it is checked.
std::string endpointText(const enginesdk::Endpoint& endpoint) { return endpoint ? endpoint->socketPath() : "(null)"; }

}  // namespace

EngineSDKV1_1::EngineSDKV1_1(std::shared_ptr<qvagentd::qvagentd> daemon)
    : EngineSDKPublishing(std::move(daemon), "the engine SDK's registration service was made without its daemon core") {
}

ServingFactory EngineSDKV1_1::servingFactory(std::shared_ptr<qvagentd::qvagentd> daemon) {
    // The inner lambda makes a new object on each call, all sharing one daemon. It holds the
    // daemon by shared pointer, so the factory keeps the core alive as long as it exists itself.
    return ServingFactory::of<EngineSDKProtocolv1_1, EngineSDKV1_1>(
        EngineSDKProtocolv1_1Interface,
        [daemon]() -> std::shared_ptr<EngineSDKV1_1> { return std::make_shared<EngineSDKV1_1>(daemon); });
}

std::shared_ptr<EngineSDKV1_1> EngineSDKV1_1::withPeer(std::shared_ptr<const XPCSecurity> security,
                                                       std::shared_ptr<qvagentd::qvagentd> daemon) {
    auto served = std::make_shared<EngineSDKV1_1>(std::move(daemon));
    // Set before the object is handed out, so that the first call already finds its peer record.
    served->setSecurity(std::move(security));
    return served;
}

std::shared_ptr<EngineSDKV1_1> EngineSDKV1_1::withPeer(std::shared_ptr<const XPCSecurity> security,
                                                       qvagentd::qvagentd* daemon) {
    // Sharing ownership with an empty pointer gives a shared_ptr that points to the daemon but
    // counts and deletes nothing. The caller must keep the daemon alive longer than the returned
    // object.
    return withPeer(std::move(security), std::shared_ptr<qvagentd::qvagentd>(std::shared_ptr<void>(), daemon));
}

void EngineSDKV1_1::engineRegistration(const std::string& engineId, const std::string& instanceId,
                                       const Endpoint& endpoint, ValueReply reply) {
    writeTraceToLog(BXLogCategoryRegistration, BXTraceFunctionMarkerEnter, __FILE__, __LINE__, __func__, "%@, %@, %@",
                    engineId, instanceId, endpointText(endpoint));
    if (!endpoint) {
        // Nothing could ever reach the engine: refused before anything is recorded.
        REGISTRATION_LOG(BXLogLevelError, "error: registration of engine %@ (%@) without an endpoint", engineId,
                         instanceId);
        reply(ns::Value(),
              enginesdk::replyError(enginesdk::kAgentErrorDomain, kRefusedRegistrationCode, kMissingEndpoint));
        return;
    }
    // Only this exact text selects the service path. Any other instance id, even one that is no
    // UUID, is treated as a task's id and ends in the "no job" answer if nothing is found.
    if (instanceId == NC_ServiceEngine)
        registerServiceEngine(engineId, endpoint, reply);
    else
        registerForTask(instanceId, endpoint, reply);
}

void EngineSDKV1_1::registerServiceEngine(const std::string& engineId, const Endpoint& endpoint,
                                          const ValueReply& reply) {
    const auto id = ns::UUID::fromString(engineId);
    if (!id) {
        REGISTRATION_LOG(BXLogLevelError, "error: service engine id '%@' is no UUID", engineId);
        reply(ns::Value(),
              enginesdk::replyError(enginesdk::kAgentErrorDomain, kRefusedRegistrationCode, kInvalidEngineId));
        return;
    }
    // Recorded before the reply, so an engine that hears of success is already known to the job
    // manager.
    daemon().jobManager().addServiceEngine(ServiceEngine::create(*id, endpoint, {}, {}));
    reply(ns::Value(), ns::ErrorPtr());
}

void EngineSDKV1_1::registerForTask(const std::string& instanceId, const Endpoint& endpoint, const ValueReply& reply) {
    const auto peer = security();
    // Without a peer record the key is empty and the pid is -1. Registration goes on all the same.
    const std::string manifestKey = peer ? peer->engineManifestKey().value_or("") : std::string();
    const int pid = peer ? int(peer->remoteProcessIdentifier()) : -1;

    const auto taskId = ns::UUID::fromString(instanceId);
    // An id that is no UUID skips the lookup. Together with the next line this folds a malformed
    // id, an unknown task and a known one into a single optional, so one test below covers them.
    const RunnableParametersPtr task = taskId ? daemon().dispatcher().findTask(*taskId) : nullptr;
    // A copy of the values is taken once, so that status, operation id and data are read from the
    // same snapshot even if the task changes meanwhile.
    const std::optional<RunnableParameters::Values> running = task ? std::optional(task->snapshot()) : std::nullopt;

    // The default for every case but a running task; only the branch below replaces it.
    std::string operation = kOperationCancelled;
    std::optional<ns::Data> operationData;
    ns::ErrorPtr error;
    if (running && running->status == RunnableParameters::kRunning) {
        // A running task without an operation id sends an empty text, not "CANCELLED".
        operation = running->operationId ? running->operationId->UUIDString() : std::string();
        operationData = running->engineData;
        // Named after the task, so that the end of its job removes it as it removes the job's own
        // subscriptions; a new id each time would outlive every task and pile up in a running daemon.
        const std::string requestID = taskId->UUIDString();
        // Subscribed before the reply and before the engine is given its operation, so a
        // cancellation that comes after the operation finds the subscription in place.
        daemon().jobManager().addEventRequest(ns::Dictionary{
            {std::string(kEngineEndpointKey), endpoint->encode()},
            {std::string(kEventTypeKey), ns::Value(static_cast<int64_t>(kJobEventTaskCancelled))},
            {std::string(kRequestIDKey), requestID},
            {std::string(kEngineManifestKeyKey), manifestKey},
        });
        REGISTRATION_LOG(BXLogLevelVerbose,
                         "auto-subscribe engine for task cancelled events - engine: %@, engineEndpoint = %@, pid = "
                         "%d, subscription %@",
                         manifestKey, endpointText(endpoint), pid, requestID);
    } else {
        // The engine hears of this twice: the reply carries the error, and the call below still
        // goes out with "CANCELLED" and no data.
        error = enginesdk::replyError(enginesdk::kAgentErrorDomain, kNoJobCode, kNoJob);
        REGISTRATION_LOG(BXLogLevelError, "error: %@", error);
    }
    reply(ns::Value(), error);

    // On its own connection after the reply: the engine takes the operation whenever it comes.
    dispatch::Queue::global()->async([endpoint, manifestKey, pid, operation = std::move(operation), jobId = instanceId,
                                      operationData = std::move(operationData)] {
        auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
        // The interface has to be set and the connection resumed before the first message is sent
        // through its proxy.
        connection->setRemoteObjectInterface(OCAgentToEngineProtocolInterface());
        connection->resume();
        REGISTRATION_LOG(BXLogLevelDebug, "calling engine %@ (%@, pid %d) for operation %@", manifestKey,
                         endpointText(endpoint), pid, operation);
        connection->remoteObjectProxy<OCAgentToEngineProtocol>()->doOperation(operation, jobId, operationData);
        REGISTRATION_LOG(BXLogLevelDebug, "done calling engine %@ (%@, pid %d) for operation %@", manifestKey,
                         endpointText(endpoint), pid, operation);
        // The connection is made for this one call. The cancellation subscription does not depend
        // on it, as it holds its own encoded form of the endpoint.
        connection->invalidate();
    });
}

void EngineSDKV1_1::publishResult(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                                  const std::string& resultType, bool localOnly, const std::optional<ns::Data>& results,
                                  ValueReply reply) {
    PUBLISH_TRACE("%@, %@, %@, %@, %d", engineId, operationId, jobId, resultType, int(localOnly));
    // Version 1.3's publication without an instance id.
    publishResultForInstance(engineId, operationId, jobId, resultType, std::nullopt, localOnly, results, reply);
}

void EngineSDKV1_1::publishError(const std::string& engineId, const std::string& operationId, const std::string& jobId,
                                 const std::string& resultType, bool localOnly, const ns::Value& errorNumber,
                                 const std::string& errorDescription, ValueReply reply) {
    // The trace narrows the error number to 32 bits, so a value of 4294967295 shows as -1. The
    // publication below receives errorNumber as it came, and the description is left out of the
    // trace.
    PUBLISH_TRACE("%@, %@, %@, %@, %d, %@", engineId, operationId, jobId, resultType, int(localOnly),
                  std::to_string(static_cast<int32_t>(errorNumberValue(errorNumber))));
    publishErrorForInstance(engineId, operationId, jobId, resultType, std::nullopt, localOnly, errorNumber,
                            errorDescription, reply);
}
