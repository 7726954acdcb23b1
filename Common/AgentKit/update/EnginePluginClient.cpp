#include "Common/AgentKit/update/EnginePluginClient.h"

#include <algorithm>

namespace ak {

CEnginePluginClient::CEnginePluginClient(const std::string& manifestKey, const EnginePluginClientFactory& factory)
    : m_impl(factory ? factory(manifestKey) : nullptr) {}

CEnginePluginClient::~CEnginePluginClient() = default;

EngineStatus CEnginePluginClient::GetEngineStatus() { return m_impl ? m_impl->GetEngineStatus() : EngineStatus{}; }

std::string CEnginePluginClient::AttributeName(std::string key) {
    std::replace(key.begin(), key.end(), ' ', '_');
    return key;
}

}  // namespace ak
