// Engines' protected values, their data store and the agent's credentials. The engine holds only
// protected bytes and encryption contexts; the daemon keeps the keys. Store calls go to the process's
// data store id ("Global" until the engine sets one).
#pragma once

#include <optional>
#include <string>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"
#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

inline constexpr const char* kDefaultDataStoreId = "Global";
inline constexpr int64_t kBadParameterCode = 87;
inline constexpr const char* kBadParameterText = "A bad parameter was supplied";

// The id every later store call of the process sends; an empty id leaves it as it is. An engine sets it
// before it starts store calls from several threads.
BXSDK_EXPORT void setDataStoreId(const std::string& storeId);
BXSDK_EXPORT std::string dataStoreId();

BXSDK_EXPORT ns::Dictionary dataStoreDeleteData(const std::string& key);
BXSDK_EXPORT std::optional<OCQVProtectedData> dataStoreGetItem(const std::string& key, ns::ErrorPtr* error = nullptr);
BXSDK_EXPORT ns::Dictionary dataStoreSetItem(const std::string& key, const OCQVProtectedData& item);
BXSDK_EXPORT ns::Dictionary dataStoreGetCredential(const std::string& credentialName);
BXSDK_EXPORT std::optional<OCQVProtectedData> protectData(const ns::Data& plain, ns::ErrorPtr* error = nullptr);
BXSDK_EXPORT std::optional<ns::Data> unprotectData(const OCQVProtectedData& value, ns::ErrorPtr* error = nullptr);

}  // namespace bxEngineSDK
