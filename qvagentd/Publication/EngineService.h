#pragma once
// Publication of the daemon's XPC services: one mach service per protocol and version, a listener each, and
// per accepted connection a new instance of the service's serving class holding that peer's record. One
// table names each service's identity and the factory that makes its serving class, which the daemon object
// builds with what the class needs. A factory whose instance does not adopt XPCSecurityProtocol refuses
// every connection.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "qvagentd/Publication/XPCSecurity.h"
#include "qvagentd/Publication/XPCSecuritySigningCache.h"

// Keys of a service info dictionary (the engine SDK framework builds the same names on its side).
inline constexpr const char* kEngineServiceVersionKey = "Version";
inline constexpr const char* kEngineServiceProtocolNameKey = "Protocol Name";
inline constexpr const char* kEngineServiceNameSuffixKey = "Service Name Suffix";
inline constexpr const char* kEngineServiceIsEngineSDKProtocolKey = "IsEngineSDKProtocol";

// How one service's serving class is made: the interface it exports and, per accepted connection, a new
// instance holding what the daemon object captured for it. There is no empty one: a service refuses only
// through `refusing()`, said where it is given.
class ServingFactory {
public:
    struct Instance {
        std::shared_ptr<void> object;
        XPCSecurityProtocol* security = nullptr;  // null when the class does not adopt it
        std::function<void(ns::NSXPCConnection&)> exportTo;
    };
    std::function<std::shared_ptr<ns::NSXPCInterface>()> exportedInterface;
    std::function<Instance()> create;
    // Known from the class alone, so that a peer is checked before anything is made for it.
    bool adoptsSecurity = false;

    // Instances of class C, made by `make`, serve protocol P.
    template <class P, class C>
    static ServingFactory of(std::function<std::shared_ptr<ns::NSXPCInterface>()> interface,
                             std::function<std::shared_ptr<C>()> make) {
        static_assert(std::is_base_of_v<P, C>, "the class implements its protocol");
        return ServingFactory(
            std::move(interface),
            [make = std::move(make)]() -> Instance {
                std::shared_ptr<C> object = make();
                if (!object) return {};
                XPCSecurityProtocol* security = nullptr;
                if constexpr (std::is_base_of_v<XPCSecurityProtocol, C>) security = object.get();
                return Instance{object, security,
                                [object](ns::NSXPCConnection& connection) { connection.setExportedObject<P>(object); }};
            },
            std::is_base_of_v<XPCSecurityProtocol, C>);
    }
    // Refuses every connection as a class that adopts no security protocol does.
    static ServingFactory refusing() { return ServingFactory({}, {}, false); }

private:
    ServingFactory(std::function<std::shared_ptr<ns::NSXPCInterface>()> interface, std::function<Instance()> make,
                   bool adopts)
        : exportedInterface(std::move(interface)), create(std::move(make)), adoptsSecurity(adopts) {}
};

// One published service: its identity (protocol name, version, service name suffix, whether engines call it;
// the protocol header's constants), the name its listener and peer checks go by, and its serving factory.
struct EngineServiceSpec {
    ns::Dictionary serviceInfo;
    std::string serviceHandlerClass;
    ServingFactory factory;
};

// The serving factory of each service the daemon publishes. Every member must be given: ServingFactory has
// no empty value, so a service left out is a compile error, never a refusal found at run time.
struct PublishedFactories {
    ServingFactory agentCtl;
    ServingFactory updater;
    ServingFactory engineSDKV1_0;
    ServingFactory engineSDKV1_1;
    ServingFactory engineSDKV1_2;
    ServingFactory engineSDKV1_3;
    ServingFactory engineSDKV1_4;
    ServingFactory engineSDKV1_5;
    ServingFactory engineSDKV1_6;
    ServingFactory engineSDKV1_7;
    ServingFactory eventRequest;
    ServingFactory operationRequest;

    // Every service refusing: where a test that serves a few of them starts.
    static PublishedFactories refusing();
};

// The table of the daemon's published services, in publication order: the control and updater services,
// the engine SDK's versions oldest first, the event and operation request services. Each row's identity
// comes from its protocol's header, its factory from `factories`.
std::vector<EngineServiceSpec> publishedServiceTable(PublishedFactories factories);

// The delegate of every listener.
class SDKServiceDelegate : public ns::NSXPCListenerDelegate {
public:
    SDKServiceDelegate(ns::Dictionary serviceInfo, std::string className, ServingFactory factory,
                       std::shared_ptr<XPCSecuritySigningCache> signingCache,
                       std::shared_ptr<const XPCSecurity::Installation> installation);
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;

    const ns::Dictionary& serviceInfo() const { return serviceInfo_; }
    const std::string& className() const { return className_; }

private:
    const ns::Dictionary serviceInfo_;
    const std::string className_;
    const ServingFactory factory_;
    const std::shared_ptr<XPCSecuritySigningCache> signingCache_;
    const std::shared_ptr<const XPCSecurity::Installation> installation_;
};

class EngineService {
public:
    struct ActiveListener {
        std::string className;
        std::shared_ptr<SDKServiceDelegate> delegate;
        std::shared_ptr<ns::NSXPCListener> listener;
    };

    // Publishes `services`, each served by its row's factory, under the names of `installation`'s id. The peer
    // checks read `installation` and keep their verdicts in `signingCache`.
    EngineService(std::vector<EngineServiceSpec> services, std::shared_ptr<XPCSecuritySigningCache> signingCache,
                  XPCSecurity::Installation installation);
    // Invalidates its listeners.
    ~EngineService();
    EngineService(const EngineService&) = delete;
    EngineService& operator=(const EngineService&) = delete;

    // The twelve services' identities in publication order (every factory refusing); also what the daemon's
    // launchd job lists.
    static std::vector<EngineServiceSpec> publishedServices();
    // "<manufacturer id>.qvagentd<suffix>"
    static std::string machServiceName(const ns::Dictionary& serviceInfo,
                                       const std::optional<std::string>& manufacturerId);

    // Every service given at construction; anonymous listeners (tests) are reached through their endpoints.
    void publishXPCListeners(bool usingAnonymousListeners = false);
    // The endpoint of the first active listener of the class; null when there is none.
    std::shared_ptr<const ns::NSXPCListenerEndpoint> findEndpoint(const std::string& className) const;
    // Invalidates every active listener and forgets them.
    void removeSDKs();
    std::vector<ActiveListener> activeListeners() const;

    XPCSecuritySigningCache& signingCache() const { return *signingCache_; }
    // The factory a class's listener makes its serving objects with; null when it has none.
    const ServingFactory* factoryOf(const std::string& className) const {
        for (const auto& service : services_)
            if (service.serviceHandlerClass == className) return &service.factory;
        return nullptr;
    }

private:
    void publishXPCListener(const EngineServiceSpec& service, bool usingAnonymousListener);

    const std::vector<EngineServiceSpec> services_;
    const std::shared_ptr<XPCSecuritySigningCache> signingCache_;
    const std::shared_ptr<const XPCSecurity::Installation> installation_;
    mutable std::mutex lock_;
    std::vector<ActiveListener> activeListeners_;  // the only strong references to listeners and delegates
};
