// IPCService: one short-lived connection from an engine to one of the daemon's engine SDK services. Every
// call of the framework makes one, sends its one message through the synchronous proxy, closes it and
// folds what the connection reported into the reply. Nothing is cached between calls, so a daemon restart
// between two calls goes unnoticed by the engine.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

class BXSDK_EXPORT IPCService {
public:
    // The preset reply of a call the daemon never answered.
    static constexpr int64_t kCommunicationFailed = -6265;
    static constexpr const char* kCommunicationFailedText = "Communication with the agent via XPC failed";
    static constexpr const char* kNoPrefixYet = "ManufacturerId not found";

    // Makes the connection and its synchronous proxy; a connection that cannot be made shows only in error().
    explicit IPCService(const ns::Dictionary& description);
    // The same speaking the description's protocol as `declaration` declares it (an older agent's, in tests)
    // instead of as the framework does.
    IPCService(const ns::Dictionary& description, std::shared_ptr<ns::NSXPCInterface> declaration);
    // Closes the connection when the caller did not.
    ~IPCService();
    IPCService(const IPCService&) = delete;
    IPCService& operator=(const IPCService&) = delete;

    // The synchronous proxy of the description's protocol P; null once the connection was closed or ended,
    // and for another protocol than the description's. A message blocks until its reply or the error ran.
    template <class P>
    std::shared_ptr<P> vendedService() const {
        auto proxy = vended();
        return proxy && protocolType() == std::type_index(typeid(P)) ? std::static_pointer_cast<P>(proxy) : nullptr;
    }
    // An asynchronous proxy of the same connection whose failures go to `handler` instead.
    template <class P>
    std::shared_ptr<P> asyncVendedServiceWithErrorHandler(ns::NSXPCErrorHandler handler) const {
        auto connection = connectionToService();
        if (!connection || protocolType() != std::type_index(typeid(P))) return nullptr;
        return connection->remoteObjectProxyWithErrorHandler<P>(std::move(handler));
    }

    std::shared_ptr<ns::NSXPCConnection> connectionToService() const;
    const std::string& serviceName() const;
    // The error the connection reported during the call; null while none.
    ns::ErrorPtr error() const;
    // Clears the proxy and invalidates the connection.
    void closeConnection();

    // The reply as it came when the connection reported no error, else {"Error": its code, "Error
    // Description": its description}.
    ns::Dictionary checkErrorAndFormReply(ns::Dictionary reply) const;
    // The connection's error; else, for a reply whose "Error" is not 0, an NSCocoaErrorDomain error of that
    // code whose description is the reply's "Error Description" (empty when absent); else null.
    ns::ErrorPtr normalizeError(const ns::Dictionary& reply) const;

    // The manufacturer id, ".qvagentd" and the suffix (the prefix is formed once per process).
    static std::string formServiceName(std::string_view suffix);
    // The service name of another manufacturer id (what formServiceName does with the process's).
    static std::string serviceNameFor(std::string_view manufacturerId, std::string_view suffix);
    // The connection (not resumed) to the description's service, and the name it was looked up by.
    static std::shared_ptr<ns::NSXPCConnection> createConnectionToService(const ns::Dictionary& description,
                                                                          std::string& serviceName);
    // The mach service of formServiceName, looked up in the system domain unless the name has the mock
    // prefix ("com.brellix.agent.mock."), which is looked up in the caller's own domain.
    static std::shared_ptr<ns::NSXPCConnection> connectToMachService(const std::string& serviceName);

    struct State;

private:
    std::shared_ptr<void> vended() const;
    std::type_index protocolType() const;
    std::shared_ptr<State> state_;
};

}  // namespace bxEngineSDK
