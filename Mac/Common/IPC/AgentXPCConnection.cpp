/*
 * Opens a connection to a daemon service, keeps its proxy for the caller and turns the outcome of
 * a call into a control reply. A caller gets the service name from machName, connects, calls
 * through the proxy, then asks checkErrorAndFormReply for the result. A failed call records its
 * error and closes the connection, which drops the proxy, so later calls find null. The handlers
 * may run on other threads, so proxy, connection and error are shared under one mutex.
 */
#include "Mac/Common/IPC/AgentXPCConnection.h"

#include <strings.h>

#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

#define AXC_LOG(level, ...) \
    writeToLog(BXLogCategoryAgentXPCConnection, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

}  // namespace

std::shared_ptr<ns::NSXPCConnection> AgentXPCConnection::privilegedConnection(const std::string& serviceName) {
    return ns::NSXPCConnection::connectionWithMachServiceName(serviceName, ns::NSXPCConnectionPrivileged);
}

std::optional<std::string> AgentXPCConnection::fetchManufacturerFromPath(const std::string& path) {
    // "/usr/local/<id>/BrellixAgent/...", any case. No std::regex: building one costs the tools a
    // noticeable part of their start.
    constexpr std::string_view root = "/usr/local/", folder = "/BrellixAgent/";
    if (path.size() < root.size() || ::strncasecmp(path.c_str(), root.data(), root.size()) != 0) return std::nullopt;
    // For "/usr/local/acme/BrellixAgent/bin" the root takes 11 characters and the next slash is at
    // 15, so the id is the 4 characters from 11, "acme". The folder must match with its closing
    // slash, so "BrellixAgentOld" does not count.
    const auto end = path.find('/', root.size());
    if (end == std::string::npos || path.size() - end < folder.size() ||
        ::strncasecmp(path.c_str() + end, folder.data(), folder.size()) != 0)
        return std::nullopt;
    return path.substr(root.size(), end - root.size());
}

std::string AgentXPCConnection::machName(std::string_view suffix) {
    static const std::string prefix =
        fetchManufacturerFromPath(AgentConfiguration::programPath()).value_or(std::string(kDefaultServicePrefix));
    AXC_LOG(BXLogLevelDebug, "servicePrefix=%@", prefix);
    return prefix + std::string(suffix);
}

void AgentXPCConnection::connect(std::shared_ptr<ns::NSXPCConnection> connection,
                                 std::shared_ptr<ns::NSXPCInterface> protocol, std::type_index type) {
    connection->setRemoteObjectInterface(std::move(protocol));
    connection->resume();

    // The handlers hold a weak pointer because this object owns the connection that keeps them; a
    // strong one would form a cycle and neither would be freed.
    std::weak_ptr<AgentXPCConnection> weak = weak_from_this();
    connection->setInvalidationHandler([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        // A connection the tool closed has no proxy any more: only an unexpected end is a failure.
        if (self->vendedService_) AXC_LOG(BXLogLevelError, "Agent XPC connection failed");
        self->vendedService_.reset();
    });
    auto proxy = connection->makeProxyOfType(
        type,
        [weak](ns::ErrorPtr error) {
            AXC_LOG(BXLogLevelError, "Error calling agent API: %@", error ? error->description() : std::string());
            auto self = weak.lock();
            if (!self) return;
            {
                // The lock ends with this block because closeConnection takes the same mutex,
                // which is not recursive.
                std::lock_guard lock(self->mutex_);
                self->error_ = std::move(error);
            }
            self->closeConnection();
        },
        true);

    std::lock_guard lock(mutex_);
    protocolType_ = type;
    xpcConnection_ = std::move(connection);
    vendedService_ = std::move(proxy);
}

std::shared_ptr<ns::NSXPCConnection> AgentXPCConnection::xpcConnection() const {
    std::lock_guard lock(mutex_);
    return xpcConnection_;
}

ns::ErrorPtr AgentXPCConnection::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

void AgentXPCConnection::closeConnection() {
    AXC_LOG(BXLogLevelInfo, "Closing connection");
    std::shared_ptr<ns::NSXPCConnection> connection;
    {
        // Only the pointer is fetched under the lock. The connection is invalidated after it is
        // released, so a handler that needs the mutex cannot deadlock with this call.
        std::lock_guard lock(mutex_);
        vendedService_.reset();
        connection = xpcConnection_;
    }
    if (!connection) return;
    // With the proxy gone the invalidation handler has nothing left to do; without one the connection's
    // end needs no queue, so no pool thread starts for it.
    connection->setInvalidationHandler(nullptr);
    connection->invalidate();
}

ns::Dictionary AgentXPCConnection::checkErrorAndFormReply(const ns::Value& reply) const {
    // A recorded error wins over a captured reply, even if one arrived.
    if (auto failure = error()) {
        std::string description = failure->description();
        // An interruption means the peer ended during the call, so it is reported as a finished
        // task without kConnectionErrorKey, though the status stays 1.
        if (failure->domain() == ns::NSCocoaErrorDomain && failure->code() == ns::NSXPCConnectionInterrupted) {
            AXC_LOG(BXLogLevelInfo, "connection was interrupted: %@", description);
            description = "...task finished";
        } else {
            AXC_LOG(BXLogLevelError, "got an error: %@", description);
            // No answer of the daemon's: the tools write it as their own error.
            return ns::Dictionary{{"status", ns::Value(1)},
                                  {"description", ns::Value(description)},
                                  {std::string(kConnectionErrorKey), ns::Value(true)}};
        }
        return ns::Dictionary{{"status", ns::Value(1)}, {"description", ns::Value(description)}};
    }
    if (const auto* captured = reply.dictionary()) {
        ns::Dictionary formed = *captured;
        if (auto it = formed.find("description"); it != formed.end())
            it->second = ns::Value(controlReplyText(it->second));
        return formed;
    }
    return ns::Dictionary{{"status", ns::Value(1)}, {"description", ns::Value("An unknown error occurred.\n")}};
}

std::string controlReplyText(const ns::Value& description) {
    if (const auto* text = description.string()) return *text;
    return description.description();
}
