/*
 * Forwards each keychain call straight to the sec layer with no check, retry or logging of its
 * own, so callers must test the returned status themselves.
 */
#include "Keyhold/Service/KeychainWrappers.h"

OSStatus BXSecKeychainCreate(std::string_view path, uint32_t passwordLength, const void* password, bool promptUser,
                             const void* initialAccess, sec::SecKeychainRef* keychain) {
    return sec::SecKeychainCreate(path, passwordLength, password, promptUser, initialAccess, keychain);
}
OSStatus BXSecKeychainOpen(std::string_view path, sec::SecKeychainRef* keychain) {
    return sec::SecKeychainOpen(path, keychain);
}
OSStatus BXSecKeychainGetStatus(const sec::SecKeychainRef& keychain, sec::SecKeychainStatus* status) {
    return sec::SecKeychainGetStatus(keychain, status);
}
// passwordLength counts the bytes at password, which therefore needs no terminator; both are
// handed on untouched, together with the usePassword choice.
OSStatus BXSecKeychainUnlock(const sec::SecKeychainRef& keychain, uint32_t passwordLength, const void* password,
                             bool usePassword) {
    return sec::SecKeychainUnlock(keychain, passwordLength, password, usePassword);
}
OSStatus BXSecKeychainLock(const sec::SecKeychainRef& keychain) { return sec::SecKeychainLock(keychain); }
OSStatus BXSecKeychainCopyDomainDefault(sec::SecPreferencesDomain domain, sec::SecKeychainRef* keychain) {
    return sec::SecKeychainCopyDomainDefault(domain, keychain);
}
// Takes no keychain: the setting covers the whole process, not one open handle.
OSStatus BXSecKeychainSetUserInteractionAllowed(bool allowed) {
    return sec::SecKeychainSetUserInteractionAllowed(allowed);
}
