/*
 * Ties the use of the private keychain to an object's lifetime. The constructor registers with the
 * core, has it unlock the keychain and keeps the resulting handle; the destructor has the core
 * lock the keychain and end the registration. Key lookups by certificate label search that one
 * keychain, and their failed calls land in the core's error list.
 */
#include "Keyhold/Service/KeychainManager.h"

#include "Keyhold/Service/KeychainWrappers.h"

KeychainManager::KeychainManager(KeychainManagerCore::Environment environment) : core_(std::move(environment)) {
    instanceId_ = core_.registerInstance();
    // unlock() gives null on failure and construction still completes, so users of the object must
    // check keychainRef().
    core_.setKeychain(core_.unlock());
    keychainRef_ = core_.fetchKeychain();
}

KeychainManager::~KeychainManager() {
    core_.unregisterInstance(instanceId_, [this] {
        // Runs while the registration still stands; after a failed unlock there is no handle to
        // lock.
        if (const auto& keychain = core_.fetchKeychain()) BXSecKeychainLock(keychain);
    });
}

sec::SecKeyRef KeychainManager::privateKeyForCertificate(const std::optional<std::string>& label) {
    if (!label || !keychainRef_) return nullptr;
    // The oldest identity of the label: during a renewal the agent's certificate and the new request's
    // temporary one share it, and the agent's (the older) is the one the console knows.
    const sec::SecDictionary query{{std::string(sec::kSecClass), std::string(sec::kSecClassIdentity)},
                                   {std::string(sec::kSecMatchSearchList), sec::SecArray{keychainRef_}},
                                   {std::string(sec::kSecAttrLabel), *label},
                                   {std::string(sec::kSecMatchLimit), std::string(sec::kSecMatchLimitOne)},
                                   {std::string(sec::kSecReturnRef), true}};
    sec::SecValue result;
    if (!checkAndReportError(sec::SecItemCopyMatching(query, &result), "SecItemCopyMatching:identityForName"))
        return nullptr;
    const sec::SecIdentityRef* identity = result.identity();
    if (!identity || !*identity) return nullptr;
    sec::SecKeyRef key;
    if (!checkAndReportError(sec::SecIdentityCopyPrivateKey(*identity, &key), "SecIdentityCopyPrivateKey"))
        return nullptr;
    return key;
}
