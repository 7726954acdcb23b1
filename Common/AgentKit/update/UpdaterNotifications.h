// What the daemon asks of the updater's notifications: an engine updater started with a verification code
// reports the endpoint on which it serves its updater protocol, and the updater start waiting for that code
// takes it from here.
#pragma once

#include <sys/types.h>

#include <memory>

#include "Frameworks/Foundation/Value.h"

namespace ns {
class NSXPCListenerEndpoint;
}

namespace ak::update {

class IUpdaterNotifications {
public:
    virtual ~IUpdaterNotifications() = default;
    // Returns at once; it does not say whether an updater waits for that code. `peer` is the registering
    // process as the kernel saw its connection (-1 unknown).
    virtual void updateRunning(const ns::UUID& code, std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint,
                               pid_t peer) = 0;
};

}  // namespace ak::update
