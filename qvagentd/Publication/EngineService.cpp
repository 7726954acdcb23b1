#include "qvagentd/Publication/EngineService.h"

#include <map>
#include <stdexcept>

#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "Mac/Common/Logging/AgentConfiguration.h"

#define SERVICE_LOG(level, ...) writeToLog(BXLogCategoryXPCListeners, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

ns::Dictionary serviceInfo(const char* version, const char* protocol, const char* suffix, bool engineSDK) {
    return {{kEngineServiceVersionKey, std::string(version)},
            {kEngineServiceProtocolNameKey, std::string(protocol)},
            {kEngineServiceNameSuffixKey, std::string(suffix)},
            {kEngineServiceIsEngineSDKProtocolKey, engineSDK}};
}

}  // namespace

EngineServiceSpec EngineServiceSpec::serviceWithInfo(ns::Dictionary info, std::string className) {
    return EngineServiceSpec{std::move(info), std::move(className)};
}

SDKServiceDelegate::SDKServiceDelegate(ns::Dictionary serviceInfo, std::string className, ServingFactory factory,
                                       std::shared_ptr<XPCSecuritySigningCache> signingCache)
    : serviceInfo_(std::move(serviceInfo)),
      className_(std::move(className)),
      factory_(std::move(factory)),
      signingCache_(std::move(signingCache)) {}

bool SDKServiceDelegate::shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                                   std::shared_ptr<ns::NSXPCConnection> connection) {
    traceEnter([&] { return bxformat::format("{class: %@, %@}", className_, listener.serviceName()); },
               BXLogCategoryXPCListeners);
    auto notConforming = [&] {
        SERVICE_LOG(BXLogLevelError, "Error: %@ does not conform to security protocol", className_);
        traceExit([] { return std::string("refused: invalid protocol"); }, BXLogCategoryXPCListeners);
        return false;
    };
    if (!factory_.create || !factory_.adoptsSecurity) return notConforming();
    const ns::Value* suffix =
        serviceInfo_.count(kEngineServiceNameSuffixKey) ? &serviceInfo_.at(kEngineServiceNameSuffixKey) : nullptr;
    const auto engineSDK = serviceInfo_.count(kEngineServiceIsEngineSDKProtocolKey)
                               ? serviceInfo_.at(kEngineServiceIsEngineSDKProtocolKey).boolValue()
                               : std::nullopt;
    std::shared_ptr<const XPCSecurity> security;
    try {
        security = std::make_shared<const XPCSecurity>(connection, className_,
                                                       suffix && suffix->string() ? *suffix->string() : std::string(),
                                                       engineSDK.value_or(false));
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
    if (!instance.object || !instance.security) return notConforming();
    if (factory_.exportedInterface) connection->setExportedInterface(factory_.exportedInterface());
    instance.security->setSecurity(std::move(security));
    instance.exportTo(*connection);
    connection->resume();
    traceExit(BXLogCategoryXPCListeners);
    return true;
}

EngineService::EngineService(std::vector<EngineServiceSpec> services, ServingFactories factories,
                             std::shared_ptr<XPCSecuritySigningCache> signingCache)
    : services_(std::move(services)), factories_(std::move(factories)), signingCache_(std::move(signingCache)) {
    for (const auto& service : services_)
        if (!factories_.count(service.serviceHandlerClass))
            throw std::invalid_argument("The published service " + service.serviceHandlerClass +
                                        " has no serving factory");
}

EngineService::~EngineService() { removeSDKs(); }

std::vector<EngineServiceSpec> EngineService::publishedServices() {
    std::vector<EngineServiceSpec> services{
        EngineServiceSpec::serviceWithInfo(
            serviceInfo("v1.0.4", "AgentCtlProtocol", ".361F9E6E-E597-42D8-9D18-778CEFD9DBFA", false), "XPCAgentCtl"),
        EngineServiceSpec::serviceWithInfo(
            serviceInfo("v1.0.0", "UpdaterProtocol", ".6B37D7E5-4504-47B1-9DBD-50185CC6FDBE", false), "XPCUpdater"),
    };
    for (const auto& version : enginesdk::protocolVersions())
        services.push_back(EngineServiceSpec::serviceWithInfo(enginesdk::protocolDescription(version),
                                                              std::string(version.className)));
    services.push_back(EngineServiceSpec::serviceWithInfo(
        serviceInfo("v1.0.0", "EventNotificationProtocol", ".C8878D7B-2A9F-4AFC-A72B-C810DAE5870A", true),
        "EventRequest"));
    services.push_back(EngineServiceSpec::serviceWithInfo(
        serviceInfo("v1.0.0", "OperationRequestProtocol", ".3DCF1649-8170-4FEF-B362-6A39FFA651E6", true),
        "OperationRequest"));
    return services;
}

ServingFactories EngineService::refusingFactories() {
    ServingFactories factories;
    for (const auto& service : publishedServices())
        factories.emplace(service.serviceHandlerClass, ServingFactory::refusing());
    return factories;
}

std::string EngineService::machServiceName(const ns::Dictionary& serviceInfo) {
    const auto suffix = serviceInfo.find(kEngineServiceNameSuffixKey);
    return AgentConfiguration::shared().manufacturerID().value_or("") + ".qvagentd" +
           (suffix != serviceInfo.end() && suffix->second.string() ? *suffix->second.string() : std::string());
}

void EngineService::publishXPCListeners(bool usingAnonymousListeners) {
    for (const auto& service : services_)
        publishXPCListener(service.serviceInfo, service.serviceHandlerClass, usingAnonymousListeners);
}

void EngineService::publishXPCListener(const ns::Dictionary& serviceInfo, const std::string& className,
                                       bool usingAnonymousListener) {
    const auto factory = factories_.find(className);
    if (factory == factories_.end())
        throw std::invalid_argument("The published service " + className + " has no serving factory");
    auto delegate = std::make_shared<SDKServiceDelegate>(serviceInfo, className, factory->second, signingCache_);
    const std::string name = machServiceName(serviceInfo);
    auto listener = usingAnonymousListener ? ns::NSXPCListener::anonymousListener()
                                           : ns::NSXPCListener::listenerWithMachServiceName(name);
    listener->setDelegate(delegate);
    ns::ErrorPtr error;
    if (!listener->resume(&error)) {
        // Not published: saying so would hide why every client of the service fails.
        SERVICE_LOG(BXLogLevelError, "Unable to publish XPC Listener %@: %@", name,
                    error ? error->localizedDescription() : std::string("unknown error"));
        return;
    }
    {
        const std::lock_guard hold(lock_);
        activeListeners_.push_back(ActiveListener{className, std::move(delegate), std::move(listener)});
    }
    SERVICE_LOG(BXLogLevelInfo, "Published XPC Listener: %@", name);
}

std::shared_ptr<const ns::NSXPCListenerEndpoint> EngineService::findEndpoint(const std::string& className) const {
    const std::lock_guard hold(lock_);
    for (const auto& active : activeListeners_)
        if (active.className == className) return active.listener->endpoint();
    return nullptr;
}

void EngineService::removeSDKs() {
    std::vector<ActiveListener> removed;
    {
        const std::lock_guard hold(lock_);
        removed.swap(activeListeners_);
    }
    for (const auto& active : removed) active.listener->invalidate();
}

std::vector<EngineService::ActiveListener> EngineService::activeListeners() const {
    const std::lock_guard hold(lock_);
    return activeListeners_;
}
