// The daemon's binding of the dispatcher bridge: this strong definition replaces the weak default, so it
// lives in an object the daemon links directly, never in a static library. The bridge's sinks come with the
// core's result handler, the one object of the core's the portable dispatcher hands over.
#include "Common/PlatformKit/dispatch/Dispatcher.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/Agent.h"
#include "qvagentd/Impls/Dispatcher.h"

namespace pk::dispatch {

std::unique_ptr<IPlatformDispatcher> CreatePlatformDispatcher(IResultReporter& resultReporter,
                                                              ak::ManagedContent::CAgentManagedContent&,
                                                              ak::RebootControl::RebootLocks&) {
    // A reporter other than the core's has no sinks: its bridge's work goes nowhere.
    const auto* handler = dynamic_cast<const QVAgent::CAgent::DispatchResultHandler*>(&resultReporter);
    const auto& configuration = AgentConfiguration::shared();
    return std::make_unique<qvagentd::DispatcherBridge>(
        qvagentd::DispatcherBridge::Places{configuration.enginesFolder(), configuration.platformManifestKey()},
        handler ? qvagentd::DispatcherBridge::Sinks{handler->Sinks().dispatch, handler->Sinks().postEvent}
                : qvagentd::DispatcherBridge::Sinks{});
}

}  // namespace pk::dispatch
