// IPCService: the daemon's client of one XPC service reached by its service name, with a synchronous
// proxy whose failures are logged and kept; IPCCustomClassParam: one extra allowed-classes rule.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "Frameworks/XPC/NSXPCConnection.h"

class IPCCustomClassParam {
public:
    ns::ClassSet allowedClasses;
    std::string selector;
    size_t argumentIndex = 0;
    bool isReplyParam = false;

    static IPCCustomClassParam paramWithClasses(ns::ClassSet classes, size_t argumentIndex, std::string selector,
                                                bool ofReply);
    // {NSArray, class}
    static IPCCustomClassParam paramWithArrayOfClass(const std::string& className, size_t argumentIndex,
                                                     std::string selector, bool ofReply);
    // {NSDictionary, class, NSString}
    static IPCCustomClassParam paramWithDictOfClass(const std::string& className, size_t argumentIndex,
                                                    std::string selector, bool ofReply);
    // {NSDictionary, class, key class}
    static IPCCustomClassParam paramWithDictOfClass(const std::string& className, const std::string& keyClassName,
                                                    size_t argumentIndex, std::string selector, bool ofReply);
    // Applies every rule, in order, with setClasses.
    static void configureInterface(ns::NSXPCInterface& interface, const std::vector<IPCCustomClassParam>& params);
};

class IPCService : public std::enable_shared_from_this<IPCService> {
public:
    // Connects to the named XPC service with `protocol` (an interface of protocol P) as remote interface, the
    // rules applied to it, and keeps a synchronous proxy. One object per call or short run of calls.
    template <class P>
    static std::shared_ptr<IPCService> init(
        std::string serviceName, std::shared_ptr<ns::NSXPCInterface> protocol,
        const std::optional<std::vector<IPCCustomClassParam>>& customClassParameters = {}) {
        auto service = std::shared_ptr<IPCService>(new IPCService(std::move(serviceName)));
        service->connect(std::move(protocol), customClassParameters, typeid(P));
        return service;
    }

    // The synchronous proxy: a call returns after its reply block ran or the call failed (the reply
    // block then does not run). Null once the connection was closed or invalidated.
    template <class P>
    std::shared_ptr<P> vendedService() const {
        std::lock_guard lock(mutex_);
        if (!vendedService_ || protocolType_ != typeid(P)) return nullptr;
        return std::static_pointer_cast<P>(vendedService_);
    }
    // An asynchronous proxy of the same connection whose failures go to `handler`.
    template <class P>
    std::shared_ptr<P> asyncVendedServiceWithErrorHandler(ns::NSXPCErrorHandler handler) const {
        return connectionToService_->remoteObjectProxyWithErrorHandler<P>(std::move(handler));
    }

    // Clears the proxy, then invalidates the connection (so the invalidation is not logged as a failure).
    void closeConnection();
    // The last error the synchronous proxy reported, or null.
    ns::ErrorPtr error() const;
    const std::shared_ptr<ns::NSXPCConnection>& connectionToService() const { return connectionToService_; }
    const std::string& serviceName() const { return serviceName_; }

private:
    explicit IPCService(std::string serviceName) : serviceName_(std::move(serviceName)) {}
    void connect(std::shared_ptr<ns::NSXPCInterface> protocol,
                 const std::optional<std::vector<IPCCustomClassParam>>& customClassParameters, std::type_index type);

    std::string serviceName_;
    std::shared_ptr<ns::NSXPCConnection> connectionToService_;
    std::type_index protocolType_ = typeid(void);
    mutable std::mutex mutex_;
    std::shared_ptr<void> vendedService_;
    ns::ErrorPtr error_;
};
