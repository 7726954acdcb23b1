#pragma once
// ak::checkin::CCheckInClient: the client of the console's agent support service for one relying party:
// check-in ("synchronize"), the notice of a changed agent certificate and the request for a new one. A
// client asks the token client for one bearer token ("agent_support") in its life and is used from one
// thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/AgentSettings.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace pk {
class CJsonObject;
}
namespace pk::crypto {
class CCertificate;
}
namespace pk::web {
class CWebClient;
}

namespace ak::checkin {

enum class AttachmentType : int32_t {
    Invalid = 0,
    RegistrationResponse = 1,
    RecertificationResponse = 2,
    CertificateControl = 3,
    AgentRecertificationRequest = 4,
    AgentCertificateUpdate = 5,
};

// 0 to 5; any other number throws CArgumentOutOfRangeException (parameter "\"value\"").
AttachmentType ToAttachmentType(int64_t value);

class CAttachment {
public:
    AttachmentType attachmentType = AttachmentType::Invalid;
    pk::CUtcDateTime created;
    pk::CGuid id;
    std::vector<uint8_t> data;
};

class CEncryptedCredentials {
public:
    std::vector<uint8_t> encryptedKey;
    std::vector<uint8_t> encryptedUserName;
    std::vector<uint8_t> userNameIV;
    std::vector<uint8_t> encryptedPassword;
    std::vector<uint8_t> passwordIV;
    std::string entityId;
};

class CCheckInRequestData {
public:
    CCheckInRequestData(uint64_t policyAssignmentSerialNumber, uint64_t credentialsSerialNumber,
                        std::vector<pk::CGuid> acknowledgedAttachments, std::vector<uint8_t> engineStatus,
                        std::optional<pk::CGuid> runningPolicyId, std::optional<uint64_t> runningPolicyVersion,
                        std::vector<uint8_t> serviceCertificateThumbprint,
                        std::vector<ak::policy::CCapabilityVersion> capabilityVersions, bool reportOnly);

    // Makes the console send the assigned policy again.
    void ClearPolicyData();

    uint64_t policyAssignmentSerialNumber;
    uint64_t credentialsSerialNumber;
    std::vector<pk::CGuid> acknowledgedAttachments;
    std::vector<uint8_t> engineStatus;
    std::optional<pk::CGuid> runningPolicyId;
    std::optional<uint64_t> runningPolicyVersion;
    std::vector<uint8_t> serviceCertificateThumbprint;
    std::vector<ak::policy::CCapabilityVersion> capabilityVersions;
    bool reportOnly;
};

class CCheckInResponseData {
public:
    bool uninstall = false;
    uint64_t policyAssignmentSerialNumber = 0;
    uint64_t credentialsSerialNumber = 0;
    std::vector<CAttachment> attachments;
    std::vector<CEncryptedCredentials> credentials;
    std::vector<uint8_t> latestPolicy;
    std::vector<uint8_t> latestServiceCertificate;
};

class CIssueCertificateResponse {
public:
    std::vector<uint8_t> certificateChain;
    std::vector<uint8_t> issuedCertificate;
};

class CCheckInClient {
public:
    // The token cache is in the stores' high-integrity store, the last known addresses in the low one; the
    // stores are not owned and outlive the client.
    explicit CCheckInClient(ak::policy::CRelyingParty relyingParty, pk::CConfigurationStores stores = {});
    ~CCheckInClient();
    CCheckInClient(const CCheckInClient&) = delete;
    CCheckInClient& operator=(const CCheckInClient&) = delete;

    // Obtains the token once and makes the web client once.
    void Connect();
    // Throws whatever fails (token, sending, the reply's form) for check-in to judge per server.
    CCheckInResponseData CheckIn(const CCheckInRequestData& request, const std::string& agentVersion);
    // An HTTP failure becomes CInvalidOperationException "Unable to check in to '%s'. Error: %s".
    void UpdateCertificate(const pk::CGuid& certificationId, const pk::crypto::CCertificate& certificate);
    // An HTTP failure becomes CInvalidOperationException "Unable to recertify with '%s'. Error: %s".
    CIssueCertificateResponse Recertifiy(const std::vector<uint8_t>& certificationRequest);

private:
    pk::CUrl CallUrl(const char* format) const;

    ak::policy::CRelyingParty m_relyingParty;
    pk::CConfigurationStores m_stores;
    std::string m_token;
    std::unique_ptr<pk::web::CWebClient> m_webClient;
};

// The replies' readers, apart from the network (unit tests and fuzzing). A missing required member or one
// of the wrong kind throws CJsonException; bad Base64, GUID or date text CArgumentException; an attachment
// type beyond 5 CArgumentOutOfRangeException.
namespace detail {

CCheckInResponseData ReadCheckInResponse(const pk::CJsonObject& reply);
CIssueCertificateResponse ReadIssueCertificateResponse(const pk::CJsonObject& reply);

}  // namespace detail

}  // namespace ak::checkin
