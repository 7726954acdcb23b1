#pragma once
// pk::CConfigurationStore: the portable face of the two named-value stores that the secure store service
// keeps: the low-integrity (common) store, number 0, and the high-integrity (secure) store, number 1.
// Every call is one synchronous request through the store's backend; keys and values are UTF-8.
// The two static stores are the platform's (its key-value client, bound at link time); a test makes its
// own over an in-memory backend and hands them to what reads them.

#include <cstdint>
#include <memory>
#include <string>

namespace pk {

class IConfigurationBackend;

class CConfigurationStore {
public:
    static constexpr int32_t kLowIntegrity = 0;
    static constexpr int32_t kHighIntegrity = 1;

    static CConfigurationStore& GetLowIntegrityStore();
    static CConfigurationStore& GetHighIntegrityStore();

    // The backend is not owned and outlives the store.
    CConfigurationStore(IConfigurationBackend& backend, int32_t store);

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
    IConfigurationBackend* m_backend;
    std::unique_ptr<int32_t> m_store;
};

// The two stores a part reads and writes, the platform's unless given; neither is owned.
class CConfigurationStores {
public:
    CConfigurationStores()
        : CConfigurationStores(CConfigurationStore::GetLowIntegrityStore(),
                               CConfigurationStore::GetHighIntegrityStore()) {}
    CConfigurationStores(CConfigurationStore& low, CConfigurationStore& high) : m_low(&low), m_high(&high) {}

    CConfigurationStore& Low() const { return *m_low; }
    CConfigurationStore& High() const { return *m_high; }

private:
    CConfigurationStore* m_low;
    CConfigurationStore* m_high;
};

}  // namespace pk
