#pragma once
// The console's token service: client-credentials requests of agents, each authenticated by its identity
// URI and that URI's signature (UTF-16LE bytes, SHA-256) under the agent's current key, answered with a
// signed bearer token (HS256 JWT under the console's token key).

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "tools/console/core/ConsolePki.h"

namespace console {

struct TokenAnswer {
    int status = 0;
    std::string body;     // JSON
    std::string outcome;  // for the log: "issued <agent id>", or why not (never a secret)
};

struct TokenClaims {
    std::string agentId;
    std::string scope;
    int64_t expiresAt = 0;
};

class TokenService {
public:
    TokenService(std::string consoleIdN, std::string tokenKey);

    // The agent's current key: from its certificate, or from its certification request while it is
    // provisional. False when the text holds neither.
    bool setAgentKey(const std::string& agentId, const std::string& certificateOrRequest);
    void setExpiresIn(int64_t seconds);
    // For a broker that checks a token it was told in advance: a verified agent asking for this scope is
    // answered with this text as its token. An empty token removes the scope's.
    void setFixedToken(const std::string& scope, const std::string& token);
    // The agent's current public key; null when none was set.
    std::shared_ptr<EVP_PKEY> agentKey(const std::string& agentId) const;

    TokenAnswer handle(const std::string& authorization, const std::string& contentType, const std::string& body,
                       int64_t now) const;
    // The claims of a token this console issued and that is valid at `now`.
    std::optional<TokenClaims> verify(const std::string& token, int64_t now) const;
    // A token for the agent without a request (the control endpoint's, for tests of the services that
    // check tokens).
    std::string issueFor(const std::string& agentId, const std::string& scope, int64_t now) const;

private:
    std::string issue(const std::string& agentId, const std::string& scope, int64_t now, int64_t expiresIn) const;

    const std::string m_consoleIdN;
    const std::string m_tokenKey;
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<EVP_PKEY>> m_agentKeys;
    int64_t m_expiresIn = 3600;
    std::map<std::string, std::string> m_fixedTokens;  // scope → token
};

}  // namespace console
