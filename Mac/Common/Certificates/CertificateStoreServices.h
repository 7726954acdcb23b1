// CertificateStoreServices: the daemon's client of the secure store's certificate operations. Each call
// opens its own connection, makes one synchronous call and closes it. On top of the service it keeps the
// mapping from a usage type (a slot name such as "Certificate-Agent") to the serial-number text of the
// certificate that fills it, in the common key-value store, and the certificate cache it is given (the
// program's context holds the process's one).
//
// Every trailing `error` is an optional out-parameter: given one, it receives the operation's error (null
// on success, and null when the service could not be reached) and nothing is logged; without one, a
// failure is logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/Certificates/CertificateCache.h"
#include "Mac/Common/IPC/IPCService.h"
#include "Mac/Common/IPC/TrustSetting.h"

inline constexpr std::string_view kCertificateStoreErrorDomain = "com.brellix.security";

class CertificateStoreServices {
public:
    // The cache must outlive these services.
    explicit CertificateStoreServices(CertificateCache& cache) : cache_(cache) {}

    static std::shared_ptr<IPCService> initService();

    // A Base64 DER certificate into the service's keychain, without a slot. Empties the cache.
    bool addCertificate(const std::string& certificate, ns::ErrorPtr* error = nullptr) const;
    // A PEM or Base64 certificate into the keychain, then into the slot of the usage type. True only when
    // the certificate reads back through the slot.
    bool setCertificate(const std::string& certificate, const std::string& usageType,
                        ns::ErrorPtr* error = nullptr) const;
    std::optional<ns::Data> getCertificateBySerialNumber(const std::string& serialNumber,
                                                         ns::ErrorPtr* error = nullptr) const;
    std::optional<ns::Data> getCertificateByUsageType(const std::string& usageType,
                                                      ns::ErrorPtr* error = nullptr) const;
    // Deletes the slot's certificate. The slot is emptied when that succeeded or the certificate was
    // already gone; it is kept when the service could not be reached or failed otherwise.
    bool deleteCertificateByUsageType(const std::string& usageType, ns::ErrorPtr* error = nullptr) const;
    // False with -25300 for a slot that is empty.
    bool certificateExistsForUsageType(const std::string& usageType, ns::ErrorPtr* error = nullptr) const;
    // A new key pair and its request; empties the cache (the new temporary certificate takes serial number 1).
    std::optional<std::string> createAgentCertificationRequest(const std::string& agentId,
                                                               ns::ErrorPtr* error = nullptr) const;
    // Empties the cache, then deletes the first certificate with that SHA-1 thumbprint.
    bool deleteCertificateMatchingFingerprint(const std::string& fingerprint, ns::ErrorPtr* error = nullptr) const;
    bool setTrust(uint32_t trustResult, const std::string& fingerprint, ns::ErrorPtr* error = nullptr) const;
    std::optional<TrustSetting> getTrustSettingForCertificateMatchingFingerprint(const std::string& fingerprint,
                                                                                 ns::ErrorPtr* error = nullptr) const;
    std::optional<TrustSetting> getTrustSettingForCertificateMatchingName(const std::string& name,
                                                                          const std::string& serialNumber,
                                                                          ns::ErrorPtr* error = nullptr) const;
    // The service's test hook; the reply as it came (empty when the call failed).
    ns::Value unitTests(const ns::Value& request) const;

private:
    CertificateCache& cache_;
};
