/*
 * Opens a connection to a named XPC service, keeps a synchronous proxy to it, and builds extra
 * allowed-classes rules. Connecting applies the rules to the interface first, then resumes the
 * connection, installs the invalidation handler and makes the proxy. The connection's handlers
 * share the proxy and the last error with callers, so both fields are guarded by one mutex.
 */
#include "Mac/Common/IPC/IPCService.h"

#include "Mac/Common/Logging/BXLog.h"

IPCCustomClassParam IPCCustomClassParam::paramWithClasses(ns::ClassSet classes, size_t argumentIndex,
                                                          std::string selector, bool ofReply) {
    // Aggregate initialisation follows the field order of the class, not the parameter order, so
    // moving a field breaks this line.
    return IPCCustomClassParam{std::move(classes), std::move(selector), argumentIndex, ofReply};
}

IPCCustomClassParam IPCCustomClassParam::paramWithArrayOfClass(const std::string& className, size_t argumentIndex,
                                                               std::string selector, bool ofReply) {
    return paramWithClasses({"NSArray", className}, argumentIndex, std::move(selector), ofReply);
}

IPCCustomClassParam IPCCustomClassParam::paramWithDictOfClass(const std::string& className, size_t argumentIndex,
                                                              std::string selector, bool ofReply) {
    return paramWithClasses({"NSDictionary", className, "NSString"}, argumentIndex, std::move(selector), ofReply);
}

IPCCustomClassParam IPCCustomClassParam::paramWithDictOfClass(const std::string& className,
                                                              const std::string& keyClassName, size_t argumentIndex,
                                                              std::string selector, bool ofReply) {
    return paramWithClasses({"NSDictionary", className, keyClassName}, argumentIndex, std::move(selector), ofReply);
}

void IPCCustomClassParam::configureInterface(ns::NSXPCInterface& interface,
                                             const std::vector<IPCCustomClassParam>& params) {
    for (const auto& param : params)
        interface.setClasses(param.allowedClasses, param.selector, param.argumentIndex, param.isReplyParam);
}

void IPCService::connect(std::shared_ptr<ns::NSXPCInterface> protocol,
                         const std::optional<std::vector<IPCCustomClassParam>>& customClassParameters,
                         std::type_index type) {
    // Kept so that vendedService can compare it with the requested type before it casts the
    // untyped proxy pointer.
    protocolType_ = type;
    connectionToService_ = ns::NSXPCConnection::connectionWithServiceName(serviceName_);
    // The rules are written into the caller's interface object, not into a copy, so other users of
    // the same interface get them too.
    if (customClassParameters) IPCCustomClassParam::configureInterface(*protocol, *customClassParameters);
    connectionToService_->setRemoteObjectInterface(protocol);
    connectionToService_->resume();

    // The service owns the connection, which holds the handlers; a strong pointer in them would
    // form a cycle. This needs an existing shared_ptr owner, which is why init calls connect after
    // construction.
    std::weak_ptr<IPCService> weak = weak_from_this();
    connectionToService_->setInvalidationHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        bool wasVended = false;
        {
            // Held for the read alone, so the log call runs without the mutex.
            std::lock_guard lock(self->mutex_);
            wasVended = self->vendedService_ != nullptr;
        }
        // Logged before the proxy is cleared: a closed connection (proxy cleared first) is not a failure.
        if (wasVended)
            writeToLog(BXLogCategoryXPCListeners, BXLogLevelError, __FILE__, __LINE__, __func__, "%@ connection failed",
                       self->serviceName_);
        std::lock_guard lock(self->mutex_);
        self->vendedService_.reset();
    });

    auto proxy = connectionToService_->makeProxyOfType(
        type,
        [weak](ns::ErrorPtr error) {
            writeToLog(BXLogCategoryXPCListeners, BXLogLevelError, __FILE__, __LINE__, __func__, "Error: %@", error);
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex_);
                // A later failure replaces an earlier one, and a successful call does not reset
                // it.
                self->error_ = error;
            }
        },
        true);
    std::lock_guard lock(mutex_);
    vendedService_ = std::move(proxy);
}

void IPCService::closeConnection() {
    {
        // The inner scope releases the mutex before invalidate, because the invalidation handler
        // locks the same non-recursive mutex and would deadlock if it ran within that call.
        std::lock_guard lock(mutex_);
        vendedService_.reset();
    }
    connectionToService_->invalidate();
}

ns::ErrorPtr IPCService::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}
