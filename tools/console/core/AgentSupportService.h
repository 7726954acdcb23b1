#pragma once
// The console's agent support service: check-in ("synchronize"), the notice of a changed agent certificate
// ("certificate/update") and recertification ("certificate/request"). Every call needs a bearer token the
// token service issued to the agent the path names, for this console. What synchronize answers beyond its
// three required members, and whether a request is issued at once and with what validity, is set by tests
// through the control endpoint.

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/TokenService.h"

namespace console {

enum class SupportCall { Synchronize, UpdateCertificate, RequestCertificate };

struct SupportAnswer {
    int status = 0;
    std::string body;     // JSON
    std::string outcome;  // for the log; never a token or key
};

struct SupportSettings {
    // Members merged over the synchronize reply; a null member removes one (a reply missing it).
    nlohmann::json synchronize = nlohmann::json::object();
    bool issueCertificate = true;  // false: the request is acknowledged without "issuedCertificate"
    int64_t notBeforeSeconds = -86400;
    int64_t notAfterSeconds = 365 * 86400;
};

class AgentSupportService {
public:
    AgentSupportService(const ConsolePki& pki, const TokenService& tokens) : m_pki(pki), m_tokens(tokens) {}

    // Replaces the settings with those of a JSON object (missing members keep their defaults); the reason
    // when it does not read.
    std::string configure(const std::string& json);

    // One call for the console id and agent id of its path, with the request's Authorization header.
    SupportAnswer handle(SupportCall call, const std::string& consoleId, const std::string& agentId,
                         const std::string& authorization, const std::string& body, int64_t now) const;
    // The same once the token and the console id are accepted.
    SupportAnswer answer(SupportCall call, const std::string& agentId, const std::string& body, int64_t now) const;

private:
    SupportAnswer synchronize(const nlohmann::json& request) const;
    SupportAnswer updateCertificate(const nlohmann::json& request) const;
    SupportAnswer requestCertificate(const nlohmann::json& request, const std::string& agentId, int64_t now) const;

    const ConsolePki& m_pki;
    const TokenService& m_tokens;
    mutable std::mutex m_mutex;
    SupportSettings m_settings;
};

}  // namespace console
