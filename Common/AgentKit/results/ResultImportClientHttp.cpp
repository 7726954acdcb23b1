#include "Common/AgentKit/results/ResultImportClientHttp.h"

#include <exception>
#include <utility>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/AgentKit/web/JwtClient.h"
#include "Common/PlatformKit/core/HttpHeaderField.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/File.h"
#include "Frameworks/Foundation/URLLoading.h"

#define RESULTS_TRACE(level, letter, ...) \
    if (pk::CTrace::ShouldTrace(pk::TraceLevel::level)) pk::CTrace::Trace(letter, __FILE__, __LINE__, __VA_ARGS__)

namespace ak::results {

namespace {

constexpr const char* kScope = "agent_support";
constexpr const char* kEncodedPlaceholder = "%5BinstanceId%5D";
constexpr const char* kHeaderPlaceholder = "[instanceId]";
// Well inside the token cache's margin of five minutes before a token's expiry.
constexpr std::chrono::seconds kTokenReuse{60};
static_assert(kTokenReuse < std::chrono::seconds(web::tokencache::kExpiryMarginSeconds));

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

// A custom route's URL may carry a signed query: every query value is redacted in our lines.
std::string UrlText(const std::string& url) { return ns::redactedURLText(url); }

// Where the authority of a URL text starts and ends ("scheme://" up to the first "/", "?" or "#").
std::pair<size_t, size_t> AuthorityOf(const std::string& url) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return {0, 0};
    const size_t start = scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    return {start, end == std::string::npos ? url.size() : end};
}

// The request's URL with the host and port of the relying party (a port it lacks is removed, not kept).
std::string WithHostOf(const std::string& url, const pk::CUrl& party) {
    const std::string partyText = party.ToString();
    const auto [from, to] = AuthorityOf(url);
    const auto [partyFrom, partyTo] = AuthorityOf(partyText);
    if (from == to) return url;
    return url.substr(0, from) + partyText.substr(partyFrom, partyTo - partyFrom) + url.substr(to);
}

[[noreturn]] void NotSent() {
    throw CResultImportTransientError("Failed to send result", "SendResult", __FILE__, __LINE__);
}

}  // namespace

CResultImportClientHttp::CResultImportClientHttp(std::vector<policy::CRelyingParty> relyingParties,
                                                 TokenProvider tokenProvider, Identity identity)
    : m_relyingParties(std::move(relyingParties)),
      m_tokenProvider(std::move(tokenProvider)),
      m_identity(std::move(identity)) {}

CResultImportClientHttp::CResultImportClientHttp(std::vector<policy::CRelyingParty> relyingParties,
                                                 pk::web::HTTPVerb verb, policy::RouteHeaders headers,
                                                 TokenProvider tokenProvider)
    : m_relyingParties(std::move(relyingParties)),
      m_defaultMode(false),
      m_verb(verb),
      m_headers(std::move(headers)),
      m_tokenProvider(std::move(tokenProvider)) {}

std::string CResultImportClientHttp::DefaultTokenProvider(const pk::CUrl& url) {
    return web::CJwtClient::RequestToken(url, kScope);
}

std::pair<pk::CGuid, std::string> CResultImportClientHttp::CurrentIdentity() {
    const auto environment = CAgentEnvironment::GetDefault();
    return {environment->GetConsoleId(), environment->agentId};
}

CResultImportClientHttp::Request CResultImportClientHttp::BuildRequest(const policy::CRelyingParty& party,
                                                                       const std::string& filePath,
                                                                       const std::string& instanceId) const {
    Request request;
    if (m_defaultMode) {
        // One read a pass, not one a file: the console id comes from the secure store. A console replaced
        // within a pass refuses the rest of it (passing); the next pass reads the new one.
        if (!m_passIdentity) m_passIdentity = m_identity();
        const auto& [consoleId, agentId] = *m_passIdentity;
        std::string path = pk::CString::Format("%s/agentsupport/results/%s/%s", party.rpUri.GetPath(),
                                               consoleId.ToString('D'), agentId);
        if (!instanceId.empty()) path = ReplaceAll(path, kEncodedPlaceholder, instanceId);
        // The path is set as text, so the URL encodes whatever it holds.
        pk::CUrl url(party.rpUri);
        url.SetQueryString("");
        url.SetPath(path);
        url.SetScheme("https");
        request.url = url.ToString();
    } else {
        request.verb = m_verb;
        request.headers = m_headers;
        if (instanceId.empty()) {
            request.url = party.rpUri.ToString();
        } else {
            // The id lands in a URL: encoded, so that a GUID stays as it is and nothing else can end a part.
            request.url = ReplaceAll(party.rpUri.ToString(), kEncodedPlaceholder, pk::CUrl::UrlEncode(instanceId));
            for (auto& [name, value] : request.headers) value = ReplaceAll(value, kHeaderPlaceholder, instanceId);
        }
    }
    // A control character would end the field early and start another.
    for (const auto& [name, value] : request.headers)
        if (!pk::http::IsSafeHeaderField(name, value))
            throw pk::CArgumentException("headers", pk::CString::Format("Unsafe header field '%s'", name), "SendResult",
                                         __FILE__, __LINE__);
    request.body = pk::io::CFile::Read(filePath);
    return request;
}

bool CResultImportClientHttp::Transfer(const Request& spec, const policy::CRelyingParty& party) {
    // Asking the token client reads its cache through the secure store: a round trip per file. Within a pass
    // a token is taken again for at most a minute; the cache hands a token out only while it has five
    // minutes left, so a reused one has not expired. A refused transfer forgets it.
    const std::string service = party.stsUri.ToString();
    const auto now = std::chrono::steady_clock::now();
    std::string token;
    if (const auto kept = m_passTokens.find(service);
        kept != m_passTokens.end() && now - kept->second.taken < kTokenReuse) {
        token = kept->second.token;
    } else {
        try {
            token = m_tokenProvider(party.stsUri);
        } catch (const std::exception& e) {
            m_passTokens.erase(service);
            RESULTS_TRACE(Warning, 'W', "Failed to retrieve a token for '%s'. Error: %s.",
                          UrlText(party.rpUri.ToString()), e.what());
            return false;
        }
        m_passTokens[service] = PassToken{token, now};
    }
    const std::string url = WithHostOf(spec.url, party.rpUri);
    try {
        pk::web::CWebRequest request(spec.verb, pk::CUrl(url));
        pk::web::HeaderList headers;
        for (const auto& [name, value] : spec.headers)
            if (pk::CString::UnicodeNfdCaseInsensitiveCompare(name.c_str(), "Authorization") != 0)
                headers.emplace_back(name, value);
        headers.emplace_back("Authorization", pk::CString::Format("Bearer %s", token));
        request.SetHeaders(headers);
        request.SetBodyFromBinary(spec.body);
        m_webClient.SendRequest(request);
    } catch (const std::exception& e) {
        m_passTokens.erase(service);
        RESULTS_TRACE(Error, 'E', "Unable to send results to host '%s': %s.", UrlText(url), e.what());
        return false;
    }
    RESULTS_TRACE(Verbose, 'V', "Results sent to host '%s'.", UrlText(party.rpUri.ToString()));
    return true;
}

void CResultImportClientHttp::SendResult(const std::string& filePath, const std::string& instanceId) {
    if (m_relyingParties.empty()) NotSent();
    if (m_preferred >= m_relyingParties.size()) m_preferred = 0;
    Request request;
    try {
        request = BuildRequest(m_relyingParties[m_preferred], filePath, instanceId);
    } catch (const pk::CInvalidOperationException&) {
        NotSent();
    } catch (const std::exception& e) {
        RESULTS_TRACE(Error, 'E', "Unable to send results due to error: '%s'", e.what());
        NotSent();
    }
    if (Transfer(request, m_relyingParties[m_preferred])) return;
    for (size_t index = 0; index < m_relyingParties.size(); ++index) {
        if (index == m_preferred) continue;
        if (Transfer(request, m_relyingParties[index])) {
            m_preferred = index;
            return;
        }
    }
    NotSent();
}

}  // namespace ak::results
