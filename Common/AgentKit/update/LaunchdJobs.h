// What the daemon asks of the launchd jobs of the daemon and of service engines. Job control runs launchctl,
// so its implementation lives in the daemon.
#pragma once

#include "Frameworks/Foundation/Value.h"

namespace ak::update {

class ILaunchdJobs {
public:
    virtual ~ILaunchdJobs() = default;
    virtual bool bootstrapAgent() = 0;
    // A file URL of an executable.
    virtual void bootoutService(const ns::URL& executable) = 0;
    // A file URL of a folder below the engines folder.
    virtual void reconcileServices(const ns::URL& folder, bool bootout) = 0;
};

}  // namespace ak::update
