// The control replies of the registration, policy-list and certificate requests, apart from the serving
// class so they can be driven with plain arguments: each function does the whole request and answers the
// dictionary the control tool prints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Common/AgentKit/registration/AgentRegistration.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

namespace registrationreplies {

inline constexpr const char* kNotPermitted = "Operation not permitted. Agent registration requires Admin privileges.";
inline constexpr int64_t kNotPermittedCode = -34020;

using FindPolicies = std::function<ak::registration::CAvailablePolicies(
    const pk::CUrl& baseUrl, const ak::registration::CRegistrationAuthentication& auth)>;

// Open to every peer.
ns::Dictionary policyList(const std::string& baseurl, const std::string& passphrase,
                          const FindPolicies& find = ak::registration::CAgentRegistration::FindAvailablePolicies);

// One registration call: the result, with the error through the out-parameter.
using RegisterCall = std::function<bool(ns::ErrorPtr* error)>;
// Chooses by the registration mode (1 first registration, 3 re-registration, else refused).
ns::Dictionary registerAgent(bool isAdmin, int32_t registrationMode, const RegisterCall& firstRegistration,
                             const RegisterCall& reRegistration);
// The mode of the default environment; 0 when it cannot be read.
int32_t currentRegistrationMode();

ns::Dictionary handleRegisterAgentReply(bool result, const ns::ErrorPtr& error);
ns::Dictionary handleReRegisterAgentReply(bool result, const ns::ErrorPtr& error);

// Through the secure store service.
ns::Dictionary addCertificate(bool isAdmin, const ns::Data& certificate);
ns::Dictionary removeCertificate(bool isAdmin, const std::string& serialNumber);
// The reply for the service's answer to an import (error null when none was delivered).
ns::Dictionary addCertificateReply(bool added, const ns::ErrorPtr& error);

}  // namespace registrationreplies
