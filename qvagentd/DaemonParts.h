// Every part the daemon builds, and what each depends on, declared in one place: the core's parts
// (`platformServices` names the daemon's class for each, `buildCoreParts` in CoreServices.h makes them in
// order with the hooks onto the core; both in DaemonParts.cpp), the hooks the core gives them
// (`coreHooks`), and the serving factory of every published service (`servingFactories`, in Daemon.cpp,
// which links the serving classes). `main` calls `platformServices` once; tests pass their doubles through
// the same functions.
#pragma once

#include <memory>

#include "qvagentd/CoreServices.h"
#include "qvagentd/Publication/EngineService.h"

class AgentConfiguration;
class LogManager;

namespace qvagentd {

class qvagentd;

// The daemon's own class for every part: the download services as given, the stores, the settings file of
// the uninstall flag from `configuration` and the log level from `logs` (both outlive the daemon).
CoreServices platformServices(std::shared_ptr<ak::download::IAgentDownload> agentDownload,
                              std::shared_ptr<ak::download::IPeerDownloadService> peerDownloadService,
                              const AgentConfiguration& configuration, LogManager& logs,
                              pk::CConfigurationStores stores = {});

// The hooks the core's parts get onto `core` (which outlives them) and onto the publication's endpoints.
CoreHooks coreHooks(qvagentd& core, EndpointFinder findEndpoint);

// The serving factory of every published service: the control, updater and engine SDK 1.0, 1.1 and 1.3 to
// 1.7 classes get the core (1.4 also the log levels of `logs`), 1.2 the telemetry queue and one table of
// built-in event reports, the event and operation request services the core's job manager.
PublishedFactories servingFactories(const std::shared_ptr<qvagentd>& core, LogManager& logs);

}  // namespace qvagentd
