#include "qvagentd/Impls/AgentStateImpl.h"

#include "Mac/Common/Logging/AgentConfiguration.h"

namespace ak::AgentState {

void MacImpl::AddAgentStatePlatformValues(const std::string& topic, AgentState& document) {
    if (topic != "platform" || !document.platform) return;
    const AgentConfiguration& configuration = AgentConfiguration::shared();
    document.platform->manufacturer = configuration.manufacturer().value_or("");
    document.platform->manufacturerId = configuration.manufacturerID().value_or("");
}

}  // namespace ak::AgentState
