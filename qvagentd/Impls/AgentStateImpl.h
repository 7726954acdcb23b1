#pragma once
// ak::AgentState::MacImpl: the daemon's platform part of the agent-state document. Holds no data; a caller
// makes one on its stack for one request.

#include <string>

#include "Common/AgentKit/AgentState.h"

namespace ak::AgentState {

class MacImpl final : public Impl {
public:
    // For "platform" only: the installation's manufacturer and its id, empty text when not configured.
    void AddAgentStatePlatformValues(const std::string& topic, AgentState& document) override;
};

}  // namespace ak::AgentState
