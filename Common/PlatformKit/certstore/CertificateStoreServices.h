#pragma once
// The seam between the portable certificate code and the platform's client of the secure store's
// certificate operations. The platform binding (mac_platform) makes the client; tests hand their own to the
// calls that take one.
//
// Every operation takes an optional error out-parameter. Given one, the operation stores its failure
// there (none on success, and none when the service could not be asked) and logs nothing; without one,
// the client logs the failure itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pk::crypto {

// A failure as the platform reported it.
struct CCertificateStoreError {
    int64_t code = 0;
    // The platform's full description of the error (what a log line shows of it).
    std::string description;
};
using CertificateStoreErrorOut = std::optional<CCertificateStoreError>*;

// The status the secure store gives for an item it does not hold.
inline constexpr int64_t kCertificateNotFound = -25300;

class ICertificateStoreServices {
public:
    virtual ~ICertificateStoreServices() = default;

    // Imports a Base64 DER certificate without assigning a slot.
    virtual bool AddCertificate(const std::string& base64, CertificateStoreErrorOut error) = 0;
    // Imports a PEM or Base64 certificate and makes it fill the slot named by the usage type.
    virtual bool SetCertificate(const std::string& text, const std::string& usageType,
                                CertificateStoreErrorOut error) = 0;
    // The DER bytes of the certificate that fills the slot.
    virtual std::optional<std::vector<uint8_t>> GetCertificateByUsageType(const std::string& usageType,
                                                                          CertificateStoreErrorOut error) = 0;
    virtual bool DeleteCertificateByUsageType(const std::string& usageType, CertificateStoreErrorOut error) = 0;
    virtual bool CertificateExistsForUsageType(const std::string& usageType, CertificateStoreErrorOut error) = 0;
    // A new key pair and its PKCS#10 request for the agent id, as Base64 without armour.
    virtual std::optional<std::string> CreateAgentCertificationRequest(const std::string& agentId,
                                                                       CertificateStoreErrorOut error) = 0;
    virtual bool DeleteCertificateMatchingFingerprint(const std::string& thumbprint,
                                                      CertificateStoreErrorOut error) = 0;
    // A platform trust-settings result (0 invalid, 1 trust root, 2 trust as root, 3 deny, 4 unspecified).
    virtual bool SetTrust(uint32_t setting, const std::string& thumbprint, CertificateStoreErrorOut error) = 0;
    // The trust-settings result of the held certificate with that common name and serial-number text.
    virtual std::optional<uint32_t> GetTrustSettingForCertificateMatchingName(const std::string& name,
                                                                              const std::string& serialNumber,
                                                                              CertificateStoreErrorOut error) = 0;
};

// The platform's client; defined by the platform binding.
std::unique_ptr<ICertificateStoreServices> CreatePlatformCertificateStoreServices();

class CCertificateStoreServicesFactory {
public:
    // A new platform client.
    static std::unique_ptr<ICertificateStoreServices> Create() { return CreatePlatformCertificateStoreServices(); }
};

}  // namespace pk::crypto
