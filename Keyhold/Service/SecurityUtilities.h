// The keychain routines of the certificate requests that throw instead of returning a status. Every
// failure is a SecError (NSOSStatusErrorDomain, the status, the system's message for it) and is logged at
// error level in "Keychain" with the routine that failed.
#pragma once

#include <optional>
#include <stdexcept>
#include <string_view>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Security/SecKey.h"
#include "Mac/Common/IPC/TrustSetting.h"

using OSStatus = int32_t;

class SecError : public std::runtime_error {
public:
    SecError(OSStatus status, ns::ErrorPtr error);
    OSStatus status() const { return status_; }
    const ns::ErrorPtr& error() const { return error_; }

private:
    OSStatus status_;
    ns::ErrorPtr error_;
};

// Logs the failure of `routine` and throws it as a SecError.
[[noreturn]] void SecThrowError(OSStatus status, std::string_view routine);

struct SecKeyPair {
    sec::SecKeyRef publicKey;
    sec::SecKeyRef privateKey;
};

// The key pair the parameters ask for.
SecKeyPair SecKeyGeneratePair(const sec::SecDictionary& parameters);
// The first identity of the keychain whose public key hash is the one given; -25300 when there is none.
sec::SecIdentityRef SecItemCopyIdentityMatchingPublicKeyHash(const ns::Data& publicKeyHash,
                                                             const sec::SecKeychainRef& keychain);

// Every certificate of the keychain, oldest first (errSecItemNotFound when it holds none).
sec::SecArray SecItemCopyAllCertificates(const sec::SecKeychainRef& keychain);
// Deletes the one item from the keychain.
void SecItemDeleteItem(const sec::SecValue& item, const sec::SecKeychainRef& keychain);
// The trust setting of the newest certificate of that label and serial number (its bytes as
// KeyholdSerialNumber gives them); setting 0 when it has none.
TrustSetting SecItemCopyTrustMatching(const std::string& label, const std::vector<uint8_t>& serialNumber,
                                      const sec::SecKeychainRef& keychain);
// The trust setting of the certificate; errSecNoTrustSettings when it has none.
TrustSetting SecItemCopyTrust(const sec::SecValue& item);
// ".trustRoot" and the like, "unknown<n>" for a number outside the results.
std::string trustSettingDescription(uint32_t setting);
