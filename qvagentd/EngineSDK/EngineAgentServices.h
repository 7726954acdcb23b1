// EngineAgentServices: what the engine SDK's agent-information and data calls reach of the agent, as one
// object the daemon object makes and the serving classes share. Each source is a function so a test
// replaces just the ones it examines; `platform` fills them from the daemon's own components and the
// program's context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Credential.h"
#include "Common/PlatformKit/core/Url.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "qvagentd/EngineSDK/EngineDataStore.h"

class AgentContext;

struct EngineAgentServices {
    // The DER bytes of the certificate of that usage type, or none with the service's error.
    std::function<std::optional<ns::Data>(const std::string& usageType, ns::ErrorPtr* error)> certificate;
    std::function<std::optional<std::string>()> dataFolder;
    std::function<std::optional<std::string>()> logsFolder;
    std::function<std::string()> agentId;
    std::function<std::string()> proxyCredentialId;
    // The policy store's: each throws when there is no policy or the container does not open.
    std::function<std::vector<uint8_t>(const std::string& partName)> partBytes;
    std::function<bool(const std::string& partName)> partExists;
    std::function<std::vector<std::string>(const std::string& section)> sectionPartNames;
    std::function<std::vector<std::string>(const std::string& section)> sectionNames;
    // The token services the agent itself uses; a token is requested from no other.
    std::function<std::vector<pk::CUrl>()> tokenServices;
    std::function<std::string(const pk::CUrl& service, const std::string& scope)> requestToken;
    // Throws pk::CArgumentException for an unknown id.
    std::function<pk::CCredential(const std::string& credentialId)> credential;
    std::shared_ptr<EngineDataStore> dataStore;

    // The folders and certificates of `context`, which outlives what this makes.
    static std::shared_ptr<EngineAgentServices> platform(const AgentContext& context);

    // Whether `url` is https and has the origin (host and port) of one of `services`.
    static bool tokenServiceAllowed(const pk::CUrl& url, const std::vector<pk::CUrl>& services);
};
