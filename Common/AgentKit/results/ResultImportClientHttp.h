#pragma once
// ak::results::CResultImportClientHttp: uploads a queued file by HTTP, either to the console's result
// service (the default route: a POST of the upload document) or to a custom route's URL with its verb and
// headers, with a bearer token from each relying party's token service, failing over between the relying
// parties. Every failure is passing: the console may refuse a token while it is being renewed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/AgentSettings.h"
#include "Common/AgentKit/policy/CustomResultRoutes.h"
#include "Common/AgentKit/results/ResultImportClient.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/web/WebClient.h"
#include "Common/PlatformKit/web/WebRequest.h"

namespace ak::results {

class CResultImportClientHttp : public IResultImportClient {
public:
    // A bearer token for a token service.
    using TokenProvider = std::function<std::string(const pk::CUrl&)>;
    // Who the default route's path names: the console id and the agent id.
    using Identity = std::function<std::pair<pk::CGuid, std::string>()>;

    // The default route.
    CResultImportClientHttp(std::vector<policy::CRelyingParty> relyingParties, TokenProvider tokenProvider,
                            Identity identity = CurrentIdentity);
    // A custom Http route.
    CResultImportClientHttp(std::vector<policy::CRelyingParty> relyingParties, pk::web::HTTPVerb verb,
                            policy::RouteHeaders headers, TokenProvider tokenProvider);

    // Throws CResultImportTransientError "Failed to send result" when no relying party took the file.
    void SendResult(const std::string& filePath, const std::string& instanceId) override;

    // The token client's token of scope "agent_support".
    static std::string DefaultTokenProvider(const pk::CUrl& url);
    // The agent environment's console id and agent id.
    static std::pair<pk::CGuid, std::string> CurrentIdentity();

    // The relying party that took the last file (0 before any).
    size_t PreferredRelyingParty() const { return m_preferred; }

private:
    struct Request {
        pk::web::HTTPVerb verb = pk::web::HTTPVerb::POST;
        std::string url;
        policy::RouteHeaders headers;
        std::vector<uint8_t> body;
    };

    Request BuildRequest(const policy::CRelyingParty& party, const std::string& filePath,
                         const std::string& instanceId) const;
    bool Transfer(const Request& request, const policy::CRelyingParty& party);

    std::vector<policy::CRelyingParty> m_relyingParties;
    size_t m_preferred = 0;
    bool m_defaultMode = true;
    pk::web::HTTPVerb m_verb = pk::web::HTTPVerb::POST;
    policy::RouteHeaders m_headers;
    TokenProvider m_tokenProvider;
    Identity m_identity;
    // Read at the first file of the pass this client serves, as the preferred party lasts for that pass.
    mutable std::optional<std::pair<pk::CGuid, std::string>> m_passIdentity;
    // The token each token service gave, and when: reused within a pass for a short while (see Transfer).
    struct PassToken {
        std::string token;
        std::chrono::steady_clock::time_point taken;
    };
    std::map<std::string, PassToken> m_passTokens;
    pk::web::CWebClient m_webClient;
};

}  // namespace ak::results
