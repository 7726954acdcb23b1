/*
 * Publishes the daemon's XPC services and decides, connection by connection, which peers are
 * served. A table pairs each service's identity with a factory; publishing gives each row a
 * listener and a delegate, and the delegate checks the peer before it asks the factory for an
 * object to export. The delegates share one signing cache and one installation record. Nothing
 * listens until publishXPCListeners is called, and the locked list it fills keeps the listeners
 * alive until removeSDKs, which the destructor also runs.
 */
#include "qvagentd/Publication/EngineService.h"

#include <iterator>
#include <stdexcept>
#include <string_view>

#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/IPC/AgentCtlProtocol.h"
#include "Mac/Common/IPC/UpdaterProtocol.h"
#include "Mac/Common/Logging/AgentConfiguration.h"

// A macro, so that file, line and function are those of the place that logs.
#define SERVICE_LOG(level, ...) writeToLog(BXLogCategoryXPCListeners, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

ns::Dictionary serviceInfo(std::string_view version, std::string_view protocol, std::string_view suffix,
                           bool engineSDK) {
    return {{kEngineServiceVersionKey, std::string(version)},
            {kEngineServiceProtocolNameKey, std::string(protocol)},
            {kEngineServiceNameSuffixKey, std::string(suffix)},
            {kEngineServiceIsEngineSDKProtocolKey, engineSDK}};
}

}  // namespace

// The cache and the installation must not be null, since the peer check dereferences both. A
// factory with empty functions is allowed and leads to refusal.
SDKServiceDelegate::SDKServiceDelegate(ns::Dictionary serviceInfo, std::string className, ServingFactory factory,
                                       std::shared_ptr<XPCSecuritySigningCache> signingCache,
                                       std::shared_ptr<const XPCSecurity::Installation> installation)
    : serviceInfo_(std::move(serviceInfo)),
      className_(std::move(className)),
      factory_(std::move(factory)),
      signingCache_(std::move(signingCache)),
      installation_(std::move(installation)) {}

// Accepts only after three gates: the factory can serve, the peer passes its check, and the
// factory really made an object. A refused connection is never resumed here.
bool SDKServiceDelegate::shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                                   std::shared_ptr<ns::NSXPCConnection> connection) {
    traceEnter([&] { return bxformat::format("{class: %@, %@}", className_, listener.serviceName()); },
               BXLogCategoryXPCListeners);
    auto notConforming = [&] {
        SERVICE_LOG(BXLogLevelError, "Error: %@ does not conform to security protocol", className_);
        traceExit([] { return std::string("refused: invalid protocol"); }, BXLogCategoryXPCListeners);
        return false;
    };
    // Comes before any work on the peer; a refusing factory has an empty `create`, and calling
    // that would throw.
    if (!factory_.create || !factory_.adoptsSecurity) return notConforming();
    const ns::Value* suffix =
        serviceInfo_.count(kEngineServiceNameSuffixKey) ? &serviceInfo_.at(kEngineServiceNameSuffixKey) : nullptr;
    // A missing or non-boolean flag counts as false, which puts the peer under the agent
    // protocols' caller rules instead of the root-only engine rules.
    const auto engineSDK = serviceInfo_.count(kEngineServiceIsEngineSDKProtocolKey)
                               ? serviceInfo_.at(kEngineServiceIsEngineSDKProtocolKey).boolValue()
                               : std::nullopt;
    std::shared_ptr<const XPCSecurity> security;
    try {
        // Construction only gathers facts about the peer, such as its path, identifier and
        // account; the verdict comes from shouldRefuseConnection.
        security = std::make_shared<const XPCSecurity>(connection, className_,
                                                       suffix && suffix->string() ? *suffix->string() : std::string(),
                                                       engineSDK.value_or(false), *installation_);
        if (security->shouldRefuseConnection(*signingCache_)) {
            traceExit([&] { return "refused:\n" + security->description(); }, BXLogCategoryXPCListeners);
            return false;
        }
    } catch (const std::exception& e) {
        // A peer is never served on a check that did not finish.
        SERVICE_LOG(BXLogLevelError, "Error checking a peer of %@: %s", className_, e.what());
        traceExit([] { return std::string("refused: check failed"); }, BXLogCategoryXPCListeners);
        return false;
    }
    // Made only for a peer the check accepted: a refused one never gets a serving object.
    const ServingFactory::Instance instance = factory_.create();
    // Still needed after the first gate: `adoptsSecurity` speaks for the class, but its maker can
    // return null, which gives an empty instance.
    if (!instance.object || !instance.security) return notConforming();
    if (factory_.exportedInterface) connection->setExportedInterface(factory_.exportedInterface());
    // The record goes in before the export and the resume, so the object knows its peer before the
    // first call reaches it.
    instance.security->setSecurity(std::move(security));
    instance.exportTo(*connection);
    connection->resume();
    traceExit(BXLogCategoryXPCListeners);
    return true;
}

PublishedFactories PublishedFactories::refusing() {
    const ServingFactory refuses = ServingFactory::refusing();
    return PublishedFactories{refuses, refuses, refuses, refuses, refuses, refuses,
                              refuses, refuses, refuses, refuses, refuses, refuses};
}

// Takes the factories by value because each is moved into its row.
std::vector<EngineServiceSpec> publishedServiceTable(PublishedFactories factories) {
    const auto versions = enginesdk::protocolVersions();
    // Pointers let the loop below pair version i with factory i. The size check compares numbers
    // only, so a new version must be put at the same position in both lists.
    ServingFactory* engineSDK[] = {&factories.engineSDKV1_0, &factories.engineSDKV1_1, &factories.engineSDKV1_2,
                                   &factories.engineSDKV1_3, &factories.engineSDKV1_4, &factories.engineSDKV1_5,
                                   &factories.engineSDKV1_6, &factories.engineSDKV1_7};
    // The protocol list and the factories' members name the same versions, in the same order.
    if (versions.size() != std::size(engineSDK))
        throw std::logic_error("The engine SDK's versions and their serving factories differ in number");
    // The class name is also what the peer check looks up in validAgentProtocolCallers:
    // "XPCAgentCtl" and "XPCUpdater" have caller lists there, and a name without one would admit
    // callers by the bin sandbox flag instead.
    std::vector<EngineServiceSpec> services{
        {serviceInfo(kAgentCtlProtocolVersion, kAgentCtlProtocolName, kAgentCtlServiceNameSuffix, false), "XPCAgentCtl",
         std::move(factories.agentCtl)},
        {serviceInfo(kUpdaterProtocolVersion, kUpdaterProtocolName, kUpdaterServiceNameSuffix, false), "XPCUpdater",
         std::move(factories.updater)},
    };
    for (size_t i = 0; i < versions.size(); ++i)
        services.push_back({enginesdk::protocolDescription(versions[i]), std::string(versions[i].className),
                            std::move(*engineSDK[i])});
    // The true flag puts this row and the next under the engine rules of the peer check, where a
    // caller not running as root is refused.
    services.push_back({serviceInfo(kEventNotificationProtocolVersion, kEventNotificationProtocolName,
                                    kEventNotificationServiceNameSuffix, true),
                        "EventRequest", std::move(factories.eventRequest)});
    services.push_back({serviceInfo(kOperationRequestProtocolVersion, kOperationRequestProtocolName,
                                    kOperationRequestServiceNameSuffix, true),
                        "OperationRequest", std::move(factories.operationRequest)});
    return services;
}

EngineService::EngineService(std::vector<EngineServiceSpec> services,
                             std::shared_ptr<XPCSecuritySigningCache> signingCache,
                             XPCSecurity::Installation installation)
    : services_(std::move(services)),
      signingCache_(std::move(signingCache)),
      installation_(std::make_shared<const XPCSecurity::Installation>(std::move(installation))) {}

// Invalidates explicitly, because a copy from activeListeners() can keep a listener alive past
// this object.
EngineService::~EngineService() { removeSDKs(); }

std::vector<EngineServiceSpec> EngineService::publishedServices() {
    return publishedServiceTable(PublishedFactories::refusing());
}

// The suffix brings its own separator: the id "org.test" and the suffix ".ctl" give
// "org.test.qvagentd.ctl". Without an id the name starts at ".qvagentd", and a missing or non-text
// suffix adds nothing.
std::string EngineService::machServiceName(const ns::Dictionary& serviceInfo,
                                           const std::optional<std::string>& manufacturerId) {
    const auto suffix = serviceInfo.find(kEngineServiceNameSuffixKey);
    return manufacturerId.value_or("") + ".qvagentd" +
           (suffix != serviceInfo.end() && suffix->second.string() ? *suffix->second.string() : std::string());
}

// A service that fails to publish is logged and the rest still go ahead. Calling this again adds
// to the active listeners and does not replace them.
void EngineService::publishXPCListeners(bool usingAnonymousListeners) {
    for (const auto& service : services_) publishXPCListener(service, usingAnonymousListeners);
}

void EngineService::publishXPCListener(const EngineServiceSpec& service, bool usingAnonymousListener) {
    const std::string& className = service.serviceHandlerClass;
    auto delegate = std::make_shared<SDKServiceDelegate>(service.serviceInfo, className, service.factory, signingCache_,
                                                         installation_);
    // For an anonymous listener this name serves only the log lines.
    const std::string name = machServiceName(service.serviceInfo, installation_->manufacturerId);
    auto listener = usingAnonymousListener ? ns::NSXPCListener::anonymousListener()
                                           : ns::NSXPCListener::listenerWithMachServiceName(name);
    // Set before resume, since a peer may connect as soon as the listener runs.
    listener->setDelegate(delegate);
    ns::ErrorPtr error;
    // On failure the listener never enters the list, so findEndpoint does not find it.
    if (!listener->resume(&error)) {
        // Not published: saying so would hide why every client of the service fails.
        SERVICE_LOG(BXLogLevelError, "Unable to publish XPC Listener %@: %@", name,
                    error ? error->localizedDescription() : std::string("unknown error"));
        return;
    }
    {
        // Held for the list alone. A connection may be accepted before the entry is added, which
        // does no harm because the delegate never reads the list.
        const std::lock_guard hold(lock_);
        activeListeners_.push_back(ActiveListener{className, std::move(delegate), std::move(listener)});
    }
    SERVICE_LOG(BXLogLevelInfo, "Published XPC Listener: %@", name);
}

// The endpoint is fetched under the lock, so removeSDKs cannot take the entry away in between.
std::shared_ptr<const ns::NSXPCListenerEndpoint> EngineService::findEndpoint(const std::string& className) const {
    const std::lock_guard hold(lock_);
    for (const auto& active : activeListeners_)
        if (active.className == className) return active.listener->endpoint();
    return nullptr;
}

// The list is swapped out under the lock and invalidated after it is released: anything
// invalidation sets off could then call findEndpoint without deadlocking on the non-recursive
// mutex. A second call finds an empty list and does nothing.
void EngineService::removeSDKs() {
    std::vector<ActiveListener> removed;
    {
        const std::lock_guard hold(lock_);
        removed.swap(activeListeners_);
    }
    for (const auto& active : removed) active.listener->invalidate();
}

// The copy shares the listeners and delegates, so its entries outlive removeSDKs, though their
// listeners are invalidated by then.
std::vector<EngineService::ActiveListener> EngineService::activeListeners() const {
    const std::lock_guard hold(lock_);
    return activeListeners_;
}
