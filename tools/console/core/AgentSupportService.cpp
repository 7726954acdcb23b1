#include "tools/console/core/AgentSupportService.h"

#include <algorithm>
#include <cctype>

#include "tools/console/core/RegistrationService.h"
#include "tools/console/core/TokenRequest.h"

namespace console {

namespace {

constexpr const char* kScope = "agent_support";

SupportAnswer refuse(int status, const std::string& why) {
    return {status, nlohmann::json{{"error", why}}.dump(), why};
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

bool isGuidD(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

bool isBase64(const nlohmann::json& value) { return value.is_string() && DecodeBase64(value.get<std::string>()); }

// The members a synchronize request always carries, by JSON kind.
std::string checkSynchronize(const nlohmann::json& request) {
    for (const char* name : {"reportOnly"})
        if (!request.contains(name) || !request[name].is_boolean()) return std::string(name) + " must be a boolean";
    for (const char* name : {"policyAssignmentSerialNumber", "credentialsSerialNumber"})
        if (!request.contains(name) || !request[name].is_number_unsigned())
            return std::string(name) + " must be an unsigned integer";
    for (const char* name : {"dnsDomain", "fqdn", "hostName", "netBiosDomain", "agentVersion"})
        if (!request.contains(name) || !request[name].is_string()) return std::string(name) + " must be a string";
    for (const char* name : {"engineStatus", "serviceCertificateThumbprint"})
        if (!request.contains(name) || !isBase64(request[name])) return std::string(name) + " must be Base64";
    if (!request.contains("hostPlatformInfo") || !request["hostPlatformInfo"].is_object())
        return "hostPlatformInfo must be an object";
    return {};
}

}  // namespace

std::string AgentSupportService::configure(const std::string& json) {
    const nlohmann::json body = nlohmann::json::parse(json, nullptr, false);
    if (!body.is_object()) return "the body is not a JSON object";
    SupportSettings settings;
    try {
        settings.synchronize = body.value("synchronize", nlohmann::json::object());
        if (!settings.synchronize.is_object()) return "synchronize must be an object";
        settings.issueCertificate = body.value("issueCertificate", true);
        settings.notBeforeSeconds = body.value("notBeforeSeconds", settings.notBeforeSeconds);
        settings.notAfterSeconds = body.value("notAfterSeconds", settings.notAfterSeconds);
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settings = std::move(settings);
    return {};
}

SupportAnswer AgentSupportService::handle(SupportCall call, const std::string& consoleId, const std::string& agentId,
                                          const std::string& authorization, const std::string& body,
                                          int64_t now) const {
    const std::string bearer = "Bearer ";
    if (authorization.compare(0, bearer.size(), bearer) != 0) return refuse(401, "no bearer token");
    const auto claims = m_tokens.verify(authorization.substr(bearer.size()), now);
    if (!claims) return refuse(401, "token not valid");
    if (claims->scope != kScope) return refuse(401, "token of another scope");
    if (claims->agentId != agentId) return refuse(401, "token of another agent");
    if (lower(consoleId) != lower(m_pki.consoleIdN())) return refuse(404, "another console");
    return answer(call, agentId, body, now);
}

SupportAnswer AgentSupportService::answer(SupportCall call, const std::string& agentId, const std::string& body,
                                          int64_t now) const {
    const nlohmann::json request = nlohmann::json::parse(body, nullptr, false);
    if (!request.is_object()) return refuse(400, "the body is not a JSON object");
    switch (call) {
        case SupportCall::Synchronize:
            return synchronize(request);
        case SupportCall::UpdateCertificate:
            return updateCertificate(request);
        case SupportCall::RequestCertificate:
            return requestCertificate(request, agentId, now);
    }
    return refuse(404, "no such call");
}

SupportAnswer AgentSupportService::synchronize(const nlohmann::json& request) const {
    const std::string why = checkSynchronize(request);
    if (!why.empty()) return refuse(400, why);
    // Nothing new by default: the serial numbers the agent has.
    nlohmann::json reply{{"uninstall", false},
                         {"policyAssignmentSerialNumber", request["policyAssignmentSerialNumber"]},
                         {"credentialsSerialNumber", request["credentialsSerialNumber"]}};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [name, value] : m_settings.synchronize.items()) {
            if (value.is_null())
                reply.erase(name);
            else
                reply[name] = value;
        }
    }
    return {200, reply.dump(), "synchronized"};
}

SupportAnswer AgentSupportService::updateCertificate(const nlohmann::json& request) const {
    const auto id = request.find("recertificationId");
    if (id == request.end() || !id->is_string() || !isGuidD(id->get<std::string>()))
        return refuse(400, "recertificationId must be a GUID");
    const auto certificate = request.find("certificate");
    if (certificate == request.end() || !certificate->is_string() || !PublicKeyOf(certificate->get<std::string>()))
        return refuse(400, "certificate must be a Base64 certificate");
    return {200, "{}", "certificate update recorded"};
}

SupportAnswer AgentSupportService::requestCertificate(const nlohmann::json& request, const std::string& agentId,
                                                      int64_t now) const {
    const auto text = request.find("certificationRequest");
    if (text == request.end() || !text->is_string()) return refuse(400, "certificationRequest must be a string");
    SupportSettings settings;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        settings = m_settings;
    }
    std::string commonName, why;
    CertPtr issued = IssueFromRequest(text->get<std::string>(), m_pki.authority(), now, settings.notBeforeSeconds,
                                      settings.notAfterSeconds, commonName, why);
    if (!issued) return refuse(400, why);
    if (commonName != agentId) return refuse(400, "the request does not name the agent");
    nlohmann::json reply{{"certificateChain", Base64DerOf(m_pki.authority().certificate.get())}};
    if (!settings.issueCertificate) return {200, reply.dump(), "certificate request pending"};
    reply["issuedCertificate"] = Base64DerOf(issued.get());
    return {200, reply.dump(), "certificate issued"};
}

}  // namespace console
