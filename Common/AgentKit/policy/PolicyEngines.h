#pragma once
// The engines of the current policy, for the readers that need only them. Once the policy model is cached
// by the store this becomes HasPolicy() → GetPolicy()->engines.GetEngines(key); until then it reads the
// committed container's engine part.

#include <string>
#include <vector>

#include "Common/AgentKit/policy/Engines.h"
#include "Common/PlatformKit/core/Optional.h"

namespace ak::policy {

// Empty when there is no policy: no committed container, or one from which no policy can be built (it
// fails validation, lacks a mandatory part, or its engine part cannot be read). The agent environment's
// failures reach the caller.
qvstd::optional<std::vector<CEngine>> PolicyEnginesWithManifestKey(const std::string& manifestKey);

}  // namespace ak::policy
