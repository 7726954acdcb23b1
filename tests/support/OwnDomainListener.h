#pragma once
// A listener under a mach service name that this process's unprivileged lookups find, and its children's: a
// double of a service that the code under test reaches by name in its caller's own domain (as the engine
// SDK framework does outside the agent's folders). A named listener of root publishes in the system domain,
// while root's unprivileged lookup reads root's user domain in the XPC stand-in (on the real system both
// are root's one namespace), so root's socket is given a second name there: a hard link, as the stand-in
// takes no symbolic link for a socket.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "Frameworks/XPC/NSXPCListener.h"
#include "Frameworks/XPC/XPCTransport.h"

namespace bxtest {

class OwnDomainListener {
public:
    // Publishes `name` with `delegate` (held while the name is published); throws std::runtime_error when
    // the name cannot be published.
    OwnDomainListener(std::string name, std::shared_ptr<ns::NSXPCListenerDelegate> delegate)
        : name_(std::move(name)), delegate_(std::move(delegate)) {
        listener_->setDelegate(delegate_);
        ns::ErrorPtr error;
        if (!listener_->resume(&error))
            throw std::runtime_error("cannot publish " + name_ + ": " + (error ? error->description() : ""));
        if (::geteuid() != 0) return;
        std::string failure;
        if (!ns::xpc::prepareUserDomain(0, failure)) {
            listener_->invalidate();
            throw std::runtime_error("no user domain for root: " + failure);
        }
        const std::string link = ns::xpc::userDomainFolder(0) + "/" + name_;
        ::unlink(link.c_str());  // a name left by a listener that did not end
        if (::link(listener_->endpoint()->socketPath().c_str(), link.c_str()) != 0) {
            const int err = errno;
            listener_->invalidate();
            throw std::runtime_error("cannot link " + name_ + " into root's user domain: " + std::strerror(err));
        }
        link_ = link;
    }
    // Withdraws the name; connections accepted stay.
    ~OwnDomainListener() {
        if (!link_.empty()) ::unlink(link_.c_str());
        listener_->invalidate();
    }
    OwnDomainListener(const OwnDomainListener&) = delete;
    OwnDomainListener& operator=(const OwnDomainListener&) = delete;

    const std::string& name() const { return name_; }
    std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint() const { return listener_->endpoint(); }

private:
    std::string name_;
    std::shared_ptr<ns::NSXPCListenerDelegate> delegate_;
    std::shared_ptr<ns::NSXPCListener> listener_ = ns::NSXPCListener::listenerWithMachServiceName(name_);
    std::string link_;
};

}  // namespace bxtest
