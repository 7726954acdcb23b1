#include "Common/PlatformKit/config/ConfigurationStore.h"

#include <atomic>

#include "Common/PlatformKit/config/ConfigurationBackend.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

namespace {

std::atomic<IConfigurationBackend*> g_testBackend{nullptr};

}  // namespace

IConfigurationBackend* SetConfigurationBackendForTesting(IConfigurationBackend* backend) {
    return g_testBackend.exchange(backend);
}

CConfigurationStore::CConfigurationStore(int32_t store) : m_store(std::make_unique<int32_t>(store)) {}

CConfigurationStore::CConfigurationStore(IConfigurationBackend& backend, int32_t store)
    : m_backend(&backend), m_store(std::make_unique<int32_t>(store)) {}

IConfigurationBackend& CConfigurationStore::Backend() const {
    if (m_backend) return *m_backend;
    IConfigurationBackend* backend = g_testBackend.load();
    return backend ? *backend : PlatformConfigurationBackend();
}

CConfigurationStore::~CConfigurationStore() = default;

CConfigurationStore& CConfigurationStore::GetLowIntegrityStore() {
    static CConfigurationStore store(kLowIntegrity);
    return store;
}

CConfigurationStore& CConfigurationStore::GetHighIntegrityStore() {
    static CConfigurationStore store(kHighIntegrity);
    return store;
}

bool CConfigurationStore::ValueExists(const std::string& key) const { return Backend().ValueExists(key, *m_store); }

void CConfigurationStore::SetValue(const std::string& key, const std::string& value) {
    Backend().SetValue(key, value, *m_store);
}

std::string CConfigurationStore::GetValue(const std::string& key, const std::string& defaultValue) const {
    return Backend().GetValue(key, *m_store, defaultValue);
}

std::string CConfigurationStore::GetValue(const std::string& key) const {
    std::optional<std::string> value = Backend().GetValue(key, *m_store);
    if (!value) {
        writeToLog(BXLogCategoryKeychain, BXLogLevelDebug, __FILE__, __LINE__, __func__,
                   "CConfigurationStore::GetValue is about to throw - key: %s", key.c_str());
        throw CInvalidOperationException(CString::Format("Key: '%s' no longer exists", key.c_str()), "GetValue",
                                         __FILE__, __LINE__);
    }
    return *value;
}

void CConfigurationStore::DeleteValue(const std::string& key) { Backend().DeleteValue(key, *m_store); }

}  // namespace pk
