// The daemon's binding of the dispatcher bridge: this strong definition replaces the weak default, so it
// lives in an object the daemon links directly, never in a static library.
#include "Common/PlatformKit/dispatch/Dispatcher.h"
#include "qvagentd/Impls/Dispatcher.h"

namespace pk::dispatch {

std::unique_ptr<IPlatformDispatcher> CreatePlatformDispatcher(IResultReporter&,
                                                              ak::ManagedContent::CAgentManagedContent&,
                                                              ak::RebootControl::RebootLocks&) {
    return std::make_unique<qvagentd::DispatcherBridge>();
}

}  // namespace pk::dispatch
