// Its own object, so that a static library member of the daemon holding the strong definition is still
// pulled in when it comes first in the link; an object linked directly always wins over this one.
#include "Common/PlatformKit/dispatch/Dispatcher.h"

namespace pk::dispatch {

[[gnu::weak]] std::unique_ptr<IPlatformDispatcher> CreatePlatformDispatcher(IResultReporter&,
                                                                            ak::ManagedContent::CAgentManagedContent&,
                                                                            ak::RebootControl::RebootLocks&) {
    return nullptr;
}

}  // namespace pk::dispatch
