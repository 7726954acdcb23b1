#pragma once
// pk::CConfigurationStore: the portable face of the two named-value stores that the secure store service
// keeps: the low-integrity (common) store, number 0, and the high-integrity (secure) store, number 1.
// Every call is one synchronous request through the key-value client; keys and values are UTF-8.

#include <cstdint>
#include <memory>
#include <string>

namespace pk {

class CConfigurationStore {
public:
    static CConfigurationStore& GetLowIntegrityStore();
    static CConfigurationStore& GetHighIntegrityStore();

    CConfigurationStore(const CConfigurationStore&) = delete;
    CConfigurationStore& operator=(const CConfigurationStore&) = delete;
    ~CConfigurationStore();

    bool ValueExists(const std::string& key) const;
    void SetValue(const std::string& key, const std::string& value);
    // The stored value, or the default when the key has none (or the service cannot be reached).
    std::string GetValue(const std::string& key, const std::string& defaultValue) const;
    // The stored value; throws CInvalidOperationException "Key: '<key>' no longer exists" when there is none.
    std::string GetValue(const std::string& key) const;
    void DeleteValue(const std::string& key);

    int32_t GetStoreNumber() const { return *m_store; }

private:
    explicit CConfigurationStore(int32_t store);
    std::unique_ptr<int32_t> m_store;
};

}  // namespace pk
