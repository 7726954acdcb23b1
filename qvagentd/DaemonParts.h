// Every part the daemon builds, and what each depends on, declared in one place: the core's parts
// (`platformServices` names the daemon's class for each, `buildCoreParts` in CoreServices.h makes them in
// order with the hooks onto the core; both in DaemonParts.cpp), the hooks the core gives them
// (`coreHooks`), and the serving factory of every published service (`servingFactories`, in Daemon.cpp,
// which links the serving classes). `main` calls `platformServices` once; tests pass their doubles through
// the same functions.
#pragma once

#include <memory>
#include <string>

#include "qvagentd/CoreServices.h"
#include "qvagentd/Publication/EngineService.h"

class AgentContext;

namespace qvagentd {

class qvagentd;

// The daemon's own class for every part: the download services as given, the stores, and from the
// program's `context` (which outlives the daemon) the installation's folders, names and settings file, its
// launchd jobs of the daemon's program path (argv[0]) and the log level of its log settings.
CoreServices platformServices(std::shared_ptr<ak::download::IAgentDownload> agentDownload,
                              std::shared_ptr<ak::download::IPeerDownloadService> peerDownloadService,
                              const AgentContext& context, pk::CConfigurationStores stores = {});

// The hooks the core's parts get onto `core` (which outlives them) and onto the publication's endpoints.
CoreHooks coreHooks(qvagentd& core, EndpointFinder findEndpoint);

// The serving factory of every published service, each given what it uses: the control service the core
// and its parts (`XPCAgentCtl::Parts`), the updater service the updater, uninstallation and agent download,
// engine SDK 1.0 the core and its parts (`EngineSDKV1_0::Parts`), 1.1, 1.3, 1.5 and 1.6 the core, 1.4 the
// core, the log levels of the context's log settings and the maintenance window of the common store, 1.7 the agent download (1.0 and 1.7 one set of agent services on the context),
// 1.2 the telemetry queue and one table of built-in event reports, the event and operation request
// services the core's job manager. The daemon object takes the parts of its command lines and agent mode
// (`Daemon::CommandLineParts`, `AgentModeParts`, the registration's among them) from the core the same way.
PublishedFactories servingFactories(const std::shared_ptr<qvagentd>& core);

}  // namespace qvagentd
