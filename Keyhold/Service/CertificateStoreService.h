// CertificateStoreService: the certificate operations of the secure store, one object per request, each
// working in the private keychain of a manager of its own. Errors are "com.brellix.security" with the
// failing step, the system's text for the status and the errors the manager collected.
#pragma once

#include <optional>
#include <string>

#include "Frameworks/Foundation/Error.h"
#include "Keyhold/Service/CertificateUtilities.h"
#include "Keyhold/Service/KeychainManagerCore.h"

class CertificateStoreService {
public:
    static constexpr std::string_view kErrorDomain = "com.brellix.security";

    CertificateStoreService();
    explicit CertificateStoreService(KeychainManagerCore::Environment environment,
                                     CertificateClock clock = ns::Date::now);

    // The certificate request for the subject as Base64 without armour; -25291 without a private keychain.
    std::optional<std::string> createCSR(const std::string& subject, ns::ErrorPtr* error);
    // The DER of the newest certificate of the serial number (a KeyholdSerialNumber text: "1" is the latest
    // request's temporary certificate); -50 for a text that is no serial number, else the keychain's status.
    std::optional<ns::Data> certificateForSerialNumber(const std::string& serialNumber, ns::ErrorPtr* error);

private:
    KeychainManagerCore::Environment environment_;
    CertificateClock clock_;
};
