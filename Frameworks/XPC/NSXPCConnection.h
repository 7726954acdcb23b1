// NSXPCConnection and NSXPCListenerEndpoint: a two-way message channel to another process, and the
// token that names a listener so that another process can connect to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/XPC/NSXPCInterface.h"

namespace ns {

// Look the mach service name up in the system domain instead of the caller's user domain.
inline constexpr uint64_t NSXPCConnectionPrivileged = 1u << 12;

// Names one listener: serialisable, equal by value, connectable any number of times.
class NSXPCListenerEndpoint {
public:
    explicit NSXPCListenerEndpoint(std::string socketPath) : path_(std::move(socketPath)) {}
    const std::string& socketPath() const { return path_; }
    // A coded object of class "NSXPCListenerEndpoint"; decode refuses paths outside the XPC domains.
    Value encode() const;
    static std::shared_ptr<const NSXPCListenerEndpoint> decode(const Value& value);
    friend bool operator==(const NSXPCListenerEndpoint& a, const NSXPCListenerEndpoint& b) {
        return a.path_ == b.path_;
    }

private:
    std::string path_;
};

class NSXPCConnection : public std::enable_shared_from_this<NSXPCConnection> {
public:
    // An XPC service of the caller's bundle (Contents/XPCServices/<name>.xpc), started on first use.
    static std::shared_ptr<NSXPCConnection> connectionWithServiceName(std::string serviceName);
    // A named service of the caller's user domain, or with NSXPCConnectionPrivileged of the system domain.
    static std::shared_ptr<NSXPCConnection> connectionWithMachServiceName(std::string name, uint64_t options = 0);
    static std::shared_ptr<NSXPCConnection> connectionWithListenerEndpoint(
        std::shared_ptr<const NSXPCListenerEndpoint> endpoint);

    ~NSXPCConnection();
    NSXPCConnection(const NSXPCConnection&) = delete;
    NSXPCConnection& operator=(const NSXPCConnection&) = delete;

    // The service or mach service name; empty for endpoint and accepted connections.
    const std::string& serviceName() const;

    void setRemoteObjectInterface(std::shared_ptr<NSXPCInterface> interface);
    std::shared_ptr<NSXPCInterface> remoteObjectInterface() const;
    void setExportedInterface(std::shared_ptr<NSXPCInterface> interface);
    std::shared_ptr<NSXPCInterface> exportedInterface() const;
    // The object that serves the exported interface's protocol P; held until invalidation.
    template <class P>
    void setExportedObject(std::shared_ptr<P> object) {
        setExportedObjectErased(std::static_pointer_cast<void>(std::shared_ptr<P>(std::move(object))), typeid(P));
    }

    // Run on the connection's queue. An empty function removes the handler.
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    // Connects and starts delivering messages. A connection that cannot be made has no peer (pid -1); its
    // first message then fails with 4099 and invalidates it.
    void resume();
    // Ends the connection: pending calls fail with 4099, then the invalidation handler runs once.
    void invalidate();

    // Proxies of the remote interface's protocol P. Failures go to the error handler (NSCocoaErrorDomain
    // 4097 peer gone mid-call, 4099 connection invalid, 4101 reply refused or dropped) instead of the
    // reply block. A synchronous proxy returns from a call after the reply block or the handler ran.
    template <class P>
    std::shared_ptr<P> remoteObjectProxy() {
        return std::static_pointer_cast<P>(makeProxyOfType(typeid(P), nullptr, false));
    }
    template <class P>
    std::shared_ptr<P> remoteObjectProxyWithErrorHandler(NSXPCErrorHandler handler) {
        return std::static_pointer_cast<P>(makeProxyOfType(typeid(P), std::move(handler), false));
    }
    template <class P>
    std::shared_ptr<P> synchronousRemoteObjectProxyWithErrorHandler(NSXPCErrorHandler handler) {
        return std::static_pointer_cast<P>(makeProxyOfType(typeid(P), std::move(handler), true));
    }
    // The same for a protocol named by its type at run time: a std::shared_ptr<P> held as void.
    std::shared_ptr<void> makeProxyOfType(std::type_index type, NSXPCErrorHandler handler, bool synchronous);

    // The peer as the kernel saw it when the connection was made; -1 (and -1 ids) when not connected.
    pid_t processIdentifier() const;
    uid_t effectiveUserIdentifier() const;
    gid_t effectiveGroupIdentifier() const;
    // Listener side: the peer's executable when it connected, and a pidfd that pins the process (-1
    // when unknown). Peer checks use these, never what a peer says about itself.
    std::string peerExecutablePath() const;
    int peerProcessDescriptor() const;

    struct Impl;
    explicit NSXPCConnection(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    void setExportedObjectErased(std::shared_ptr<void> object, std::type_index type);
    std::unique_ptr<Impl> impl_;
};

}  // namespace ns
