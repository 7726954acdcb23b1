#pragma once
// The console's registration service: the policy list a shared passphrase offers, and registration by
// passphrase and policy or by enrolment cookie, answered with a certificate issued from the agent's request
// by the console's authority, the console certificate with its one-certificate chain, and the support
// service's addresses. What it knows (passphrases, cookies) and how it answers (issue now or later, the
// issued certificate's validity, an empty chain) is set by tests through the control endpoint.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/console/core/ConsolePki.h"

namespace console {

struct RegistrationAnswer {
    int status = 0;
    std::string body;     // JSON
    std::string outcome;  // for the log; never a passphrase or cookie
    // On success: the agent and the text of its current key (the issued certificate, else its request).
    std::string agentId;
    std::string agentKey;
};

struct RegistrationSettings {
    struct Passphrase {
        std::vector<std::string> policies;
        int64_t currentSelection = 0;
    };
    std::map<std::string, Passphrase> passphrases;
    std::vector<std::string> cookies;
    bool issueCertificate = true;  // false: no "certResponse", the registration stays provisional
    bool emptyChain = false;
    int64_t notBeforeSeconds = -86400;  // the issued certificate's validity, relative to the request's time
    int64_t notAfterSeconds = 365 * 86400;
};

class RegistrationService {
public:
    explicit RegistrationService(const ConsolePki& pki) : m_pki(pki) {}

    // Replaces the settings with those of a JSON object (missing members keep their defaults); the reason
    // when it does not read.
    std::string configure(const std::string& json);

    // GET ".../registration/policies/bycookie" with its query.
    RegistrationAnswer policies(const std::multimap<std::string, std::string>& query) const;
    // POST ".../registration/bycookie"; `self` is this console's base URL ("https://localhost:<port>").
    RegistrationAnswer registerAgent(const std::string& body, const std::string& self, int64_t now) const;

private:
    const ConsolePki& m_pki;
    mutable std::mutex m_mutex;
    RegistrationSettings m_settings;
};

// The certificate the console issues for a PKCS#10 request (Base64 DER): the request's subject and public
// key, a subject key identifier made as the agent's own (SHA-1 of the public key), issued by `issuer` and
// valid from now + notBefore to now + notAfter seconds. Null when the request does not read or its
// signature does not verify; `why` says which.
CertPtr IssueFromRequest(const std::string& request, const Identity& issuer, int64_t now, int64_t notBeforeSeconds,
                         int64_t notAfterSeconds, std::string& commonName, std::string& why);

}  // namespace console
