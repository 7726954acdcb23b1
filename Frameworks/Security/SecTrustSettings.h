#pragma once
// Administrator trust settings: machine-wide, one per certificate (the SHA-1 of its DER), settable by root
// only. A certificate whose result is 1 (trust root) or 2 (trust as root) is an anchor of TrustStore: its
// file is kept in TrustStore::adminTrustFolder() for as long as that holds.

#include <cstdint>
#include <optional>
#include <string>

#include "Frameworks/Security/SecKeychain.h"

namespace sec {

enum SecTrustSettingsDomain : int {
    kSecTrustSettingsDomainUser = 0,
    kSecTrustSettingsDomainAdmin = 1,
    kSecTrustSettingsDomainSystem = 2,
};

enum SecTrustSettingsResult : uint32_t {
    kSecTrustSettingsResultInvalid = 0,
    kSecTrustSettingsResultTrustRoot = 1,
    kSecTrustSettingsResultTrustAsRoot = 2,
    kSecTrustSettingsResultDeny = 3,
    kSecTrustSettingsResultUnspecified = 4,
};

// `trustSettings` is {kSecTrustSettingsResult: n} (or a one-element array of it; empty means 1). n = 0
// removes the certificate's settings. errAuthorizationDenied for anyone but root; errSecParam for a
// result above 4, a value of the wrong kind, or 1 for a certificate that is not a self-signed root.
// Only the admin domain is kept here (errSecUnimplemented for the others).
OSStatus SecTrustSettingsSetTrustSettings(const SecCertificateRef& certificate, SecTrustSettingsDomain domain,
                                          const SecValue& trustSettings);
// The admin result of a certificate (by its DER), or none.
std::optional<uint32_t> adminTrustResult(const ns::Data& certificateDer);
// Where the settings are kept: "AdminTrustSettings" in systemKeychainFolder().
std::string adminTrustSettingsPath();

}  // namespace sec
