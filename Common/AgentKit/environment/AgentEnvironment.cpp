#include "Common/AgentKit/environment/AgentEnvironment.h"

#include <mutex>

#include "Common/PlatformKit/environment/Environment.h"

namespace ak {

namespace {

std::mutex s_defaultCreateMutex;
std::shared_ptr<const CAgentEnvironment> s_defaultEnvironment;

// The agent id as the machine gives it; the stored identity replaces this source later.
std::shared_ptr<const CAgentEnvironment> CreateDefaultEnvironment() {
    return std::make_shared<const CAgentEnvironment>(pk::CEnvironment().ComputeAgentId());
}

}  // namespace

CAgentEnvironment::CAgentEnvironment(std::string agentId) : agentId(std::move(agentId)) {}

std::shared_ptr<const CAgentEnvironment> CAgentEnvironment::GetDefault() {
    std::lock_guard lock(s_defaultCreateMutex);
    if (!s_defaultEnvironment) s_defaultEnvironment = CreateDefaultEnvironment();
    return s_defaultEnvironment;
}

void CAgentEnvironment::ResetDefault(const std::shared_ptr<const CAgentEnvironment>& environment) {
    auto replacement = environment ? environment : CreateDefaultEnvironment();
    std::lock_guard lock(s_defaultCreateMutex);
    s_defaultEnvironment = std::move(replacement);
}

}  // namespace ak
