#pragma once
// ak::CAgentCredential: the client credential the agent presents to the console's token service. The
// client id is an identity URI naming this computer, the agent and its console, stamped with the time it
// was made; the client secret is the agent certificate's signature over that URI. Nothing of it is stored:
// a fresh one is made for every token request.

#include <string>

#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Common/PlatformKit/core/ZeroMemory.h"

namespace ak {

class CAgentCredential {
public:
    // Reads the host names and the agent environment, builds the URI and has the agent certificate's key
    // sign it (through the secure store). Every failure reaches the caller unchanged.
    static CAgentCredential Create();

    CAgentCredential(const CAgentCredential&) = delete;
    CAgentCredential& operator=(const CAgentCredential&) = delete;
    ~CAgentCredential();

    const qvstd::zeromemory_string clientId;     // the identity URI
    const qvstd::zeromemory_bytes clientSecret;  // RSA PKCS#1 v1.5 SHA-256 signature of its UTF-16LE code units

    // The identity URI from its parts (host: the FQDN, else the host name, reduced to ASCII letters,
    // digits, "-" and ".").
    static std::string MakeIdentityUri(const std::string& fqdn, const std::string& hostName, const std::string& agentId,
                                       const pk::CGuid& consoleId, const pk::CUtcDateTime& createTime);
    // The bytes that are signed: the text's UTF-16 code units, little-endian, no mark, no terminator.
    static qvstd::zeromemory_bytes SignedBytes(const std::string& clientId);

private:
    CAgentCredential(qvstd::zeromemory_string id, qvstd::zeromemory_bytes secret);
};

}  // namespace ak
