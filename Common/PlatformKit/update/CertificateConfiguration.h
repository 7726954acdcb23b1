#pragma once
// pk::update::CCertificateConfiguration: the console's certificate-control instructions (add to a store,
// delete, do not trust) carried out against the certificates the secure store keeps. Refusals and failures
// are logged and dropped; nothing throws.

#include <cstdint>
#include <string>

#include "Common/PlatformKit/certstore/CertificateStoreServices.h"
#include "Common/PlatformKit/crypto/Certificate.h"

namespace pk::update {

class CCertificateConfiguration {
public:
    CCertificateConfiguration() = delete;

    // Adds the certificate under the store name "ROOT" or "CA" unless a held twin (same common name and
    // serial number) carries trust settings.
    static void AddCertificate(const pk::crypto::CCertificate& certificate, const std::string& storeName);
    // True when the certificate must not be added; also when the secure store cannot be asked.
    static bool IsNotTrusted(const pk::crypto::CCertificate& certificate);
    // The store name is not used.
    static void DeleteCertificate(const std::string& thumbprint, const std::string& storeName);
    // Denies trust to the certificate; the store name is not used.
    static void DoNotTrustCertificate(const std::string& thumbprint, const std::string& storeName);

    // The same through the given client of the secure store (the ones above use the platform's).
    static void AddCertificate(const pk::crypto::CCertificate& certificate, const std::string& storeName,
                               pk::crypto::ICertificateStoreServices& services);
    static bool IsNotTrusted(const pk::crypto::CCertificate& certificate,
                             pk::crypto::ICertificateStoreServices& services);
    static void DeleteCertificate(const std::string& thumbprint, const std::string& storeName,
                                  pk::crypto::ICertificateStoreServices& services);
    static void DoNotTrustCertificate(const std::string& thumbprint, const std::string& storeName,
                                      pk::crypto::ICertificateStoreServices& services);

    // The trust-settings result written by DoNotTrustCertificate.
    static constexpr uint32_t kTrustResultDeny = 3;
};

}  // namespace pk::update
