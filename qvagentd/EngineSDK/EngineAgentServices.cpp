/*
 * Binds the sources the engine calls use to the daemon's components, and decides which token
 * services may be asked for a token. The platform function fills the struct with functions that
 * read their source when called, and adds one data store. tokenServices gathers the permitted URLs
 * and tokenServiceAllowed compares a URL with them; requestToken makes no such comparison, so the
 * check has to come before it.
 */
#include "qvagentd/EngineSDK/EngineAgentServices.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "Common/AgentKit/checkin/AgentCheckIn.h"
#include "Common/AgentKit/credentials/CredentialStore.h"
#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/web/JwtClient.h"
#include "Mac/Common/Certificates/CertificateStoreServices.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"

namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char because tolower is undefined for negative values other than
    // EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

int32_t effectivePort(const pk::CUrl& url) {
    const int32_t port = url.GetPort();
    // A port of 0 or less counts as 443, the https default, so a URL that leaves the port out
    // matches one that spells it out.
    return port > 0 ? port : 443;
}

std::vector<pk::CUrl> platformTokenServices() {
    std::vector<pk::CUrl> services;
    try {
        for (const auto& party : ak::checkin::CAgentCheckIn::GetServerList()) services.push_back(party.stsUri);
        if (ak::policy::CPolicyStore::HasPolicy()) {
            const auto policy = ak::policy::CPolicyStore::GetPolicy();
            for (const auto& party : policy->agentSettings.fileTransferSettings.relyingParties)
                services.push_back(party.stsUri);
            if (policy->agentSettings.mqttSettings)
                for (const auto& server : policy->agentSettings.mqttSettings->servers)
                    services.push_back(server.stsUri);
        }
    } catch (const std::exception&) {
        // No settings to read: no service is allowed, which refuses the request.
    }
    return services;
}

}  // namespace

bool EngineAgentServices::tokenServiceAllowed(const pk::CUrl& url, const std::vector<pk::CUrl>& services) {
    if (lower(url.GetScheme()) != "https" || url.IsEmpty()) return false;
    const std::string host = lower(url.GetHostName());
    return std::any_of(services.begin(), services.end(), [&](const pk::CUrl& service) {
        // Only scheme, host and port count, and a path is not compared. A service on port 443
        // matches a URL on the same host with no port set, but not one on port 8443.
        return lower(service.GetScheme()) == "https" && !service.IsEmpty() && lower(service.GetHostName()) == host &&
               effectivePort(service) == effectivePort(url);
    });
}

std::shared_ptr<EngineAgentServices> EngineAgentServices::platform(const AgentContext& context) {
    auto services = std::make_shared<EngineAgentServices>();
    // The lambda keeps a reference to the context, not a copy, and makes the certificate service
    // anew for each call.
    services->certificate = [&context](const std::string& usageType, ns::ErrorPtr* error) {
        return CertificateStoreServices(context.certificateCache()).getCertificateByUsageType(usageType, error);
    };
    services->dataFolder = [&context] { return context.configuration().dataFolder(); };
    services->logsFolder = [&context] { return context.configuration().logsFolder(); };
    services->agentId = [] { return ak::CAgentEnvironment::GetDefault()->agentId; };
    services->proxyCredentialId = [] { return ak::CAgentEnvironment::GetDefault()->GetProxyCredentialId(); };
    services->partBytes = [](const std::string& name) { return ak::policy::CPolicyStore::GetContainerPartBytes(name); };
    services->partExists = [](const std::string& name) { return ak::policy::CPolicyStore::PartExists(name); };
    services->sectionPartNames = [](const std::string& section) {
        return ak::policy::CPolicyStore::GetSectionPartNames(section);
    };
    services->sectionNames = [](const std::string& section) {
        return ak::policy::CPolicyStore::GetSectionNames(section);
    };
    services->tokenServices = platformTokenServices;
    services->requestToken = [](const pk::CUrl& url, const std::string& scope) {
        return ak::web::CJwtClient::RequestToken(url, scope);
    };
    services->credential = [](const std::string& id) { return ak::CCredentialStore::Get(id); };
    // Made once and shared, because a context handed out by one call is found later only in the
    // same data store.
    services->dataStore = std::make_shared<EngineDataStore>(EngineDataStore::platformParts(context));
    return services;
}
