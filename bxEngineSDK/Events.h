// Events for engines: a subscription to one kind of agent event opens an anonymous listener, hands its
// endpoint to the daemon's event service and calls the engine's block for every event posted there.
// Subscriptions are remembered so that they can be sent again when the daemon restarts and asks for it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Dispatch/OperationQueue.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

using NotificationRunBlock = std::function<void(const ns::Dictionary& event)>;

// The delegate of a subscription's listener: serves NotificationProtocol to root and the engine's own user.
class BXSDK_EXPORT NotificationListener final : public ns::NSXPCListenerDelegate {
public:
    explicit NotificationListener(NotificationRunBlock callback) : callback_(std::move(callback)) {}
    const NotificationRunBlock& engineNotificationCallback() const { return callback_; }
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;
    static bool peerMayConnect(uid_t peerUid);

private:
    const NotificationRunBlock callback_;
};

// What one of the daemon's connections to a subscription's listener is served.
class BXSDK_EXPORT NotificationProcessor final : public NotificationProtocol {
public:
    explicit NotificationProcessor(NotificationRunBlock callback) : callback_(std::move(callback)) {}
    // Calls the callback with a dictionary; anything else is not an event.
    void doNotification(const ns::Value& event) override;

private:
    const NotificationRunBlock callback_;
};

// What subscribeToEvent answers: the reply dictionary ({"Error": 0, "SubscriptionId": id} or the failure)
// and, on success, the only strong references to the listener and its delegate: who keeps this keeps the
// subscription alive.
struct BXSDK_EXPORT Subscription {
    ns::Dictionary reply;
    std::shared_ptr<ns::NSXPCListener> listener;
    std::shared_ptr<NotificationListener> delegate;
};

// One remembered subscription: the id and request strongly, the listener and its delegate weakly.
class BXSDK_EXPORT EventSubscription {
public:
    EventSubscription(std::string identifier, ns::Dictionary request, std::weak_ptr<ns::NSXPCListener> listener,
                      std::weak_ptr<NotificationListener> notificationListener);
    const std::string& identifier() const { return identifier_; }
    const ns::Dictionary& request() const { return request_; }
    std::shared_ptr<ns::NSXPCListener> xpcListener() const { return listener_.lock(); }
    std::shared_ptr<NotificationListener> notificationListener() const { return notificationListener_.lock(); }
    // The listener's endpoint; null once the listener is gone.
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint() const;
    std::string description() const;

private:
    const std::string identifier_;
    const ns::Dictionary request_;
    const std::weak_ptr<ns::NSXPCListener> listener_;
    const std::weak_ptr<NotificationListener> notificationListener_;
};

using EventSubscriptionPtr = std::shared_ptr<const EventSubscription>;
class ResubscriptionObserver;

// The subscriptions of a process, read and changed only on their serial queue, synchronously.
class BXSDK_EXPORT EventSubscriptions {
public:
    static constexpr const char* kQueueLabel = "com.brellix.cloud.agent.nativesdk.eventsubscriptions";
    // The process's (an engine has no daemon object to own it): never destroyed.
    static EventSubscriptions& shared();
    EventSubscriptions();
    ~EventSubscriptions();
    EventSubscriptions(const EventSubscriptions&) = delete;
    EventSubscriptions& operator=(const EventSubscriptions&) = delete;

    void rememberSubscription(EventSubscriptionPtr subscription);
    void forgetSubscriptionForID(const std::string& identifier);
    EventSubscriptionPtr subscriptionForID(const std::string& identifier) const;
    std::vector<EventSubscriptionPtr> currentSubscriptions() const;

    // The daemon asked for the subscriptions again: a subscription whose listener is gone is forgotten,
    // every other one sent again with its request and endpoint (and kept whatever the answer).
    void resubscribe();
    // Keeps the observer that re-subscribes these for as long as they live.
    void keepObserver(std::unique_ptr<ResubscriptionObserver> observer);

private:
    dispatch::QueuePtr queue_;
    std::map<std::string, EventSubscriptionPtr, std::less<>> subscriptions_;  // on queue_ only
    std::unique_ptr<ResubscriptionObserver> observer_;  // goes first: its last notice may still use the rest
};

// The process's observer of the daemon's re-subscription notice: made by the first subscription, on an
// operation queue of width 1 named after the notification. Kept for the life of the process.
class BXSDK_EXPORT ResubscriptionObserver {
public:
    // Observes `center` for the manufacturer's notice and re-subscribes `subscriptions` on each.
    ResubscriptionObserver(ns::DistributedNotificationCenter& center, EventSubscriptions& subscriptions,
                           const std::string& manufacturerId);
    ~ResubscriptionObserver();
    ResubscriptionObserver(const ResubscriptionObserver&) = delete;
    ResubscriptionObserver& operator=(const ResubscriptionObserver&) = delete;
    static std::string notificationName(const std::string& manufacturerId);
    // Makes the process's observer once (the default centre, the shared subscriptions).
    static void registerOnce();

private:
    ns::DistributedNotificationCenter& center_;
    dispatch::OperationQueuePtr queue_;
    ns::NotificationObserverToken token_;
};

// The engine's job id for the daemon: the argument at index 2 when the one at index 1 is "--rpc_endpoint",
// else "BAD ID". requestorID() is the running process's, read once.
BXSDK_EXPORT std::string requestorIDOf(const std::vector<std::string>& arguments);
BXSDK_EXPORT const std::string& requestorID();

// The dictionary layer.
BXSDK_EXPORT Subscription subscribeToEvent(int eventType, NotificationRunBlock block);
BXSDK_EXPORT ns::Dictionary unsubscribeFromEvent(const Subscription& subscription);

}  // namespace bxEngineSDK
