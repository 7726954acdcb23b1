// Where the package manifest is kept, from communication settings a caller already read from the policy
// (CAgentEnvironment::GetAgentManifestPath reads them itself).
#pragma once

#include <string>

#include "Common/AgentKit/policy/AgentCommunications.h"

namespace ak::policy {

std::string AgentManifestPath(const std::string& dataDirectory, const CAgentCommunications& communications);

}  // namespace ak::policy
