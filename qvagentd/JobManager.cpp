/*
 * Keeps a list of event subscriptions and pushes a posted event over XPC to the engines subscribed
 * to its event type. Adding, removing and posting only queue a block, so the list changes on one
 * serial queue, in the order of the calls. A delivery opens a connection for each matching
 * subscription that has an endpoint and queues its close behind itself. An endpoint that turns out
 * to be invalid feeds back into the list as a queued removal. The map of service engines stands
 * apart from all this, under its own mutex.
 */
#include "qvagentd/JobManager.h"

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"

#define JOB_LOG(level, ...) writeToLog(BXLogCategoryJobManagement, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Shared by all managers of the process, and atomic because it is read and raised outside any
// common lock.
std::atomic<uint64_t> gNotificationNumber{1};

// Numeric equality across signed, unsigned and real numbers: an event typed as unsigned 0 reaches a
// subscription made with signed 0.
bool sameNumber(const ns::Value& a, const ns::Value& b) {
    if (!a.isNumber() || !b.isNumber()) return false;
    // Integers are compared as integers first, since a double cannot tell 2^53 from 2^53 + 1. Two
    // values above the signed range are settled by the unsigned line. For -1 against 2^63 neither
    // type holds both, so they fall through and count as unequal.
    if (auto x = a.int64Value(), y = b.int64Value(); x && y) return *x == *y;
    if (auto x = a.uint64Value(), y = b.uint64Value(); x && y) return *x == *y;
    if (a.isInteger() && b.isInteger()) return false;  // one does not fit the other's range
    return a.doubleValue() == b.doubleValue();
}

const ns::Value* find(const ns::Dictionary& d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : &it->second;
}

std::string textOf(const ns::Dictionary& d, std::string_view key) {
    const ns::Value* v = find(d, key);
    return v && v->string() ? *v->string() : std::string();
}

std::shared_ptr<const ns::NSXPCListenerEndpoint> endpointOf(const ns::Dictionary& d) {
    const ns::Value* v = find(d, kEngineEndpointKey);
    return v ? ns::NSXPCListenerEndpoint::decode(*v) : nullptr;
}

}  // namespace

std::shared_ptr<JobManager> JobManager::create() { return std::shared_ptr<JobManager>(new JobManager()); }

JobManager::JobManager() : syncQueue_(dispatch::Queue::createSerial("com.brellix.agent.job-manager")) {}

JobManager::~JobManager() = default;

uint64_t JobManager::nextNotificationNumber() { return gNotificationNumber.load(); }

void JobManager::logCount() const {
    JOB_LOG(BXLogLevelVerbose, "trackEventRequests count: %ld", static_cast<long>(trackEventRequests_.size()));
}

void JobManager::addEventRequest(ns::Dictionary subscription) {
    // The block holds a strong reference, so the manager outlives its queued work;
    // shared_from_this() needs a shared owner, which create() provides. Duplicates are not
    // checked: a request added twice is delivered twice, and removeEventRequest drops both
    // entries.
    syncQueue_->async([self = shared_from_this(), subscription = std::move(subscription)]() mutable {
        self->trackEventRequests_.push_back(std::move(subscription));
        self->logCount();
    });
}

void JobManager::removeEventRequestWithPredicate(Predicate predicate) {
    // The predicate runs on the queue, so it must not call eventRequests(), which would wait for
    // the very block it is called from.
    syncQueue_->async([self = shared_from_this(), predicate = std::move(predicate)] {
        std::erase_if(self->trackEventRequests_, predicate);
        self->logCount();
    });
}

void JobManager::removeEventRequest(const std::string& requestID) {
    removeEventRequestWithPredicate([requestID](const ns::Dictionary& subscription) {
        const ns::Value* v = find(subscription, kRequestIDKey);
        return v && v->string() && *v->string() == requestID;
    });
}

void JobManager::postEventNotification(ns::Dictionary event) {
    syncQueue_->async([self = shared_from_this(), event = std::move(event)] { self->deliver(event); });
}

std::vector<ns::Dictionary> JobManager::eventRequests() const {
    std::vector<ns::Dictionary> copy;
    syncQueue_->sync([&] { copy = trackEventRequests_; });
    return copy;
}

void JobManager::deliver(const ns::Dictionary& event) {
    const ns::Value* type = find(event, kEventTypeKey);
    // An event without a type matches no subscription and takes no notification number.
    if (!type) return;
    std::vector<ns::Dictionary> selected;
    for (const ns::Dictionary& subscription : trackEventRequests_) {
        const ns::Value* subscribed = find(subscription, kEventTypeKey);
        if (subscribed && sameNumber(*subscribed, *type)) selected.push_back(subscription);
    }
    const ns::Value eventValue(event);
    std::weak_ptr<JobManager> weak = weak_from_this();
    for (const ns::Dictionary& subscription : selected) {
        // The number is taken before the endpoint is checked, so a subscription without one uses a
        // number too: with the counter at 7 it logs #7, and the next subscription gets #8.
        const uint64_t n = gNotificationNumber.fetch_add(1);
        const std::string manifestKey = textOf(subscription, kEngineManifestKeyKey);
        const std::string requestID = textOf(subscription, kRequestIDKey);
        const auto endpoint = endpointOf(subscription);
        const std::string endpointText = endpoint ? endpoint->socketPath() : std::string("(none)");
        JOB_LOG(BXLogLevelVerbose, "Notification #%lu: posting %@ to %@ (%@) for subscription %@",
                static_cast<unsigned long>(n), eventValue, manifestKey, endpointText, requestID);
        if (!endpoint) continue;

        auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
        connection->setRemoteObjectInterface(NotificationProtocolInterface());
        // The handler must be in place before resume(). It holds the manager weakly, so a
        // connection does not keep it alive. The removal it asks for is only queued, so other
        // subscriptions already selected for this event are still tried.
        connection->setInvalidationHandler([weak, n, endpoint, endpointText, requestID, manifestKey] {
            JOB_LOG(BXLogLevelInfo,
                    "Notification #%lu: endpoint %@ for subscription %@ of %@ not found, so removing all "
                    "subscriptions for this endpoint",
                    static_cast<unsigned long>(n), endpointText, requestID, manifestKey);
            if (auto self = weak.lock())
                self->removeEventRequestWithPredicate([endpoint](const ns::Dictionary& subscription) {
                    // Endpoints are compared by value, not by pointer, because each call decodes a
                    // fresh one. If r1 and r2 share an endpoint, a failure seen for r1 removes
                    // both.
                    auto other = endpointOf(subscription);
                    return other && *other == *endpoint;
                });
        });
        connection->resume();
        auto proxy = connection->remoteObjectProxyWithErrorHandler<NotificationProtocol>(
            [n, manifestKey, endpointText, requestID](ns::ErrorPtr error) {
                JOB_LOG(BXLogLevelError, "Notification #%lu: Error posting to %@ (%@) for subscription %@: %@",
                        static_cast<unsigned long>(n), manifestKey, endpointText, requestID,
                        error ? error->localizedDescription() : std::string());
            });
        proxy->doNotification(eventValue);
        JOB_LOG(BXLogLevelDebug, "Notification #%lu: done posting event to engine %@ (%@) for subscription %@",
                static_cast<unsigned long>(n), manifestKey, endpointText, requestID);
        // A normal close never drops subscriptions: the handler goes before the connection does.
        syncQueue_->async([connection, n, manifestKey, endpointText, requestID] {
            JOB_LOG(BXLogLevelDebug, "Notification #%lu: closing XPC connection to %@ (%@) for subscription %@",
                    static_cast<unsigned long>(n), manifestKey, endpointText, requestID);
            // On the serial queue this runs only after the whole delivery loop has returned; the
            // captured pointer keeps the connection alive until then.
            connection->setInvalidationHandler({});
            connection->invalidate();
        });
    }
}

void JobManager::addServiceEngine(std::shared_ptr<const ServiceEngine> engine) {
    if (!engine) return;
    std::lock_guard lock(serviceEnginesLock_);
    // std::move is only a cast here: the key is read before the assignment empties the pointer. An
    // engine with the same ID is replaced.
    serviceEnginesList_[engine->engineID] = std::move(engine);
}

std::shared_ptr<const ServiceEngine> JobManager::getServiceEngine(const ns::UUID& engineID) const {
    std::lock_guard lock(serviceEnginesLock_);
    auto it = serviceEnginesList_.find(engineID);
    // The caller shares ownership, so an engine replaced in the meantime stays valid for whoever
    // still uses it.
    return it == serviceEnginesList_.end() ? nullptr : it->second;
}
