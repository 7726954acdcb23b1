/*
 * Subscribes an engine to the daemon's events and renews the subscriptions when a distributed
 * notice asks for it. Each subscription opens its own anonymous listener and sends the endpoint to
 * the daemon; events come back over that listener to a processor, which passes them to the
 * caller's block. On success the caller receives the listener and its delegate as owner, while a
 * shared registry keeps the request and weak references to both. On a notice, an observer walks
 * the registry on a serial queue, sends live requests again under their old ids and drops those
 * whose listener is gone.
 */
#include "bxEngineSDK/Events.h"

#include <mutex>
#include <utility>

#include "Frameworks/Log/Log.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "bxEngineSDK/EngineRegistration.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/LibraryLifetime.h"
#include "bxEngineSDK/NativeLogging.h"
#include "bxEngineSDK/ServiceDescriptions.h"
#include "bxEngineSDK/Telemetry.h"
#include "bxEngineSDK/TraceText.h"

namespace bxEngineSDK {
namespace {

// Sent in place of an id when the arguments hold none; subscribing still goes ahead with it, and
// the daemon's reply decides the outcome.
constexpr const char* kBadRequestorId = "BAD ID";

void eventLog(oslog::Type type, const std::string& line) {
    oslog::write(NativeLogging::shared().nativeSDKLog(), type, line);
}

void eventTrace(const std::string& line) {
    const NativeLogging& logging = NativeLogging::shared();
    logging.trace(logging.nativeSDKLog(), line);
}

// A reply without "Error" counts as a failure here, the reverse of the updater's registration: an
// empty reply gives 1, and only an "Error" of 0 gives 0.
int64_t subscriptionReplyError(const ns::Dictionary& reply) {
    auto found = reply.find("Error");
    return found == reply.end() ? 1 : found->second.int64Value().value_or(1);
}

// Sends one subscription request; the daemon's reply, or none when the connection failed.
std::optional<ns::Dictionary> sendSubscribe(const ns::Dictionary& request,
                                            std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint) {
    std::optional<ns::Dictionary> reply;
    IPCService service(serviceDescription("EventNotificationProtocol"));
    // The handler writes to a local through a reference, so this relies on the answer, if one
    // comes, having arrived before the function returns.
    if (auto proxy = service.vendedService<EventNotificationProtocol>())
        proxy->subscribe(ns::Value(request), endpoint, [&reply](ns::Dictionary answer) { reply = std::move(answer); });
    service.closeConnection();
    return reply;
}

}  // namespace

// ---- listener and processor ----

bool NotificationListener::peerMayConnect(uid_t peerUid) { return OCEngineRegistration::peerMayConnect(peerUid); }

bool NotificationListener::shouldAcceptNewConnection(ns::NSXPCListener&,
                                                     std::shared_ptr<ns::NSXPCConnection> connection) {
    // The endpoint reaches anyone who learns it; only the daemon (root) and the engine's own user may post
    // events the engine acts on.
    const uid_t uid = connection->effectiveUserIdentifier();
    if (!peerMayConnect(uid)) {
        eventLog(oslog::Type::Error, "Refused a connection to an event listener from uid " +
                                         std::to_string(int64_t(uid)) + " (pid " +
                                         std::to_string(connection->processIdentifier()) + ")");
        return false;
    }
    // The exported interface and object must be in place before resume lets messages through.
    connection->setExportedInterface(NotificationProtocolInterface());
    // Every accepted connection gets its own processor around the same block, so one
    // subscription's events meet in one place whichever connection brings them.
    connection->setExportedObject<NotificationProtocol>(std::make_shared<NotificationProcessor>(callback_));
    connection->resume();
    return true;
}

// An event that isn't a dictionary is dropped without a word, and the sender isn't told, since the
// call has no reply.
void NotificationProcessor::doNotification(const ns::Value& event) {
    if (!callback_) return;
    if (const ns::Dictionary* values = event.dictionary()) callback_(*values);
}

// ---- EventSubscription ----

EventSubscription::EventSubscription(std::string identifier, ns::Dictionary request,
                                     std::weak_ptr<ns::NSXPCListener> listener,
                                     std::weak_ptr<NotificationListener> notificationListener)
    : identifier_(std::move(identifier)),
      request_(std::move(request)),
      listener_(std::move(listener)),
      notificationListener_(std::move(notificationListener)) {}

// Null once the last owner of the listener has let go, which is how resubscribe recognizes a stale
// entry. The locked pointer keeps the listener alive while its endpoint is read.
std::shared_ptr<const ns::NSXPCListenerEndpoint> EventSubscription::endpoint() const {
    auto listener = listener_.lock();
    return listener ? listener->endpoint() : nullptr;
}

std::string EventSubscription::description() const {
    // Fetched once and then tested, so the listener can't vanish between the test and the use of
    // its path.
    const auto end = endpoint();
    return "EventSubscription{ id: " + identifier_ + ", request: " + ns::Value(request_).description() +
           ", listener: " + (end ? end->socketPath() : std::string("(null)")) + " -> " +
           (notificationListener_.expired() ? "(null)" : "NotificationListener") + " }";
}

// ---- EventSubscriptions ----

EventSubscriptions& EventSubscriptions::shared() {
    // Never freed, so the observer it owns isn't destroyed at exit either, and operations still
    // queued keep a valid registry to work on.
    static auto* subscriptions = new EventSubscriptions;
    return *subscriptions;
}

// The serial queue does the work of a lock: the map and the observer are touched only inside its
// sync blocks. Calling one of these methods from within such a block would wait for itself
// forever.
EventSubscriptions::EventSubscriptions() : queue_(dispatch::Queue::createSerial(kQueueLabel)) {}

EventSubscriptions::~EventSubscriptions() = default;

void EventSubscriptions::keepObserver(std::unique_ptr<ResubscriptionObserver> observer) {
    queue_->sync([&] { observer_ = std::move(observer); });
}

// A null pointer is ignored, and an entry with the same identifier is replaced.
void EventSubscriptions::rememberSubscription(EventSubscriptionPtr subscription) {
    if (!subscription) return;
    queue_->sync([&] { subscriptions_[subscription->identifier()] = subscription; });
}

void EventSubscriptions::forgetSubscriptionForID(const std::string& identifier) {
    queue_->sync([&] { subscriptions_.erase(identifier); });
}

// Null for an unknown identifier. The entry found is shared with the registry, so it stays usable
// after being forgotten there.
EventSubscriptionPtr EventSubscriptions::subscriptionForID(const std::string& identifier) const {
    EventSubscriptionPtr found;
    queue_->sync([&] {
        auto entry = subscriptions_.find(identifier);
        if (entry != subscriptions_.end()) found = entry->second;
    });
    return found;
}

// Returns a snapshot, so resubscribe can wait for the daemon and forget entries without holding
// the queue; forgetting from inside a sync block would deadlock.
std::vector<EventSubscriptionPtr> EventSubscriptions::currentSubscriptions() const {
    std::vector<EventSubscriptionPtr> all;
    queue_->sync([&] {
        for (const auto& entry : subscriptions_) all.push_back(entry.second);
    });
    return all;
}

void EventSubscriptions::resubscribe() {
    for (const auto& subscription : currentSubscriptions()) {
        auto endpoint = subscription->endpoint();
        if (!endpoint) {
            eventLog(oslog::Type::Default, "removing stale subscription: " + subscription->description());
            forgetSubscriptionForID(subscription->identifier());
            continue;
        }
        eventLog(oslog::Type::Info, "re-registering event subscription: " + subscription->description());
        // The stored request goes out unchanged, so its "requestID" is the one the caller was
        // given and still works for unsubscribing. A failed attempt leaves the entry in the
        // registry, and the next notice tries it again.
        const auto reply = sendSubscribe(subscription->request(), std::move(endpoint));
        if (reply && subscriptionReplyError(*reply) != 0)
            eventLog(oslog::Type::Error, "error re-registering event subscription " + subscription->description() +
                                             ": " + ns::Value(*reply).description());
    }
}

// ---- ResubscriptionObserver ----

std::string ResubscriptionObserver::notificationName(const std::string& manufacturerId) {
    // A manufacturer id of "com.example" gives "com.example.engines.resubscribeevents". The
    // observer names its queue with the same text.
    return manufacturerId + ".engines.resubscribeevents";
}

ResubscriptionObserver::ResubscriptionObserver(ns::DistributedNotificationCenter& center,
                                               EventSubscriptions& subscriptions, const std::string& manufacturerId)
    : center_(center), queue_(dispatch::OperationQueue::create(notificationName(manufacturerId))) {
    queue_->setMaxConcurrentOperationCount(1);
    // The centre's thread only hands the notice on: the daemon is called on the queue, one notice at a time.
    token_ = center_.addObserverForName(
        notificationName(manufacturerId), [queue = queue_, &subscriptions](const ns::Notification& notification) {
            // The name is copied because the notification is lent only for the handler's call,
            // while the operation runs later. The registry is captured by reference and has to
            // outlive this observer.
            queue->addOperation([&subscriptions, name = notification.name] {
                eventLog(oslog::Type::Default,
                         "+[EventSubscription registerForResubscription]: got a notification: " + name);
                subscriptions.resubscribe();
            });
        });
}

ResubscriptionObserver::~ResubscriptionObserver() {
    // The order matters: with the handler removed first, no new notice should add work while the
    // wait below lets the queued passes finish with the registry. Destroying the observer from one
    // of its own operations would make that operation wait for itself.
    center_.removeObserver(token_);
    queue_->waitUntilAllOperationsAreFinished();
}

void ResubscriptionObserver::registerOnce() {
    static std::once_flag once;
    // Threads that subscribe for the first time together wait here until one of them has installed
    // the observer, so there is a single resubscription pass per notice.
    std::call_once(once, [] {
        // Kept until the process ends by the subscriptions it serves.
        EventSubscriptions& subscriptions = EventSubscriptions::shared();
        subscriptions.keepObserver(std::make_unique<ResubscriptionObserver>(
            ns::DistributedNotificationCenter::defaultCenter(), subscriptions, EngineEnvironment::getManufacturerId()));
    });
}

// ---- requestor id ----

std::string requestorIDOf(const std::vector<std::string>& arguments) {
    // Position decides: the flag must be the second argument and the id the third, so "engine
    // --rpc_endpoint X" gives "X". Unlike the updater's verification code, further arguments are
    // allowed.
    if (arguments.size() < 3) {
        eventLog(oslog::Type::Error, "requestorID: Bad argument list: not enough arguments.");
        return kBadRequestorId;
    }
    if (arguments[1] != "--rpc_endpoint") {
        eventLog(oslog::Type::Error, "requestorID: Bad argument list: --rpc_endpoint not found.");
        return kBadRequestorId;
    }
    return arguments[2];
}

// Never destroyed: made at first use, after the library's exit step was registered, it would be freed
// before that step ends the threads that send events.
const std::string& requestorID() {
    static const std::string& id = *new std::string(requestorIDOf(OCEngineRegistration::Process::current().arguments));
    return id;
}

// ---- dictionary layer ----

Subscription subscribeToEvent(int eventType, NotificationRunBlock block) {
    static constexpr const char* kSignature =
        "NSDictionary * _Nonnull subscribeToEvent(int, NotificationRunBlock _Nonnull __strong)";
    LibraryLifetime::startOnFirstUse();
    TelemetryRecord record(kSignature);
    eventTrace(std::string("[->] ") + kSignature + " " + std::to_string(eventType));
    Subscription subscription;
    // The answer when the daemon can't be reached; a reply that does arrive replaces it, whether
    // it reports success or failure.
    subscription.reply = ns::Dictionary{{"Error", int64_t{1}}, {"Error Description", "Could not subscribe."}};
    // Installed before the request goes out, so a notice that follows the subscription finds an
    // observer waiting.
    ResubscriptionObserver::registerOnce();

    auto delegate = std::make_shared<NotificationListener>(std::move(block));
    auto listener = ns::NSXPCListener::anonymousListener();
    // The delegate is set before the listener runs, and the listener runs before the daemon learns
    // its endpoint, because events may arrive ahead of the subscription's own reply.
    listener->setDelegate(delegate);
    listener->resume();
    // The id is made on this side, not by the daemon. It serves as the registry key, the
    // "requestID" and later the caller's "SubscriptionId".
    const std::string identifier = ns::UUID::random().UUIDString();
    const ns::Dictionary request{
        {"requestID", identifier}, {"requestorID", requestorID()}, {"eventType", int64_t{eventType}}};
    if (auto reply = sendSubscribe(request, listener->endpoint())) subscription.reply = std::move(*reply);

    if (subscriptionReplyError(subscription.reply) == 0) {
        // Has to come before the moves below: the weak references are taken from these two
        // pointers, which are empty afterwards.
        EventSubscriptions::shared().rememberSubscription(
            std::make_shared<EventSubscription>(identifier, request, listener, delegate));
        // The daemon's reply is cut down to these two entries; whatever else it held isn't passed
        // on.
        subscription.reply = ns::Dictionary{{"Error", int64_t{0}}, {"SubscriptionId", identifier}};
        // The returned subscription now owns the listener. Once its last copy is gone, the
        // registry's weak reference can expire, and the next notice removes the entry.
        subscription.listener = std::move(listener);
        subscription.delegate = std::move(delegate);
    } else {
        // The caller gets no listener on failure, only the reply, so the listener is closed here.
        listener->invalidate();
    }
    eventTrace(std::string("[<-] ") + kSignature + " " + traceReply(subscription.reply));
    return subscription;
}

ns::Dictionary unsubscribeFromEvent(const Subscription& subscription) {
    static constexpr const char* kSignature = "NSDictionary * _Nonnull unsubscribeFromEvent(NSDictionary *__strong)";
    LibraryLifetime::startOnFirstUse();
    TelemetryRecord record(kSignature);
    eventTrace(std::string("[->] ") + kSignature + " " + traceReply(subscription.reply));
    ns::Dictionary reply{{"Error", int64_t{1}}, {"Error Description", "Could not unsubscribe."}};
    auto id = subscription.reply.find("SubscriptionId");
    // A failed subscription carries no "SubscriptionId". It ends here with the prepared error,
    // without a call to the daemon.
    if (id == subscription.reply.end() || !id->second.string()) return reply;
    const std::string identifier = *id->second.string();
    {
        IPCService service(serviceDescription("EventNotificationProtocol"));
        if (auto proxy = service.vendedService<EventNotificationProtocol>())
            proxy->unsubscribe(identifier, [&reply](ns::Dictionary answer) { reply = std::move(answer); });
        service.closeConnection();
    }
    // Whatever the daemon answered: the engine no longer wants these events.
    if (subscription.listener) subscription.listener->invalidate();
    // Needed besides the invalidation: the caller may still hold the listener, so the weak
    // reference would resolve and a later notice could subscribe again to events nobody wants.
    EventSubscriptions::shared().forgetSubscriptionForID(identifier);
    eventTrace(std::string("[<-] ") + kSignature + " " + traceReply(reply));
    return reply;
}

}  // namespace bxEngineSDK
