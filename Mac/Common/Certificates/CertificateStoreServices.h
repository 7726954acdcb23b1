// CertificateStoreServices: the daemon's client of the secure store's certificate operations. Each call
// opens its own connection, makes one synchronous call and closes it. On top of the service it keeps the
// mapping from a usage type (a slot name such as "Certificate-Agent") to the serial-number text of the
// certificate that fills it, in the common key-value store, and the process-wide CertificateCache.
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
#include "Mac/Common/IPC/IPCService.h"
#include "Mac/Common/IPC/TrustSetting.h"

inline constexpr std::string_view kCertificateStoreErrorDomain = "com.brellix.security";

class CertificateStoreServices {
public:
    CertificateStoreServices() = delete;

    static std::shared_ptr<IPCService> initService();

    // A Base64 DER certificate into the service's keychain, without a slot. Empties the cache.
    static bool addCertificate(const std::string& certificate, ns::ErrorPtr* error = nullptr);
    // A PEM or Base64 certificate into the keychain, then into the slot of the usage type. True only when
    // the certificate reads back through the slot.
    static bool setCertificate(const std::string& certificate, const std::string& usageType,
                               ns::ErrorPtr* error = nullptr);
    static std::optional<ns::Data> getCertificateBySerialNumber(const std::string& serialNumber,
                                                                ns::ErrorPtr* error = nullptr);
    static std::optional<ns::Data> getCertificateByUsageType(const std::string& usageType,
                                                             ns::ErrorPtr* error = nullptr);
    // Deletes the slot's certificate. The slot is emptied when that succeeded or the certificate was
    // already gone; it is kept when the service could not be reached or failed otherwise.
    static bool deleteCertificateByUsageType(const std::string& usageType, ns::ErrorPtr* error = nullptr);
    // False with -25300 for a slot that is empty.
    static bool certificateExistsForUsageType(const std::string& usageType, ns::ErrorPtr* error = nullptr);
    // A new key pair and its request; empties the cache (the new temporary certificate takes serial number 1).
    static std::optional<std::string> createAgentCertificationRequest(const std::string& agentId,
                                                                      ns::ErrorPtr* error = nullptr);
    // Empties the cache, then deletes the first certificate with that SHA-1 thumbprint.
    static bool deleteCertificateMatchingFingerprint(const std::string& fingerprint, ns::ErrorPtr* error = nullptr);
    static bool setTrust(uint32_t trustResult, const std::string& fingerprint, ns::ErrorPtr* error = nullptr);
    static std::optional<TrustSetting> getTrustSettingForCertificateMatchingFingerprint(const std::string& fingerprint,
                                                                                        ns::ErrorPtr* error = nullptr);
    static std::optional<TrustSetting> getTrustSettingForCertificateMatchingName(const std::string& name,
                                                                                 const std::string& serialNumber,
                                                                                 ns::ErrorPtr* error = nullptr);
    // The service's test hook; the reply as it came (empty when the call failed).
    static ns::Value unitTests(const ns::Value& request);
};
