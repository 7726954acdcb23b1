// Temporary: the daemon's parts that do not yet take what they use by constructor read the program's context
// (made by main) here. Goes when the daemon's build function hands each part its configuration, log manager,
// telemetry queue and certificate cache. Still read by: the control service's log settings
// (ControlService/XPCAgentCtlSettings.cpp), the engine SDK's agent services and data store
// (EngineSDK/EngineAgentServices.cpp, EngineDataStore.cpp), the agent-state document's platform values
// (Impls/AgentStateImpl.cpp: the control service makes it), AgentLaunchCtl::agentJobRunsThisProcess()
// without an id (for the registration), the published services' names and peer checks (Publication/EngineService.cpp,
// XPCSecurity.cpp) and the re-registration (Registration/Registration.cpp).
#pragma once

#include "Mac/Common/Context/AgentContext.h"

inline AgentContext& daemonContext() { return *AgentContext::current(); }
