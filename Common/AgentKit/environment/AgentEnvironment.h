#pragma once
// ak::CAgentEnvironment: the process-wide, read-only snapshot of the agent's identity. Callers take the
// current snapshot with GetDefault and keep it as long as they use it; ResetDefault replaces it whole.

#include <memory>
#include <string>

namespace ak {

class CAgentEnvironment {
public:
    explicit CAgentEnvironment(std::string agentId);

    // The agent id text (a GUID); empty when the agent has none.
    const std::string agentId;

    // The current snapshot; made on first use.
    static std::shared_ptr<const CAgentEnvironment> GetDefault();
    // Installs the given snapshot, or a freshly made one when the pointer is empty.
    static void ResetDefault(const std::shared_ptr<const CAgentEnvironment>& environment);
};

}  // namespace ak
