#pragma once
// Registration with the console's agent support service: by enrolment cookie, or by shared passphrase and a
// policy chosen from the list that passphrase offers. A registration makes a fresh certificate request, sends
// it with the host's identity to one or two candidate URLs and stores what the console answers. No token
// and no Authorization header travel with these requests.

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Url.h"
#include "Common/PlatformKit/core/ZeroMemory.h"

namespace pk {
class CJsonObject;
}
namespace pk::web {
class CWebResponse;
}

namespace ak::registration {

struct CRegistrationAuthentication {
    static constexpr uint32_t kSharedPassphrase = 2;
    static constexpr uint32_t kEnrolmentCookie = 3;

    uint32_t type = 0;
    // The passphrase or the enrolment cookie, sent unchanged.
    qvstd::zeromemory_string authorizationCookie;
};

struct CRegistrationResponseData {
    std::string consoleCert;
    std::string certResponse;  // empty when the console did not issue the certificate yet
    std::string certChain;
    std::string supportRPUri;
    std::string supportStsUri;
};

struct CAvailablePolicies {
    std::vector<std::string> policyNames;
    int32_t currentSelection = 0;
};

// Every candidate URL failed: "All attempts at registration failed. Cannot register agent.", carrying what
// the last attempt threw, so the reply can say whether the key was refused or the console was not reached.
class CRegistrationFailedException : public pk::CInvalidOperationException {
public:
    CRegistrationFailedException(std::exception_ptr lastAttempt, const char* function, const char* file, int32_t line);
    const std::exception_ptr& GetLastAttempt() const { return m_lastAttempt; }

private:
    std::exception_ptr m_lastAttempt;
};

class CAgentRegistration {
public:
    // The policies the passphrase offers. Throws the web client's exceptions, and CInvalidOperationException
    // or the JSON reader's exception for a reply of the wrong form.
    static CAvailablePolicies FindAvailablePolicies(const pk::CUrl& baseUrl, const CRegistrationAuthentication& auth);
    // True when the console issued the agent certificate at once and it became the agent's, false for a
    // provisional registration (or an issued certificate the store refused as not matching the request).
    // Both throw CRegistrationFailedException when no candidate answered, and the web client's
    // CUntrustedCertException as it is. The identity and the certificate slots' names go to the given
    // low-integrity store.
    static bool RegisterAgentForPolicy(
        const std::string& policySelection, const pk::CUrl& baseUrl, const CRegistrationAuthentication& auth,
        bool recomputeAgentId, pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());
    static bool RegisterAgentWithCookie(
        const pk::CUrl& baseUrl, const CRegistrationAuthentication& auth, bool recomputeAgentId,
        pk::CConfigurationStore& store = pk::CConfigurationStore::GetLowIntegrityStore());
};

// The steps above, apart from the network and the stores, for the unit tests.
namespace detail {

enum class RegistrationMethod { ByUser = 0, ByCookie = 1 };

// The base URL, with `apiBasePath` when its path is empty, then "v3.0/agentsupport/registration/<method>".
pk::CUrl CreateRegistrationUri(const pk::CUrl& baseUrl, RegistrationMethod method, const std::string& apiBasePath);
// The URL, and with the fallback on and a dotted host a copy whose host is the first label.
std::vector<pk::CUrl> GetRegistrationURICandidates(const pk::CUrl& url, bool fallback);
// Passes a status below 300; otherwise throws CInvalidOperationException naming the operation and status.
void EnsureAcceptableResponse(const std::string& operationName, const pk::web::CWebResponse& response);
// The five members of a registration reply; "certResponse" may be missing.
CRegistrationResponseData ReadRegistrationResponse(const pk::CJsonObject& reply);
// The policy list reply.
CAvailablePolicies ReadAvailablePolicies(const pk::CJsonObject& reply);

}  // namespace detail

}  // namespace ak::registration
