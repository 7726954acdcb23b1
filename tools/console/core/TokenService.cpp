/*
 * Exchanges an agent's signed identity for a bearer token, and later checks such tokens without
 * storing them. A request passes through the form and identity parsers, then the agent's
 * registered key verifies the signature, and finally a token is built or a preset one for the
 * scope is returned. An agent's key must be set before its requests can succeed. The mutex guards
 * the keys, the preset tokens and the lifetime, while the console id and token key are constant
 * and read without it.
 */
#include "tools/console/core/TokenService.h"

#include <nlohmann/json.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "tools/console/core/TokenRequest.h"

namespace console {

namespace {

// The client sees just the code in the body; the detailed reason goes into the outcome.
TokenAnswer error(int status, const std::string& code, const std::string& why) {
    return {status, nlohmann::json{{"error", code}}.dump(), why};
}

std::string asciiLower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Maps the URL alphabet back and restores the padding that EncodeBase64Url strips. A length of 4k
// + 1 would need three '=' and is refused by DecodeBase64.
std::optional<std::string> DecodeBase64Url(std::string text) {
    for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4 != 0) text += '=';
    const auto bytes = DecodeBase64(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

}  // namespace

// The id is folded to lower case once here; handle folds the request's side, and tokens carry this
// form as their issuer.
TokenService::TokenService(std::string consoleIdN, std::string tokenKey)
    : m_consoleIdN(asciiLower(std::move(consoleIdN))), m_tokenKey(std::move(tokenKey)) {}

bool TokenService::setAgentKey(const std::string& agentId, const std::string& certificateOrRequest) {
    // Parsed before the lock is taken. On failure the map is untouched, so the agent keeps its
    // earlier key.
    KeyPtr key = PublicKeyOf(certificateOrRequest);
    if (!key) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_agentKeys[agentId] = std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free);
    return true;
}

// The shared pointer keeps the key alive for the caller even if setAgentKey replaces it meanwhile.
std::shared_ptr<EVP_PKEY> TokenService::agentKey(const std::string& agentId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_agentKeys.find(agentId);
    return found == m_agentKeys.end() ? nullptr : found->second;
}

// Affects tokens issued from now on; earlier ones carry their own expiry time.
void TokenService::setExpiresIn(int64_t seconds) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_expiresIn = seconds;
}

// The checks run from cheap to costly: form, credentials, identity, owning console, and the
// signature last. The client secret is no stored password but the agent's signature over the
// client id.
TokenAnswer TokenService::handle(const std::string& authorization, const std::string& contentType,
                                 const std::string& body, int64_t now) const {
    if (asciiLower(contentType).rfind("application/x-www-form-urlencoded", 0) != 0)
        return error(400, "invalid_request", "not a form body");
    const FormFields form = ParseForm(body);
    if (!form.ok) return error(400, "invalid_request", form.error);
    const auto grant = form.fields.find("grant_type");
    if (grant == form.fields.end() || grant->second != "client_credentials")
        return error(400, "unsupported_grant_type", "grant type is not client_credentials");
    const auto scopeField = form.fields.find("scope");
    const std::string scope = scopeField == form.fields.end() ? std::string() : scopeField->second;

    const BasicCredentials credentials = ParseBasicAuthorization(authorization);
    if (!credentials.ok) return error(401, "invalid_client", credentials.error);
    const ClientIdentity identity = ParseClientId(credentials.clientId);
    if (!identity.ok) return error(400, "invalid_client", identity.error);
    if (asciiLower(identity.owningConsole) != m_consoleIdN)
        return error(401, "invalid_client", "another console's agent");
    const auto signature = DecodeBase64(credentials.clientSecret);
    if (!signature || signature->empty()) return error(400, "invalid_client", "client secret is not Base64");
    // The signature covers the whole client id, including its time and console, so changing any
    // part of it makes verification fail.
    const auto signedBytes = Utf16LeOf(credentials.clientId);
    if (!signedBytes) return error(400, "invalid_client", "client id is not UTF-8");

    std::shared_ptr<EVP_PKEY> key;
    int64_t expiresIn = 0;
    std::optional<std::string> fixedToken;
    {
        // Copies what is needed and releases the lock, so the signature check does not hold up
        // other callers and a concurrent key change cannot free the key in use.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_agentKeys.find(identity.agentId);
        if (found != m_agentKeys.end()) key = found->second;
        expiresIn = m_expiresIn;
        if (const auto fixed = m_fixedTokens.find(scope); fixed != m_fixedTokens.end()) fixedToken = fixed->second;
    }
    if (!key) return error(401, "invalid_client", "unknown agent " + identity.agentId);
    if (!VerifySha256(key.get(), *signedBytes, *signature))
        return error(401, "invalid_client", "signature does not verify for agent " + identity.agentId);

    // A fixed token replaces only the token text; the agent has passed the same checks by then.
    nlohmann::json answer{{"access_token", fixedToken ? *fixedToken : issue(identity.agentId, scope, now, expiresIn)},
                          {"token_type", "Bearer"},
                          {"expires_in", expiresIn}};
    if (!scope.empty()) answer["scope"] = scope;
    return {200, answer.dump(), "issued for agent " + identity.agentId};
}

void TokenService::setFixedToken(const std::string& scope, const std::string& token) {
    std::lock_guard lock(m_mutex);
    if (token.empty())
        m_fixedTokens.erase(scope);
    else
        m_fixedTokens[scope] = token;
}

// Ignores fixed tokens and does not require the agent to have a key.
std::string TokenService::issueFor(const std::string& agentId, const std::string& scope, int64_t now) const {
    std::lock_guard lock(m_mutex);
    return issue(agentId, scope, now, m_expiresIn);
}

// Must not lock m_mutex: issueFor calls it with the lock held, and std::mutex is not recursive.
// That is why the lifetime is passed in.
std::string TokenService::issue(const std::string& agentId, const std::string& scope, int64_t now,
                                int64_t expiresIn) const {
    const std::string header = EncodeBase64Url(nlohmann::json{{"alg", "HS256"}, {"typ", "JWT"}}.dump());
    const std::string payload = EncodeBase64Url(nlohmann::json{
        {"iss", m_consoleIdN},
        {"sub", agentId},
        {"scope", scope},
        {"iat", now},
        {"exp", now + expiresIn},
        {"jti", EncodeBase64Url(RandomBytes(12))}}.dump());
    const std::string signingInput = header + "." + payload;
    return signingInput + "." + EncodeBase64Url(HmacSha256(m_tokenKey, signingInput));
}

// The MAC is checked before the payload is decoded or parsed, so JSON from elsewhere is not
// interpreted. The header's algorithm is not consulted; HMAC-SHA256 is used whatever it says.
std::optional<TokenClaims> TokenService::verify(const std::string& token, int64_t now) const {
    if (token.size() > kMaxFieldLength) return std::nullopt;
    const size_t first = token.find('.');
    const size_t second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos) return std::nullopt;
    const std::string signingInput = token.substr(0, second);
    const auto mac = DecodeBase64Url(token.substr(second + 1));
    const std::string expected = HmacSha256(m_tokenKey, signingInput);
    // The sizes are compared first because CRYPTO_memcmp reads the same length from both buffers.
    // It is used since its running time does not depend on where they differ.
    if (!mac || mac->size() != expected.size() || CRYPTO_memcmp(mac->data(), expected.data(), expected.size()) != 0)
        return std::nullopt;
    const auto payload = DecodeBase64Url(token.substr(first + 1, second - first - 1));
    if (!payload) return std::nullopt;
    const nlohmann::json claims = nlohmann::json::parse(*payload, nullptr, false);
    if (!claims.is_object() || !claims.contains("exp") || !claims["exp"].is_number_integer()) return std::nullopt;
    TokenClaims result{claims.value("sub", ""), claims.value("scope", ""), claims["exp"].get<int64_t>()};
    // The expiry second itself is already too late: issued at 1000 for 3600 seconds, a token holds
    // at 4599 but not at 4600.
    if (result.expiresAt <= now) return std::nullopt;
    return result;
}

}  // namespace console
