/*
 * Registers service engines with the job manager so that dispatch can reach them. A request is
 * checked first, and then either refused with a reason or stored as a service engine record under
 * its parsed id. The instances share the manager and hold only their own peer record.
 */
#include "qvagentd/EngineRequests/OperationRequest.h"

#include <utility>

#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/types/ServiceEngine.h"

#define DISPATCH_LOG(level, ...) writeToLog(BXLogCategoryDispatch, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

OperationRequest::OperationRequest(std::shared_ptr<JobManager> jobManager) : jobManager_(std::move(jobManager)) {}

ServingFactory OperationRequest::servingFactory(std::shared_ptr<JobManager> jobManager) {
    // The factory's lambda holds the manager and makes a new instance per call, each with its own
    // peer record.
    return ServingFactory::of<OperationRequestProtocol, OperationRequest>(
        OperationRequestProtocolInterface,
        [jobManager]() -> std::shared_ptr<OperationRequest> { return std::make_shared<OperationRequest>(jobManager); });
}

std::shared_ptr<OperationRequest> OperationRequest::withPeer(std::shared_ptr<const XPCSecurity> security,
                                                             std::shared_ptr<JobManager> jobManager) {
    auto served = std::make_shared<OperationRequest>(std::move(jobManager));
    served->setSecurity(std::move(security));
    return served;
}

std::shared_ptr<const XPCSecurity> OperationRequest::security() const {
    // Returns a copy taken under the lock, which stays valid after a later setSecurity.
    std::lock_guard lock(lock_);
    return security_;
}

void OperationRequest::setSecurity(std::shared_ptr<const XPCSecurity> security) {
    std::lock_guard lock(lock_);
    security_ = std::move(security);
}

void OperationRequest::requestOperations(const std::string& engineId, const Endpoint& endpoint, DictionaryReply reply) {
    const auto id = ns::UUID::fromString(engineId);
    // The id is judged first: "engine" without an endpoint is refused as an invalid id, not as a
    // missing endpoint.
    if (!id || !endpoint) {
        const char* reason = id ? kMissingEndpoint : kInvalidEngineId;
        DISPATCH_LOG(BXLogLevelError, "RequestOperations from service engine '%@' was refused: %s", engineId, reason);
        // Both refusals carry code 87; only the text tells them apart. The return after it keeps
        // the empty id from being dereferenced.
        reply(enginesdk::failureReply(kInvalidEngineIdCode, reason));
        return;
    }
    jobManager_->addServiceEngine(ServiceEngine::create(*id, endpoint, {}, {}));
    DISPATCH_LOG(BXLogLevelInfo, "RequestOperations from service engine '%@' was successful", engineId);
    reply(enginesdk::successReply(kRequested));
}
