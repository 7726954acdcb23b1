/*
 * Enrols the host with the console's support service over HTTP and writes the outcome to a
 * configuration store. Both register methods let Prepare build the URL, the agent id, a
 * certificate request and the JSON body, then POST that one body to the candidate URLs in turn
 * until one gives a usable reply. The reply is parsed inside the attempt but stored after the loop
 * by ProcessRegistrationResponse, so a failed attempt leaves no reply data in the store. The two
 * methods differ in what an untrusted server certificate does to the loop. FindAvailablePolicies
 * is a separate GET with a single attempt.
 */
#include "Common/AgentKit/registration/AgentRegistration.h"

#include <exception>
#include <memory>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/environment/ConfigurationNames.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/environment/Environment.h"
#include "Common/PlatformKit/web/WebClient.h"
#include "Frameworks/Foundation/URLLoading.h"

// The arguments are evaluated only when the level is on, because the macro is a bare if in front
// of the call. An else written right after a use would bind to that inner if.
#define REG_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::registration {

namespace {

using detail::RegistrationMethod;

// The last segment is missing here: CreateRegistrationUri appends "bycookie" or "byuser". The
// policy list path below is complete.
constexpr const char* kRegistrationPath = "v3.0/agentsupport/registration";
constexpr const char* kPolicyListPath = "v3.0/agentsupport/registration/policies/bycookie";

// Our own lines show URLs as the web layer does: every query value is "<redacted>".
std::string UrlText(const pk::CUrl& url) { return ns::redactedURLText(url.ToString()); }

// The platform's own exceptions give their text through GetErrorMessage, others through what().
// The cast tests the dynamic type, so this works from a handler that caught only std::exception.
std::string ExceptionText(const std::exception& e) {
    if (const auto* own = dynamic_cast<const pk::CException*>(&e)) return own->GetErrorMessage();
    return e.what();
}

// A plain copy of a secret for an interface that takes std::string; wiped when the guard ends.
struct SecretCopy {
    // Members are initialised in declaration order, so text exists before guard takes hold of it,
    // and they are destroyed in reverse, so guard ends while text is still alive. Swapping the two
    // declarations would break both.
    explicit SecretCopy(const qvstd::zeromemory_string& secret) : text(secret.begin(), secret.end()), guard(text) {}
    std::string text;
    pk::CZeroMemoryGuard<std::string> guard;
};

// Prefers the id the agent already has, so that registering again keeps its identity. An empty id
// or a recompute request leads to ComputeAgentId, which gets the same flag.
std::string GetAgentId(bool recompute) {
    const auto environment = ak::CAgentEnvironment::GetDefault();
    if (!environment->agentId.empty() && !recompute) return environment->agentId;
    return pk::CEnvironment().ComputeAgentId(recompute);
}

// Builds the seven members that describe the host and its key. Prepare adds the secret as the
// eighth, and RegisterAgentForPolicy the policy as the ninth.
pk::CJsonObject CreateRegistrationRequestBody(const std::string& certificateRequest, const std::string& agentId) {
    const pk::CEnvironment environment;
    const std::string hostName = environment.GetHostName();
    const std::string fqdn = environment.GetFqdn();
    const std::string netbiosDomain = environment.GetNetbiosDomain();
    pk::CJsonObject body;
    body.Add("agentId", agentId);
    body.Add("certRequest", certificateRequest);
    body.Add("hostName", hostName);
    body.Add("dnsDomain", environment.GetDnsDomain());
    // Two members have a substitute for an empty value, dnsDomain has none. A host "mac1" without
    // FQDN and NetBIOS domain sends "mac1" as fqdn and a single space as netBiosDomain.
    body.Add("fqdn", fqdn.empty() ? hostName : fqdn);
    body.Add("netBiosDomain", netbiosDomain.empty() ? std::string(" ") : netbiosDomain);
    body.Add("hostPlatformInfo", environment.GetPlatformInfo().ToJson());
    return body;
}

// One attempt against one URL. A refused status and a reply that cannot be parsed throw inside the
// try just like a connection failure, so the caller's loop treats all of them as a failed
// candidate.
CRegistrationResponseData RegisterInternal(pk::CUrl url, const pk::CJsonObject& body) {
    // Taken before the try so that the handler can name the URL too, and already redacted for both
    // log lines.
    const std::string urlText = UrlText(url);
    REG_TRACE(Info, 'I', "Attempting to register to '%s'", urlText);
    try {
        pk::web::CWebClient client;
        pk::web::CWebRequest request(pk::web::HTTPVerb::POST, url);
        request.SetBodyFromJson(body);
        request.SetHeaderValue("Accept", "application/json");
        const pk::web::CWebResponse response = client.SendRequest(request);
        detail::EnsureAcceptableResponse("RegisterAgent", response);
        return detail::ReadRegistrationResponse(response.GetResponseBodyAsJson());
    } catch (const std::exception& e) {
        REG_TRACE(Verbose, 'V', "Registration to '%s' failed with error '%s'", urlText, ExceptionText(e));
        // The bare throw keeps the exception's dynamic type. The callers need it to tell
        // CUntrustedCertException from other failures.
        throw;
    }
}

// Stores a parsed reply. The values are written one after the other with no rollback here, so an
// exception from a later step leaves the earlier ones in place.
bool ProcessRegistrationResponse(const CRegistrationResponseData& reply, const std::string& agentId,
                                 pk::CConfigurationStore& store) {
    REG_TRACE(Trace, 'T', "Enter ProcessRegistrationResponse");
    // Must stay ahead of the first SetValue: a reply with an empty chain then changes nothing in
    // the store.
    if (reply.certChain.empty())
        throw pk::CInvalidOperationException("No console certificate chain returned. Cannot register agent.", __func__,
                                             __FILE__, __LINE__);
    REG_TRACE(Info, 'I', "Registration succeeded. Storing configuration");

    // The id stored is the one that went into the certificate request and the body, not one
    // computed anew.
    store.SetValue(ak::ConfigurationNames::agentId, agentId);
    store.SetValue("supportServiceUri", reply.supportRPUri);
    store.SetValue("supportServiceStsUrl", reply.supportStsUri);
    store.SetValue("registrationDate", pk::CUtcDateTime::Now().ToDotNetRoundTripString());

    // The certificate store works on the same configuration store as the values above. The issued
    // certificate is handed over first and then committed; with an empty certResponse there is
    // none to commit, and the registration stays provisional.
    pk::crypto::CCertificateStore certificates(store);
    certificates.SetNewAgentCertificate(reply.certResponse);
    // Fully registered only when the issued certificate became the agent's: one that does not match the
    // request is logged and dropped by the store, and answering true for it would report a success.
    const bool committed = certificates.CommitPendingAgentCertificate();
    if (!committed) REG_TRACE(Info, 'I', "Registration is provisional. It will complete via future check-in calls");
    // Done for provisional registrations as well, so the console's certificate and chain are
    // present before the agent's own certificate is.
    certificates.SetConsoleCertificate(reply.consoleCert);
    certificates.SetConsoleCertificateChain(reply.certChain);
    REG_TRACE(Trace, 'T', "Leave ProcessRegistrationResponse");
    return committed;
}

// Being noreturn, it lets the callers dereference their reply right after the null check.
[[noreturn]] void ThrowAllFailed(std::exception_ptr lastAttempt) {
    REG_TRACE(Error, 'E', "Unable to register with any registration hosts.");
    throw CRegistrationFailedException(std::move(lastAttempt), __func__, __FILE__, __LINE__);
}

// The registration URL of the default environment and the request body with the fields both ways share.
struct Prepared {
    // The agent id travels next to the body because it is needed again once the reply is stored.
    // The flag decides whether GetRegistrationURICandidates may add a second URL.
    pk::CUrl url;
    std::string agentId;
    pk::CJsonObject body;
    bool fallback = false;
};

// Runs once for each registration, before the loop, so every candidate URL receives the same
// certificate request and the same id.
Prepared Prepare(const pk::CUrl& baseUrl, RegistrationMethod method, bool recomputeAgentId,
                 const CRegistrationAuthentication& auth, pk::CConfigurationStore& store) {
    const auto environment = ak::CAgentEnvironment::GetDefault();
    Prepared prepared;
    prepared.url = detail::CreateRegistrationUri(baseUrl, method, environment->apiBasePath);
    prepared.fallback = environment->branding.GetUseRegistrationUriFallback();
    // The id has to be settled first: the certificate request and the body both carry it and must
    // agree.
    prepared.agentId = GetAgentId(recomputeAgentId);
    const std::string request =
        pk::crypto::CCertificateStore(store).CreateAgentCertificationRequest(prepared.agentId, false);
    prepared.body = CreateRegistrationRequestBody(request, prepared.agentId);
    // The secret is added whatever auth.type says; the type only influences the URL, through the
    // caller's choice of method. The local copy is wiped when this function returns.
    const SecretCopy cookie(auth.authorizationCookie);
    prepared.body.Add("authorizationCookie", cookie.text);
    return prepared;
}

}  // namespace

CRegistrationFailedException::CRegistrationFailedException(std::exception_ptr lastAttempt, const char* function,
                                                           const char* file, int32_t line)
    : pk::CInvalidOperationException("All attempts at registration failed. Cannot register agent.", function, file,
                                     line),
      m_lastAttempt(std::move(lastAttempt)) {}

namespace detail {

// With an empty base path and an apiBasePath of "api", ByCookie gives the path
// "api/v3.0/agentsupport/registration/bycookie". A base URL that already has a path keeps it, and
// apiBasePath is not used.
pk::CUrl CreateRegistrationUri(const pk::CUrl& baseUrl, RegistrationMethod method, const std::string& apiBasePath) {
    pk::CUrl url(baseUrl);
    if (url.GetPath().empty()) url.AppendPath(apiBasePath);
    url.AppendPath(kRegistrationPath);
    url.AppendPath(method == RegistrationMethod::ByCookie ? "bycookie" : "byuser");
    return url;
}

// The list is never empty and starts with the URL as given, which is therefore tried first. With
// the fallback on, "console.corp.example" adds "console"; a host without a dot adds nothing.
std::vector<pk::CUrl> GetRegistrationURICandidates(const pk::CUrl& url, bool fallback) {
    std::vector<pk::CUrl> candidates{url};
    const std::string host = url.GetHostName();
    const size_t dot = host.find('.');
    if (fallback && dot != std::string::npos) {
        pk::CUrl shortHost(url);
        shortHost.SetHostName(host.substr(0, dot));
        candidates.push_back(std::move(shortHost));
    }
    return candidates;
}

void EnsureAcceptableResponse(const std::string& operationName, const pk::web::CWebResponse& response) {
    const uint16_t status = response.GetResponseCode();
    // Redirects count as failures too: 299 passes, 300 throws.
    if (status < 300) return;
    std::string message = "Error in " + operationName + " request. HTTP Reponse: '" + std::to_string(status) + "'.";
    // A non-empty reply body becomes part of the message, so what the server says about a refusal
    // reaches the log and the caller.
    const std::string body = response.GetResponseBodyAsString();
    if (!body.empty()) message += " Detail: '" + body + "'.";
    throw pk::CInvalidOperationException(message, __func__, __FILE__, __LINE__);
}

CRegistrationResponseData ReadRegistrationResponse(const pk::CJsonObject& reply) {
    CRegistrationResponseData data;
    // at() throws for a missing member, which makes four of the five mandatory. Only certResponse
    // goes through find(), whose first tells whether the member exists; when it is absent the
    // string stays empty.
    data.certChain = reply.at("certChain").as_string();
    const auto certResponse = reply.find("certResponse");
    if (certResponse.first) data.certResponse = certResponse.second.as_string();
    data.consoleCert = reply.at("consoleCert").as_string();
    data.supportRPUri = reply.at("supportRPUri").as_string();
    data.supportStsUri = reply.at("supportStsUri").as_string();
    return data;
}

// Checks the form member by member, and the first violation decides the message. An empty array is
// a valid list.
CAvailablePolicies ReadAvailablePolicies(const pk::CJsonObject& reply) {
    // The lambda throws on every call, so the code after each check may rely on the member being
    // there and of the right type.
    const auto fail = [](const char* what) {
        throw pk::CInvalidOperationException(std::string("Invalid policies list result received from server. ") + what,
                                             "FindAvailablePolicies", __FILE__, __LINE__);
    };
    const auto names = reply.find("policyNames");
    if (!names.first) fail("Missing policy list.");
    if (names.second.type() != pk::CJsonValue::ValueType::Array) fail("Policy list is not array.");
    const auto selection = reply.find("currentSelection");
    if (!selection.first) fail("Missing current selection.");
    if (selection.second.type() != pk::CJsonValue::ValueType::Number) fail("Current selection is not a number.");

    CAvailablePolicies policies;
    const pk::CJsonArray list = names.second.as_array();
    // A name that is not a string makes as_string throw, so that case surfaces as the JSON
    // reader's exception and not through fail.
    for (size_t i = 0; i < list.Size(); ++i) policies.policyNames.push_back(list.at(i).as_string());
    policies.currentSelection = selection.second.as_int32();
    return policies;
}

}  // namespace detail

CAvailablePolicies CAgentRegistration::FindAvailablePolicies(const pk::CUrl& baseUrl,
                                                             const CRegistrationAuthentication& auth) {
    const auto environment = ak::CAgentEnvironment::GetDefault();
    pk::CUrl url(baseUrl);
    // The same rule for an empty base path as in CreateRegistrationUri, so both requests reach the
    // same service.
    if (url.GetPath().empty()) url.AppendPath(environment->apiBasePath);
    url.AppendPath(kPolicyListPath);

    const pk::CEnvironment host;
    // The host fields go out as they are, even when empty; the substitutes of
    // CreateRegistrationRequestBody do not apply to this query.
    url.AddQueryParameter("agentId", host.ComputeAgentId(false), false);
    url.AddQueryParameter("hostname", host.GetHostName(), false);
    url.AddQueryParameter("dnsDomain", host.GetDnsDomain(), false);
    url.AddQueryParameter("fqdn", host.GetFqdn(), false);
    url.AddQueryParameter("netBiosDomain", host.GetNetbiosDomain(), false);
    // With any type other than the shared passphrase the request is still sent, but without the
    // authorizationCookie parameter.
    if (auth.type == CRegistrationAuthentication::kSharedPassphrase) {
        const SecretCopy cookie(auth.authorizationCookie);
        url.AddQueryParameter("authorizationCookie", cookie.text, false);
    }

    pk::web::CWebClient client;
    pk::web::CWebRequest request(pk::web::HTTPVerb::GET, url);
    request.SetHeaderValue("Accept", "application/json");
    const pk::web::CWebResponse response = client.SendRequest(request);
    detail::EnsureAcceptableResponse("GetPolicyList", response);
    return detail::ReadAvailablePolicies(response.GetResponseBodyAsJson());
}

// Tries every candidate even after an untrusted certificate, and only then decides which failure
// to report.
bool CAgentRegistration::RegisterAgentForPolicy(const std::string& policySelection, const pk::CUrl& baseUrl,
                                                const CRegistrationAuthentication& auth, bool recomputeAgentId,
                                                pk::CConfigurationStore& store) {
    const auto method = auth.type == CRegistrationAuthentication::kSharedPassphrase ? RegistrationMethod::ByCookie
                                                                                    : RegistrationMethod::ByUser;
    Prepared prepared = Prepare(baseUrl, method, recomputeAgentId, auth, store);
    // Added before the loop, so each candidate gets the selection.
    prepared.body.Add("policySelection", policySelection);

    std::unique_ptr<CRegistrationResponseData> reply;
    // An untrusted certificate and other failures are kept apart because the first wins. If the
    // full host is untrusted and the short one unreachable, the caller sees the certificate
    // problem and not the general failure.
    std::exception_ptr remembered;
    std::exception_ptr lastAttempt;
    for (const pk::CUrl& candidate : detail::GetRegistrationURICandidates(prepared.url, prepared.fallback)) {
        try {
            reply = std::make_unique<CRegistrationResponseData>(RegisterInternal(candidate, prepared.body));
            // A later candidate that succeeds cancels an earlier certificate problem. Without this
            // reset the check after the loop would throw although a reply is at hand.
            remembered = nullptr;
            break;
        } catch (const CUntrustedCertException& e) {
            REG_TRACE(Info, 'I', "Caught CUntrustedCertException: %s", e.GetErrorMessage());
            remembered = std::current_exception();
        } catch (const std::exception& e) {
            REG_TRACE(Warning, 'W', "Unable to register to '%s': %s", UrlText(candidate), ExceptionText(e));
            lastAttempt = std::current_exception();
        }
    }
    if (remembered) {
        REG_TRACE(Info, 'I', "got currentEx");
        std::rethrow_exception(remembered);
    }
    // Here lastAttempt is set: there is at least one candidate, and one that gave neither a reply
    // nor an untrusted certificate went through the general handler.
    if (!reply) ThrowAllFailed(lastAttempt);
    // Outside the loop on purpose: a failure to store must not send a second registration to the
    // next candidate.
    return ProcessRegistrationResponse(*reply, prepared.agentId, store);
}

// Uses ByCookie whatever auth.type holds, and sends no policy selection.
bool CAgentRegistration::RegisterAgentWithCookie(const pk::CUrl& baseUrl, const CRegistrationAuthentication& auth,
                                                 bool recomputeAgentId, pk::CConfigurationStore& store) {
    const Prepared prepared = Prepare(baseUrl, RegistrationMethod::ByCookie, recomputeAgentId, auth, store);

    std::unique_ptr<CRegistrationResponseData> reply;
    std::exception_ptr lastAttempt;
    for (const pk::CUrl& candidate : detail::GetRegistrationURICandidates(prepared.url, prepared.fallback)) {
        try {
            reply = std::make_unique<CRegistrationResponseData>(RegisterInternal(candidate, prepared.body));
            break;
        } catch (const CUntrustedCertException& e) {
            REG_TRACE(Info, 'I', "Caught CUntrustedCertException: %s", e.GetErrorMessage());
            // Ends the loop at once, unlike RegisterAgentForPolicy: the remaining candidate is not
            // tried after an untrusted certificate.
            throw;
        } catch (const std::exception&) {
            REG_TRACE(Warning, 'W', "Unable to register with to '%s'", UrlText(candidate));
            lastAttempt = std::current_exception();
        }
    }
    // The general handler is the only one that lets the loop go on, so without a reply lastAttempt
    // holds the last candidate's exception.
    if (!reply) ThrowAllFailed(lastAttempt);
    return ProcessRegistrationResponse(*reply, prepared.agentId, store);
}

}  // namespace ak::registration
