// The versions of the engine SDK interface the daemon serves, one XPC protocol and service each. The daemon
// publishes them, the engine framework connects to them and the agent reports the newest.
#pragma once

#include <span>
#include <string_view>

#include "Frameworks/Foundation/Value.h"

namespace enginesdk {

// Keys of a protocol description.
inline constexpr const char* kVersionKey = "Version";
inline constexpr const char* kProtocolNameKey = "Protocol Name";
inline constexpr const char* kServiceNameSuffixKey = "Service Name Suffix";
inline constexpr const char* kIsEngineSDKProtocolKey = "IsEngineSDKProtocol";

struct ProtocolVersion {
    std::string_view protocolName;       // EngineSDKProtocolv1_0 ...
    std::string_view className;          // EngineSDKV1_0 ...
    std::string_view version;            // "v1.0.0" ...
    std::string_view serviceNameSuffix;  // appended to "<manufacturer id>.qvagentd"
};

// Oldest first; the last is the newest.
std::span<const ProtocolVersion> protocolVersions();
const ProtocolVersion& newestProtocolVersion();

// The service description the daemon publishes for a version: "Version", "Protocol Name",
// "Service Name Suffix" and "IsEngineSDKProtocol" (true).
ns::Dictionary protocolDescription(const ProtocolVersion& version);
// The description of EngineSDKProtocolv1_7, the newest.
ns::Dictionary EngineSDKProtocolv1_7();

}  // namespace enginesdk
