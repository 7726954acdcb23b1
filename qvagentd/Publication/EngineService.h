#pragma once
// Publication of the daemon's XPC services: one mach service per protocol and version, a listener each, and
// per accepted connection a new instance of the service's serving class holding that peer's record. Each
// serving class is made by a factory the daemon object builds with what the class needs; a service that is
// published without a factory stops the publication's construction, naming it. A factory whose instance
// does not adopt XPCSecurityProtocol refuses every connection.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

struct EngineServiceSpec {
    ns::Dictionary serviceInfo;
    std::string serviceHandlerClass;

    static EngineServiceSpec serviceWithInfo(ns::Dictionary info, std::string className);
};

// How one service's serving class is made: the interface it exports and, per accepted connection, a new
// instance holding what the daemon object captured for it.
struct ServingFactory {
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
        return ServingFactory{std::move(interface),
                              [make = std::move(make)]() -> Instance {
                                  std::shared_ptr<C> object = make();
                                  if (!object) return {};
                                  XPCSecurityProtocol* security = nullptr;
                                  if constexpr (std::is_base_of_v<XPCSecurityProtocol, C>) security = object.get();
                                  return Instance{object, security, [object](ns::NSXPCConnection& connection) {
                                                      connection.setExportedObject<P>(object);
                                                  }};
                              },
                              std::is_base_of_v<XPCSecurityProtocol, C>};
    }
    // Refuses every connection as a class that adopts no security protocol does (the engine SDK's services
    // until their serving classes come).
    static ServingFactory refusing() { return ServingFactory{}; }
};

// Serving class name → its factory.
using ServingFactories = std::map<std::string, ServingFactory>;

// The delegate of every listener.
class SDKServiceDelegate : public ns::NSXPCListenerDelegate {
public:
    SDKServiceDelegate(ns::Dictionary serviceInfo, std::string className, ServingFactory factory,
                       std::shared_ptr<XPCSecuritySigningCache> signingCache);
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;

    const ns::Dictionary& serviceInfo() const { return serviceInfo_; }
    const std::string& className() const { return className_; }

private:
    const ns::Dictionary serviceInfo_;
    const std::string className_;
    const ServingFactory factory_;
    const std::shared_ptr<XPCSecuritySigningCache> signingCache_;
};

class EngineService {
public:
    struct ActiveListener {
        std::string className;
        std::shared_ptr<SDKServiceDelegate> delegate;
        std::shared_ptr<ns::NSXPCListener> listener;
    };

    // Publishes `services`, each made by its class's factory; throws std::invalid_argument naming the first
    // service without one. The peer checks keep their verdicts in `signingCache`.
    EngineService(std::vector<EngineServiceSpec> services, ServingFactories factories,
                  std::shared_ptr<XPCSecuritySigningCache> signingCache);
    // Invalidates its listeners.
    ~EngineService();
    EngineService(const EngineService&) = delete;
    EngineService& operator=(const EngineService&) = delete;

    // The twelve services in publication order; also what the daemon's launchd job lists.
    static std::vector<EngineServiceSpec> publishedServices();
    // A refusing factory for each of the published services: what a daemon (or a test) starts from.
    static ServingFactories refusingFactories();
    // "<manufacturer id>.qvagentd<suffix>"
    static std::string machServiceName(const ns::Dictionary& serviceInfo);

    // Every service given at construction; anonymous listeners (tests) are reached through their endpoints.
    void publishXPCListeners(bool usingAnonymousListeners = false);
    // One service; its class must have a factory (std::invalid_argument otherwise).
    void publishXPCListener(const ns::Dictionary& serviceInfo, const std::string& className,
                            bool usingAnonymousListener = false);
    // The endpoint of the first active listener of the class; null when there is none.
    std::shared_ptr<const ns::NSXPCListenerEndpoint> findEndpoint(const std::string& className) const;
    // Invalidates every active listener and forgets them.
    void removeSDKs();
    std::vector<ActiveListener> activeListeners() const;

    XPCSecuritySigningCache& signingCache() const { return *signingCache_; }
    // The factory a class's listener makes its serving objects with; null when it has none.
    const ServingFactory* factoryOf(const std::string& className) const {
        const auto found = factories_.find(className);
        return found == factories_.end() ? nullptr : &found->second;
    }

private:
    const std::vector<EngineServiceSpec> services_;
    const ServingFactories factories_;
    const std::shared_ptr<XPCSecuritySigningCache> signingCache_;
    mutable std::mutex lock_;
    std::vector<ActiveListener> activeListeners_;  // the only strong references to listeners and delegates
};
