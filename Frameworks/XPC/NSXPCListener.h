// NSXPCListener: accepts connections to a named service, an anonymous endpoint or an XPC service.
#pragma once

#include <memory>
#include <string>

#include "Frameworks/XPC/NSXPCConnection.h"

namespace ns {

class NSXPCListener;

class NSXPCListenerDelegate {
public:
    virtual ~NSXPCListenerDelegate() = default;
    // Configure and resume the connection and answer true to serve it; false closes it (the client
    // sees 4099). Runs on the listener's queue, one new connection at a time.
    virtual bool shouldAcceptNewConnection(NSXPCListener& listener, std::shared_ptr<NSXPCConnection> connection) = 0;
};

class NSXPCListener : public std::enable_shared_from_this<NSXPCListener> {
public:
    // A named service: in the system domain when the process runs as root, else in its user domain.
    static std::shared_ptr<NSXPCListener> listenerWithMachServiceName(std::string name);
    // Reachable only through its endpoint.
    static std::shared_ptr<NSXPCListener> anonymousListener();
    // The listener of an XPC service program started by the stand-in; its resume() serves until the
    // service has been idle for a while ($BX_XPC_SERVICE_IDLE_EXIT seconds, default 60) and returns.
    static std::shared_ptr<NSXPCListener> serviceListener();

    ~NSXPCListener();
    NSXPCListener(const NSXPCListener&) = delete;
    NSXPCListener& operator=(const NSXPCListener&) = delete;

    // The delegate is held weakly, as the platform does: its owner keeps it alive.
    void setDelegate(std::weak_ptr<NSXPCListenerDelegate> delegate);
    // Publishes the listener and starts accepting. False with `error` when it cannot be published.
    bool resume(ErrorPtr* error = nullptr);
    // Stops accepting and removes the socket; accepted connections stay.
    void invalidate();
    std::shared_ptr<const NSXPCListenerEndpoint> endpoint() const;
    const std::string& serviceName() const;

    // The platform's transaction: while one is held an XPC service counts as busy and does not idle out,
    // connections or not (a service that keeps state its clients reach one call at a time). Ending the
    // last one starts the idle time. Other listeners ignore it.
    class Transaction {
    public:
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        explicit Transaction(std::weak_ptr<NSXPCListener> listener);

    private:
        std::weak_ptr<NSXPCListener> listener_;
    };
    std::unique_ptr<Transaction> beginTransaction();

    struct Impl;
    explicit NSXPCListener(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

// An XPC service program's work: serves the delegate's connections through the service listener until the
// service idles out; the program's exit status (1 when the service cannot be published).
int runXPCService(std::shared_ptr<NSXPCListenerDelegate> delegate);

}  // namespace ns
