#include "Common/PlatformKit/config/ConfigurationStore.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Mac/Common/Bridge/Conversions.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/Logging/BXLog.h"

namespace pk {

namespace {

// A key or value that is not valid UTF-8 has no platform string: the client then sees nil.
std::optional<std::string> toPlatform(const std::string& text) {
    ns::Value value = convertXToNative(text);
    if (const std::string* s = value.string()) return *s;
    return std::nullopt;
}

}  // namespace

CConfigurationStore::CConfigurationStore(int32_t store) : m_store(std::make_unique<int32_t>(store)) {}

CConfigurationStore::~CConfigurationStore() = default;

CConfigurationStore& CConfigurationStore::GetLowIntegrityStore() {
    static CConfigurationStore store(0);
    return store;
}

CConfigurationStore& CConfigurationStore::GetHighIntegrityStore() {
    static CConfigurationStore store(1);
    return store;
}

bool CConfigurationStore::ValueExists(const std::string& key) const {
    auto platformKey = toPlatform(key);
    return platformKey && KeyValueIPCManager::valueForKeyExists(*platformKey, *m_store);
}

void CConfigurationStore::SetValue(const std::string& key, const std::string& value) {
    auto platformKey = toPlatform(key);
    if (!platformKey) return;
    KeyValueIPCManager::setValue(toPlatform(value), *platformKey, *m_store);
}

std::string CConfigurationStore::GetValue(const std::string& key, const std::string& defaultValue) const {
    auto platformKey = toPlatform(key);
    if (!platformKey) return defaultValue;
    return KeyValueIPCManager::valueForKey(*platformKey, *m_store, defaultValue);
}

std::string CConfigurationStore::GetValue(const std::string& key) const {
    auto platformKey = toPlatform(key);
    std::optional<std::string> value;
    if (platformKey) value = KeyValueIPCManager::valueForKey(*platformKey, *m_store);
    if (!value) {
        writeToLog(BXLogCategoryKeychain, BXLogLevelDebug, __FILE__, __LINE__, __func__,
                   "CConfigurationStore::GetValue is about to throw - key: %s", key.c_str());
        throw CInvalidOperationException(CString::Format("Key: '%s' no longer exists", key.c_str()), "GetValue",
                                         __FILE__, __LINE__);
    }
    return *value;
}

void CConfigurationStore::DeleteValue(const std::string& key) {
    auto platformKey = toPlatform(key);
    if (!platformKey) return;
    KeyValueIPCManager::remove(*platformKey, *m_store);
}

}  // namespace pk
