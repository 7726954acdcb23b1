// SecureKVStore: the high-integrity key-value store, generic-password items of the private keychain named
// by their account (the key, already lower-cased) and the store's description. Each call opens its own
// keychain manager; the results are {"value": text} for a read and otherwise the manager's error report.
#pragma once

#include <optional>
#include <string>

#include "Frameworks/Foundation/Value.h"
#include "Keyhold/Service/KeychainManagerCore.h"

class SecureKVStore {
public:
    static constexpr std::string_view kDescription = "Brellix Agent Secure Store";

    explicit SecureKVStore(KeychainManagerCore::Environment environment);

    ns::Dictionary setValue(const std::string& value, const std::string& key);
    ns::Dictionary valueForKey(const std::string& key);
    ns::Dictionary remove(const std::string& key);
    ns::Dictionary removeAll();

private:
    KeychainManagerCore::Environment environment_;
};
