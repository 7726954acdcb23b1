/*
 * Forwards named-value calls to a backend, adding the store number this object was built with.
 * Nothing is cached here, so each read asks the backend again. The two shared stores use the same
 * platform backend and differ only in their number, which is what keeps equal keys apart.
 */
#include "Common/PlatformKit/config/ConfigurationStore.h"

#include "Common/PlatformKit/config/ConfigurationBackend.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"

namespace pk {

CConfigurationStore::CConfigurationStore(IConfigurationBackend& backend, int32_t store)
    : m_backend(&backend), m_store(std::make_unique<int32_t>(store)) {}

CConfigurationStore::~CConfigurationStore() = default;

// The static local is built once, on the first call, even when several threads make that call
// together.
CConfigurationStore& CConfigurationStore::GetLowIntegrityStore() {
    static CConfigurationStore store(PlatformConfigurationBackend(), kLowIntegrity);
    return store;
}

CConfigurationStore& CConfigurationStore::GetHighIntegrityStore() {
    static CConfigurationStore store(PlatformConfigurationBackend(), kHighIntegrity);
    return store;
}

bool CConfigurationStore::ValueExists(const std::string& key) const { return m_backend->ValueExists(key, *m_store); }

void CConfigurationStore::SetValue(const std::string& key, const std::string& value) {
    m_backend->SetValue(key, value, *m_store);
}

// A result equal to the default does not tell whether the key exists; use ValueExists or the
// throwing overload for that.
std::string CConfigurationStore::GetValue(const std::string& key, const std::string& defaultValue) const {
    return m_backend->GetValue(key, *m_store, defaultValue);
}

std::string CConfigurationStore::GetValue(const std::string& key) const {
    // A single request both tests and reads, so the value cannot vanish between a check and the
    // read. An empty stored string is still a value and is returned; only an absent one throws.
    std::optional<std::string> value = m_backend->GetValue(key, *m_store);
    if (!value) {
        writeToLog(BXLogCategoryKeychain, BXLogLevelDebug, __FILE__, __LINE__, __func__,
                   "CConfigurationStore::GetValue is about to throw - key: %s", key.c_str());
        throw CInvalidOperationException(CString::Format("Key: '%s' no longer exists", key.c_str()), "GetValue",
                                         __FILE__, __LINE__);
    }
    return *value;
}

void CConfigurationStore::DeleteValue(const std::string& key) { m_backend->DeleteValue(key, *m_store); }

}  // namespace pk
