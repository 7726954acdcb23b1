/*
 * Serves engines' requests to subscribe to job events and to drop subscriptions. A subscription is
 * the request's dictionary with the daemon's own knowledge of the peer written over it, and it
 * lives in the job manager, which the served instances share. Each instance keeps only its peer
 * record, guarded by a lock. Both calls change the manager's list, wait for that change, and only
 * then reply.
 */
#include "qvagentd/EngineRequests/EventRequest.h"

#include <utility>

#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "qvagentd/JobManager.h"

#define LISTENERS_LOG(level, ...) \
    writeToLog(BXLogCategoryXPCListeners, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

ns::Value valueOf(const ns::Dictionary& d, std::string_view key) {
    // A key the request lacks gives an empty value, so logging an incomplete request does not
    // throw.
    const auto found = d.find(key);
    return found == d.end() ? ns::Value() : found->second;
}

}  // namespace

EventRequest::EventRequest(std::shared_ptr<JobManager> jobManager) : jobManager_(std::move(jobManager)) {}

ServingFactory EventRequest::servingFactory(std::shared_ptr<JobManager> jobManager) {
    // Each call of the inner lambda makes a new instance, so peer records are not mixed, while the
    // captured manager is common to them.
    return ServingFactory::of<EventNotificationProtocol, EventRequest>(
        EventNotificationProtocolInterface,
        [jobManager]() -> std::shared_ptr<EventRequest> { return std::make_shared<EventRequest>(jobManager); });
}

std::shared_ptr<EventRequest> EventRequest::withPeer(std::shared_ptr<const XPCSecurity> security,
                                                     std::shared_ptr<JobManager> jobManager) {
    auto served = std::make_shared<EventRequest>(std::move(jobManager));
    served->setSecurity(std::move(security));
    return served;
}

std::shared_ptr<const XPCSecurity> EventRequest::security() const {
    // The pointer is copied under the lock, so a caller keeps its record alive even if setSecurity
    // replaces it meanwhile.
    std::lock_guard lock(lock_);
    return security_;
}

void EventRequest::setSecurity(std::shared_ptr<const XPCSecurity> security) {
    std::lock_guard lock(lock_);
    security_ = std::move(security);
}

void EventRequest::subscribe(const ns::Value& request, const Endpoint& endpoint, DictionaryReply reply) {
    const auto peer = security();
    // No peer record and a peer without a manifest key both end as "".
    const std::string manifestKey = peer ? peer->engineManifestKey().value_or("") : std::string();
    ns::Dictionary subscription = request.dictionary() ? *request.dictionary() : ns::Dictionary{};
    LISTENERS_LOG(BXLogLevelVerbose,
                  "EventRequest subscribe - type: %@, engine: %@, engineEndpoint: %@, pid: %d, subscription: %@",
                  valueOf(subscription, kEventTypeKey), manifestKey, endpoint ? endpoint->socketPath() : "(null)",
                  peer ? int(peer->remoteProcessIdentifier()) : -1, valueOf(subscription, kRequestIDKey));
    // What the daemon knows of the peer replaces what the request says about it.
    subscription.erase(std::string(kEngineEndpointKey));
    // With a null endpoint the key stays absent, because the erase has already removed what the
    // request claimed.
    if (endpoint) subscription.insert_or_assign(std::string(kEngineEndpointKey), endpoint->encode());
    subscription.insert_or_assign(std::string(kEngineManifestKeyKey), manifestKey);
    jobManager_->addEventRequest(std::move(subscription));
    // One wait on the manager's queue: the subscription is listed before the engine hears it is.
    (void)jobManager_->eventRequests();
    reply(enginesdk::successReply(kSubscribed));
}

void EventRequest::unsubscribe(const std::string& requestID, DictionaryReply reply) {
    const auto peer = security();
    LISTENERS_LOG(BXLogLevelVerbose, "EventRequest unsubscribe - pid: %d, subscription: %@",
                  peer ? int(peer->remoteProcessIdentifier()) : -1, requestID);
    // The outcome of the removal is not looked at, so an id that matches nothing gets the same
    // success reply.
    jobManager_->removeEventRequest(requestID);
    (void)jobManager_->eventRequests();
    reply(enginesdk::successReply(kUnsubscribed));
}
