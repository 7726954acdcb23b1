#pragma once
// PolicyLogSource: the log manager's view of the policy, over the policy store and its cached model. The
// daemon hands one to the context's log manager (setPolicySource).

#include <string>

#include "Mac/Common/Utility/LogManager.h"

class PolicyLogSource : public LogManagerPolicySource {
public:
    bool HasPolicy() override;
    // The name of the cached model's logging level; throws what the policy store throws.
    std::string GetLoggingLevelName() override;
};
