#pragma once
// Publication of the daemon's XPC services: one mach service per protocol and version, a listener each, and
// per accepted connection a new instance of the service's serving class holding that peer's record. The
// serving classes are found by name in a registry; a class that is not registered, or does not adopt
// XPCSecurityProtocol, refuses every connection.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "qvagentd/XPCListeners/XPCSecurity.h"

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

// Serving classes by name: the interface a class exports and how to make and attach an instance.
class XPCServingClasses {
public:
    struct ServingClass {
        std::function<std::shared_ptr<ns::NSXPCInterface>()> exportedInterface;
        std::function<std::shared_ptr<void>()> create;
        // The instance's XPCSecurityProtocol, or null when its class does not adopt it.
        std::function<XPCSecurityProtocol*(const std::shared_ptr<void>&)> security;
        std::function<void(ns::NSXPCConnection&, const std::shared_ptr<void>&)> exportObject;
    };

    // Class C (made with new, that is default-constructed) serves protocol P.
    template <class P, class C>
    static void registerClass(const std::string& className,
                              std::function<std::shared_ptr<ns::NSXPCInterface>()> interface) {
        static_assert(std::is_base_of_v<P, C>, "the class implements its protocol");
        add(className, ServingClass{
                           std::move(interface),
                           [] { return std::static_pointer_cast<void>(std::make_shared<C>()); },
                           [](const std::shared_ptr<void>& object) -> XPCSecurityProtocol* {
                               if constexpr (std::is_base_of_v<XPCSecurityProtocol, C>)
                                   return static_cast<C*>(object.get());
                               else
                                   return nullptr;
                           },
                           [](ns::NSXPCConnection& connection, const std::shared_ptr<void>& object) {
                               connection.setExportedObject<P>(std::static_pointer_cast<C>(object));
                           },
                       });
    }
    // Empty when no class of that name is registered.
    static std::optional<ServingClass> find(const std::string& className);
    // Tests: forgets every class.
    static void removeAll();

private:
    static void add(const std::string& className, ServingClass servingClass);
};

// The delegate of every listener.
class SDKServiceDelegate : public ns::NSXPCListenerDelegate {
public:
    SDKServiceDelegate(ns::Dictionary serviceInfo, std::string className);
    bool shouldAcceptNewConnection(ns::NSXPCListener& listener,
                                   std::shared_ptr<ns::NSXPCConnection> connection) override;

    const ns::Dictionary& serviceInfo() const { return serviceInfo_; }
    const std::string& className() const { return className_; }

private:
    const ns::Dictionary serviceInfo_;
    const std::string className_;
};

class EngineService {
public:
    struct ActiveListener {
        std::string className;
        std::shared_ptr<SDKServiceDelegate> delegate;
        std::shared_ptr<ns::NSXPCListener> listener;
    };

    static EngineService& shared();
    // The twelve services in publication order; also what the daemon's launchd job lists.
    static std::vector<EngineServiceSpec> publishedServices();
    // "<manufacturer id>.qvagentd<suffix>"
    static std::string machServiceName(const ns::Dictionary& serviceInfo);

    void publishXPCListeners();
    void publishXPCListener(const ns::Dictionary& serviceInfo, const std::string& className,
                            bool usingAnonymousListener = false);
    // The endpoint of the first active listener of the class; null when there is none.
    std::shared_ptr<const ns::NSXPCListenerEndpoint> findEndpoint(const std::string& className) const;
    // Invalidates every active listener and forgets them.
    void removeSDKs();
    std::vector<ActiveListener> activeListeners() const;

private:
    mutable std::mutex lock_;
    std::vector<ActiveListener> activeListeners_;  // the only strong references to listeners and delegates
};

// Publishes every service (agent mode, once).
void startXPCServices();
