// What engines learn of the agent: its folders, id and policy parts, and bearer tokens of its token
// services. The function layer answers reply dictionaries (one connection per call); the certificates are
// withheld from engines and denied without asking the daemon.
#pragma once

#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

inline constexpr int64_t kAccessDeniedCode = 5;
inline constexpr const char* kAccessDeniedText = "Engine access to this value is denied";

BXSDK_EXPORT ns::Dictionary getAgentCertificate();
BXSDK_EXPORT ns::Dictionary getConsoleCertificate();
BXSDK_EXPORT ns::Dictionary getAgentDataDirectory();
BXSDK_EXPORT ns::Dictionary getAgentLogDirectory();
// None when the daemon never answered and the connection reported nothing.
BXSDK_EXPORT std::optional<ns::Dictionary> getAgentId();
// The running installation's manufacturer id; no daemon call.
BXSDK_EXPORT std::string getManufacturerId();
BXSDK_EXPORT ns::Dictionary getPolicyPartBytes(const std::string& partName);
BXSDK_EXPORT ns::Dictionary policyPartExists(const std::string& partName);
BXSDK_EXPORT ns::Dictionary getPolicyPartNames(const std::string& sectionName);
BXSDK_EXPORT ns::Dictionary getPolicySectionNames(const std::string& sectionName);
BXSDK_EXPORT ns::Dictionary getProxyCredentialId();
BXSDK_EXPORT ns::Dictionary requestToken(const std::string& resourceUrl, const std::string& scope);

}  // namespace bxEngineSDK
