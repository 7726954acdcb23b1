// AgentXPCConnection: how the control tool and the updater tool reach one of the daemon's mach services:
// one privileged connection with a synchronous proxy, used for a call or a short run of calls and closed,
// and the conversion of its outcome into a control reply {"status", "description"}.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCConnection.h"

class AgentXPCConnection : public std::enable_shared_from_this<AgentXPCConnection> {
public:
    // Makes the (unresumed) connection for a mach service name: privilegedConnection in the tools, a
    // test's in-process listener in tests.
    using ConnectionFactory = std::function<std::shared_ptr<ns::NSXPCConnection>(const std::string& serviceName)>;

    static constexpr std::string_view kDefaultServicePrefix = "com.brellix.agentframework.debug";

    // A privileged connection to the named service.
    static std::shared_ptr<ns::NSXPCConnection> privilegedConnection(const std::string& serviceName);

    // The manufacturer id of an installation path ("/usr/local/<id>/BrellixAgent/...", any case), else none.
    static std::optional<std::string> fetchManufacturerFromPath(const std::string& path);
    // The service prefix (the manufacturer id of the program's path, else kDefaultServicePrefix, found once
    // per process) followed by `suffix`.
    static std::string machName(std::string_view suffix);

    // Connects to `name` (through `connections`) with `protocol` (an interface of protocol P) and keeps a
    // synchronous proxy.
    template <class P>
    static std::shared_ptr<AgentXPCConnection> initWithMachServiceName(const ConnectionFactory& connections,
                                                                       const std::string& name,
                                                                       std::shared_ptr<ns::NSXPCInterface> protocol) {
        auto connection = std::shared_ptr<AgentXPCConnection>(new AgentXPCConnection());
        connection->connect(connections(name), std::move(protocol), typeid(P));
        return connection;
    }

    // The synchronous proxy; null after a failed call or closeConnection (a call must then be skipped).
    template <class P>
    std::shared_ptr<P> vendedService() const {
        std::lock_guard lock(mutex_);
        if (!vendedService_ || protocolType_ != typeid(P)) return nullptr;
        return std::static_pointer_cast<P>(vendedService_);
    }
    std::shared_ptr<ns::NSXPCConnection> xpcConnection() const;
    // The error the proxy reported, or null.
    ns::ErrorPtr error() const;

    void closeConnection();

    // The control reply for what a call left: the recorded error's description with status 1 (and
    // kConnectionErrorKey true unless the peer ended the call); else the captured reply (a dictionary) with its
    // description as text; else status 1 and an unknown-error text.
    static constexpr std::string_view kConnectionErrorKey = "connectionError";
    ns::Dictionary checkErrorAndFormReply(const ns::Value& reply) const;

private:
    AgentXPCConnection() = default;
    void connect(std::shared_ptr<ns::NSXPCConnection> connection, std::shared_ptr<ns::NSXPCInterface> protocol,
                 std::type_index type);

    mutable std::mutex mutex_;
    std::shared_ptr<ns::NSXPCConnection> xpcConnection_;
    std::shared_ptr<void> vendedService_;
    std::type_index protocolType_ = typeid(void);
    ns::ErrorPtr error_;
};

// The text the control tool prints for a reply's "description": a text as it is, anything else in its
// description form.
std::string controlReplyText(const ns::Value& description);
