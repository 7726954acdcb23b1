// The framework's version and the daemon's.
#pragma once

#include <optional>
#include <string>

#include "bxEngineSDK/Export.h"

namespace bxEngineSDK {

// The "Version" of the newest protocol's description ("v1.7.0"); asks nobody.
BXSDK_EXPORT std::string getSDKVersion();
// The version the daemon answers over version 1.0; nullopt when no answer came.
BXSDK_EXPORT std::optional<std::string> getSupportedSDK();

}  // namespace bxEngineSDK
