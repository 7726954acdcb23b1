#include "Keyhold/Service/SecurityUtilities.h"

#include <string>

#include "Frameworks/Security/SecBase.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

std::string key(std::string_view k) { return std::string(k); }

}  // namespace

SecError::SecError(OSStatus status, ns::ErrorPtr error)
    : std::runtime_error(error ? error->localizedDescription() : "error " + std::to_string(status)),
      status_(status),
      error_(std::move(error)) {}

void SecThrowError(OSStatus status, std::string_view routine) {
    std::string message = sec::SecCopyErrorMessageString(status);
    const std::string logged = message.empty() ? "error " + std::to_string(status) : message;
    if (message.empty()) message = "unknown error";
    writeToLog(BXLogCategoryKeychain, BXLogLevelError, __FILE__, __LINE__, __func__, "%s failed: %s",
               std::string(routine), logged);
    throw SecError(status, ns::Error::make(ns::NSOSStatusErrorDomain, status, message));
}

SecKeyPair SecKeyGeneratePair(const sec::SecDictionary& parameters) {
    SecKeyPair pair;
    const OSStatus status = sec::SecKeyGeneratePair(parameters, &pair.publicKey, &pair.privateKey);
    if (status != sec::errSecSuccess) SecThrowError(status, "SecKeyGeneratePair");
    return pair;
}

sec::SecIdentityRef SecItemCopyIdentityMatchingPublicKeyHash(const ns::Data& publicKeyHash,
                                                             const sec::SecKeychainRef& keychain) {
    const sec::SecDictionary query{{key(sec::kSecClass), key(sec::kSecClassIdentity)},
                                   {key(sec::kSecMatchSearchList), sec::SecArray{keychain}},
                                   {key(sec::kSecMatchLimit), key(sec::kSecMatchLimitAll)},
                                   {key(sec::kSecReturnAttributes), true},
                                   {key(sec::kSecReturnRef), true}};
    sec::SecValue result;
    const OSStatus status = sec::SecItemCopyMatching(query, &result);
    if (status != sec::errSecSuccess) SecThrowError(status, "SecItemCopyIdentityMatchingPublicKeyHash");
    if (const sec::SecArray* identities = result.array())
        for (const sec::SecValue& identity : *identities) {
            const sec::SecValue* hash = identity.find(sec::kSecAttrPublicKeyHash);
            const sec::SecValue* ref = identity.find(sec::kSecValueRef);
            if (hash && hash->value() && hash->value()->data() && *hash->value()->data() == publicKeyHash && ref &&
                ref->identity() && *ref->identity())
                return *ref->identity();
        }
    SecThrowError(sec::errSecItemNotFound, "SecItemCopyIdentityMatchingPublicKeyHash");
}
