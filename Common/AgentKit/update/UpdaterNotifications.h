// What the daemon asks of the updater's notifications: an engine updater started with a verification code
// reports the endpoint on which it serves its updater protocol, and the updater start waiting for that code
// takes it from here. The real class comes with the updater start; until then the daemon keeps the newest
// endpoints itself.
#pragma once

#include <memory>

#include "Frameworks/Foundation/Value.h"

namespace ns {
class NSXPCListenerEndpoint;
}

namespace ak::update {

class IUpdaterNotifications {
public:
    virtual ~IUpdaterNotifications() = default;
    // Returns at once; it does not say whether an updater waits for that code.
    virtual void updateRunning(const ns::UUID& code, std::shared_ptr<const ns::NSXPCListenerEndpoint> endpoint) = 0;
};

}  // namespace ak::update
