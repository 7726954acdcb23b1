/*
 * Builds the client credential for one token request in a single pass. Create gathers the host
 * names, agent id, console id and current time, and MakeIdentityUri turns them into one URI.
 * SignedBytes then encodes that same text for the agent certificate's key, and the URI and
 * signature become the two const members. The plain strings and vectors that the platform calls
 * need are covered by guards, and the destructor wipes the members themselves.
 */
#include "Common/AgentKit/credentials/AgentCredential.h"

#include <vector>

#include "Common/AgentKit/environment/AgentEnvironment.h"
#include "Common/PlatformKit/certstore/CertificateStore.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/environment/Environment.h"

namespace ak {

namespace {

// Works byte by byte, so a UTF-8 letter outside ASCII disappears with all its bytes: "Büro_Mac 2"
// becomes "BroMac2". The explicit ranges keep the result independent of the locale.
std::string HostCharacters(const std::string& name) {
    std::string host;
    for (const char c : name) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (keep) host += c;
    }
    return host;
}

}  // namespace

CAgentCredential::CAgentCredential(qvstd::zeromemory_string id, qvstd::zeromemory_bytes secret)
    : clientId(std::move(id)), clientSecret(std::move(secret)) {}

CAgentCredential::~CAgentCredential() {
    // The allocator wipes heap buffers; a short id may live inside the string object itself.
    auto& id = const_cast<qvstd::zeromemory_string&>(clientId);
    // The members are const, so the casts above are needed to get a writable pointer.
    qvstd::details::SecureZero(id.data(), id.size());
    auto& secret = const_cast<qvstd::zeromemory_bytes&>(clientSecret);
    qvstd::details::SecureZero(secret.data(), secret.size());
}

std::string CAgentCredential::MakeIdentityUri(const std::string& fqdn, const std::string& hostName,
                                              const std::string& agentId, const pk::CGuid& consoleId,
                                              const pk::CUtcDateTime& createTime) {
    pk::CUrl url;
    url.SetScheme("qv.site");
    url.SetHostName(HostCharacters(fqdn.empty() ? hostName : fqdn));
    url.SetPath("/agent/" + agentId);
    // The parameter order and the exact spelling of both values are part of the signed text; 'N'
    // writes the GUID as 32 digits without dashes.
    url.AddQueryParameter("createTime", createTime.ToDotNetRoundTripString(), false);
    url.AddQueryParameter("owningConsole", consoleId.ToString('N'), false);
    return url.ToString();
}

qvstd::zeromemory_bytes CAgentCredential::SignedBytes(const std::string& clientId) {
    std::u16string units = pk::CString::ToUtf16String(clientId);
    // Declared after the string it covers, so it is destroyed first, while the buffer still
    // exists.
    pk::CZeroMemoryGuard<std::u16string> wipeUnits(units);
    qvstd::zeromemory_bytes bytes;
    bytes.reserve(units.size() * 2);
    for (const char16_t unit : units) {
        // Low byte first: U+00E9 gives E9 00.
        bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<uint8_t>(unit >> 8));
    }
    return bytes;
}

CAgentCredential CAgentCredential::Create() {
    const pk::CEnvironment environment;
    const std::string fqdn = environment.GetFqdn();
    const std::string hostName = environment.GetHostName();
    const auto agentEnvironment = CAgentEnvironment::GetDefault();
    const pk::CGuid consoleId = agentEnvironment->GetConsoleId();
    // Built once, because the time in it changes between calls; the client id and the signed bytes
    // must come from this same string.
    std::string uri = MakeIdentityUri(fqdn, hostName, agentEnvironment->agentId, consoleId, pk::CUtcDateTime::Now());
    pk::CZeroMemoryGuard<std::string> wipeUri(uri);
    qvstd::zeromemory_string id(uri.begin(), uri.end());

    const qvstd::zeromemory_bytes signedBytes = SignedBytes(uri);
    std::vector<uint8_t> data(signedBytes.begin(), signedBytes.end());
    pk::CZeroMemoryGuard<std::vector<uint8_t>> wipeData(data);
    std::vector<uint8_t> signature =
        pk::crypto::CCertificateStore().GetAgentCertificate().Sign(data, pk::crypto::SHA256);
    pk::CZeroMemoryGuard<std::vector<uint8_t>> wipeSignature(signature);
    // Copying is deleted and no move exists, so the object has to be returned as a temporary built
    // directly in the caller's storage.
    return CAgentCredential(std::move(id), qvstd::zeromemory_bytes(signature.begin(), signature.end()));
}

}  // namespace ak
