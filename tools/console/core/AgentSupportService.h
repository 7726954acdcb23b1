#pragma once
// The console's agent support service: check-in ("synchronize"), the notice of a changed agent certificate
// ("certificate/update") and recertification ("certificate/request"). Every call needs a bearer token the
// token service issued to the agent the path names, for this console. What synchronize answers beyond its
// three required members, and whether a request is issued at once and with what validity, is set by tests
// through the control endpoint. What the console assigns (a policy, credentials, attachments, a replacement
// console certificate) is sent with every synchronize until the agent's request shows it has it: a lower
// serial number, an attachment id it has not acknowledged, another console certificate thumbprint.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/console/core/ConsolePki.h"
#include "tools/console/core/TokenService.h"

namespace console {

enum class SupportCall { Synchronize, UpdateCertificate, RequestCertificate };

struct SupportAnswer {
    int status = 0;
    std::string body;     // JSON
    std::string outcome;  // for the log; never a token or key
    // When not empty: the agent's key for the token service from now on (a certificate, Base64 DER).
    std::string agentKey;
};

struct SupportSettings {
    // Members merged over the synchronize reply; a null member removes one (a reply missing it).
    nlohmann::json synchronize = nlohmann::json::object();
    bool issueCertificate = true;  // false: the request is acknowledged without "issuedCertificate"
    int64_t notBeforeSeconds = -86400;
    int64_t notAfterSeconds = 365 * 86400;
    // An accepted certificate update makes the updated certificate the agent's key for the token service,
    // so a token signed with the previous key is refused (401) from then on.
    bool unauthorizedAfterUpdate = false;
};

// The default policy's "agentSettings.xml": this console (its base URL) as the support server and, under
// "/rs", as the result service with its token service; the retry waits of the request body ({"minRetryWait",
// "maxRetryWait"}, 30 and 1800 seconds unless given). Throws std::invalid_argument for a wait that is no
// 32-bit unsigned number and the JSON library's exception for one that is no number.
std::string DefaultAgentSettings(const std::string& self, const nlohmann::json& spec);

// The engine elements of a policy's "engines.xml" for {"engineList": [...]}: each engine {"id" (GUID),
// "description", "executionType" ("CommandLine" | "RPCV1" | "Service"), "executionPrefix" (inside the
// package), "manifestKey" (1 to 64 of letters, digits, '_', '-', '.'), "operations": [{"id" (GUID),
// "description"}], "signers": [subject, ...], "trustAnySigner": true | false}, the package for the platform
// tag; an engine names at least one signer unless it trusts any. Throws std::invalid_argument naming the
// member that is wrong.
std::string PolicyEngineElements(const nlohmann::json& engines, const std::string& platformTag);
// A policy's "maintenanceWindow.xml" for {"maintenanceWindow": {"start": "YYYY-MM-DDTHH:MM:SSZ",
// "lengthMinutes": 1 to 10080, "everyDays": 0 (once) to 366}}. Throws std::invalid_argument.
std::string MaintenanceWindowPart(const nlohmann::json& window);

class AgentSupportService {
public:
    AgentSupportService(const ConsolePki& pki, const TokenService& tokens)
        : m_pki(pki), m_tokens(tokens), m_console(std::make_shared<const Identity>(ShareIdentity(pki.console()))) {}

    // Replaces the settings with those of a JSON object (missing members keep their defaults); the reason
    // when it does not read.
    std::string configure(const std::string& json);

    // One call for the console id and agent id of its path, with the request's Authorization header.
    SupportAnswer handle(SupportCall call, const std::string& consoleId, const std::string& agentId,
                         const std::string& authorization, const std::string& body, int64_t now) const;
    // The same once the token and the console id are accepted.
    SupportAnswer answer(SupportCall call, const std::string& agentId, const std::string& body, int64_t now) const;

    // Where the console serves ("https://localhost:<port>", the default policy's support server) and the
    // platform tag of the default policy's engine package (this machine's).
    void setSelf(const std::string& baseUrl, const std::string& platformTag);
    // The default policy's check-in schedule (an hour unless set); "" or why the value is refused.
    std::string setCheckInInterval(int64_t seconds);
    // A replacement console certificate is kept in this folder ("console.pem", "console-key.pem").
    void setStateFolder(const StateFolder* folder);

    // The console certificate and key now, then the one it replaced (if any): what an agent may have
    // encrypted a result to.
    std::vector<std::shared_ptr<const Identity>> consoleIdentities() const;

    // Control calls; each answers "" or why the body was refused, and fills `result`.
    // Assigns a new policy (next serial number): {"id", "ver", "name", "version", "checkInIntervalSeconds",
    // "minRetryWait", "maxRetryWait", "signer": "console" | "other"}, each optional, or {"parts": {name: text}} in
    // place of the default parts, or {"defaults": true, "engines": more engine elements, "parts": parts added}
    // on top of them; with "defaults", "engineList" adds engines with their signer rules
    // (PolicyEngineElements) and any policy may carry a "maintenanceWindow" (MaintenanceWindowPart). The default parts are a complete console policy: this console as the support server
    // and, under the base path "/rs", as the result service (the file transfer settings' relying party), the agent's
    // updater engine with its operations and the task data of the built-in tasks, and a check-in schedule.
    std::string assignPolicy(const std::string& json, nlohmann::json& result);
    // Assigns new credentials (next serial number): {"entries": [{"entityId", "userName", "password"}],
    // "corrupt": "" | "key" | "password"}, encrypted to the agent's key when sent.
    std::string assignCredentials(const std::string& json, nlohmann::json& result);
    // Adds attachments: {"attachments": [{"id", "type", "created"?, and one of "data" (Base64 bytes),
    // "request" (Base64 PKCS#10: the certificate issued for it), "control" (Base64 content, sent signed as
    // CMS by "signer": "console" | "previous" | "other")}]}.
    std::string addAttachments(const std::string& json, int64_t now, nlohmann::json& result);
    // Whether every agent's next synchronize is answered "uninstall": true: {"uninstall": true | false}
    // (true when missing), until withdrawn.
    std::string requestUninstall(const std::string& json, nlohmann::json& result);
    // A new console certificate with the console id as its common name ({"serial": hex digits}, optional);
    // the current one becomes the previous.
    std::string replaceConsoleCertificate(const std::string& json, nlohmann::json& result);

private:
    struct Credential {
        std::string entityId;
        std::string userName;
        std::string password;
    };

    SupportAnswer synchronize(const nlohmann::json& request, const std::string& agentId) const;
    SupportAnswer updateCertificate(const nlohmann::json& request) const;
    SupportAnswer requestCertificate(const nlohmann::json& request, const std::string& agentId, int64_t now) const;

    std::vector<uint8_t> policyContainer(const nlohmann::json& spec) const;
    void addToDefaults(const nlohmann::json& spec, std::map<std::string, std::vector<uint8_t>>& parts) const;
    nlohmann::json encryptCredentials(const std::string& agentId) const;

    const ConsolePki& m_pki;
    const TokenService& m_tokens;
    mutable std::mutex m_mutex;
    SupportSettings m_settings;
    std::string m_self;
    std::string m_platformTag;
    int64_t m_checkInInterval = 3600;
    const StateFolder* m_folder = nullptr;
    std::shared_ptr<const Identity> m_console;   // signs policies and certificate-control messages
    std::shared_ptr<const Identity> m_previous;  // the console certificate before the last replacement
    bool m_replaced = false;
    bool m_uninstall = false;  // every synchronize asks the agent to uninstall
    uint64_t m_policySerial = 0;
    std::vector<uint8_t> m_policy;  // the assigned container
    uint64_t m_credentialsSerial = 0;
    std::vector<Credential> m_credentials;
    std::string m_corrupt;
    mutable std::vector<nlohmann::json> m_attachments;  // until acknowledged
};

}  // namespace console
