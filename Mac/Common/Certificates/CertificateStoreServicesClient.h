// The platform's implementation of pk::crypto::ICertificateStoreServices: each operation is the
// CertificateStoreServices operation of the same name.
#pragma once

#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Mac/Common/Certificates/CertificateStoreServices.h"

// Lets portable code reach the certificate store through the `pk::crypto` interface alone. It
// holds its own `CertificateStoreServices` by value, so the one outside object whose lifetime
// matters is the cache given to the constructor.
class CertificateStoreServicesClient final : public pk::crypto::ICertificateStoreServices {
public:
    // The cache must outlive the client.
    explicit CertificateStoreServicesClient(CertificateCache& cache) : services_(cache) {}

    // As in the other operations, a null `error` makes a failure go to the log, and a non-null one
    // is overwritten on success as well as on failure.
    bool AddCertificate(const std::string& base64, pk::crypto::CertificateStoreErrorOut error) override;
    bool SetCertificate(const std::string& text, const std::string& usageType,
                        pk::crypto::CertificateStoreErrorOut error) override;
    std::optional<std::vector<uint8_t>> GetCertificateByUsageType(const std::string& usageType,
                                                                  pk::crypto::CertificateStoreErrorOut error) override;
    bool DeleteCertificateByUsageType(const std::string& usageType,
                                      pk::crypto::CertificateStoreErrorOut error) override;
    bool CertificateExistsForUsageType(const std::string& usageType,
                                       pk::crypto::CertificateStoreErrorOut error) override;
    std::optional<std::string> CreateAgentCertificationRequest(const std::string& agentId,
                                                               pk::crypto::CertificateStoreErrorOut error) override;
    bool DeleteCertificateMatchingFingerprint(const std::string& thumbprint,
                                              pk::crypto::CertificateStoreErrorOut error) override;
    bool SetTrust(uint32_t setting, const std::string& thumbprint, pk::crypto::CertificateStoreErrorOut error) override;
    // Gives the bare number of the platform's `TrustSetting`. Callers must test the optional
    // itself, since 0 is a valid answer.
    std::optional<uint32_t> GetTrustSettingForCertificateMatchingName(
        const std::string& name, const std::string& serialNumber, pk::crypto::CertificateStoreErrorOut error) override;

private:
    // Keeps a reference to the cache, so clients built on one cache see each other's entries and
    // each other's emptying of it.
    CertificateStoreServices services_;
};
