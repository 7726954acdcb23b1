// The service's one door to the keychain calls: each wrapper takes the arguments of the call of the same
// name without "BX", makes it and returns its status unchanged. Nothing else in the service calls them.
#pragma once

#include <cstdint>
#include <string_view>

#include "Frameworks/Security/SecKeychain.h"

using OSStatus = int32_t;

OSStatus BXSecKeychainCreate(std::string_view path, uint32_t passwordLength, const void* password, bool promptUser,
                             const void* initialAccess, sec::SecKeychainRef* keychain);
OSStatus BXSecKeychainOpen(std::string_view path, sec::SecKeychainRef* keychain);
OSStatus BXSecKeychainGetStatus(const sec::SecKeychainRef& keychain, sec::SecKeychainStatus* status);
OSStatus BXSecKeychainUnlock(const sec::SecKeychainRef& keychain, uint32_t passwordLength, const void* password,
                             bool usePassword);
OSStatus BXSecKeychainLock(const sec::SecKeychainRef& keychain);
OSStatus BXSecKeychainCopyDomainDefault(sec::SecPreferencesDomain domain, sec::SecKeychainRef* keychain);
OSStatus BXSecKeychainSetUserInteractionAllowed(bool allowed);
