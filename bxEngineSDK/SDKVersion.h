// The framework's version and the daemon's.
#pragma once

#include <optional>
#include <string>

namespace bxEngineSDK {

// The "Version" of the newest protocol's description ("v1.7.0"); asks nobody.
std::string getSDKVersion();
// The version the daemon answers over version 1.0; nullopt when no answer came.
std::optional<std::string> getSupportedSDK();

}  // namespace bxEngineSDK
