// KeychainManager: the private keychain for one request. Making one registers it and unlocks the keychain
// (creating it on first use); dropping it locks the keychain and clears the registration.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Frameworks/Security/SecKey.h"
#include "Keyhold/Service/KeychainManagerCore.h"

class KeychainManager {
public:
    explicit KeychainManager(KeychainManagerCore::Environment environment);
    ~KeychainManager();
    KeychainManager(const KeychainManager&) = delete;
    KeychainManager& operator=(const KeychainManager&) = delete;

    // The unlocked private keychain, or null when it would not open.
    const sec::SecKeychainRef& keychainRef() const { return keychainRef_; }
    bool checkAndReportError(OSStatus status, const std::string& function) {
        return core_.checkAndReportError(status, function);
    }
    bool checkAndReportError(OSStatus status, const std::string& function, const ns::Dictionary& additionalDetails) {
        return core_.checkAndReportError(status, function, additionalDetails);
    }
    ns::Dictionary replyResults() const { return core_.replyResults(); }
    const std::vector<ns::ErrorPtr>& underlyingErrors() const { return core_.underlyingErrors(); }
    // The private key of the oldest identity with that label; null when there is none.
    sec::SecKeyRef privateKeyForCertificate(const std::optional<std::string>& label);
    bool resetPassword() { return core_.resetPassword(); }
    bool UNITTEST_IsTesting() const { return core_.UNITTEST_IsTesting(); }
    std::string UNITTEST_FetchPassword() const { return core_.UNITTEST_FetchPassword(); }

    KeychainManagerCore& core() { return core_; }

private:
    KeychainManagerCore core_;
    int64_t instanceId_;
    sec::SecKeychainRef keychainRef_;
};
