/*
 * Keeps one constant table of engine SDK versions and derives the rest from it: the span of all
 * versions, the newest entry and the dictionary describing a version. The newest is simply the
 * last row, so a new version has to be appended, with the array size raised to match.
 */
#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"

#include <array>
#include <string>

namespace enginesdk {

namespace {

// The suffixes are fixed for good: engines built against an older framework look their service up by them.
constexpr std::array<ProtocolVersion, 8> kVersions{{
    {"EngineSDKProtocolv1_0", "EngineSDKV1_0", "v1.0.0", ".E0955237-0359-41AE-B377-ECC488CD7A0F"},
    {"EngineSDKProtocolv1_1", "EngineSDKV1_1", "v1.1.0", ".01C084B8-5026-4651-80A3-70F1B3C45C45"},
    {"EngineSDKProtocolv1_2", "EngineSDKV1_2", "v1.2.0", ".36064000-0339-489C-B712-648DCB261516"},
    {"EngineSDKProtocolv1_3", "EngineSDKV1_3", "v1.3.0", ".63A33479-0E7E-4E5C-AE28-85D790A3B12C"},
    {"EngineSDKProtocolv1_4", "EngineSDKV1_4", "v1.4.0", ".7FC49F2C-9130-11EB-A8B3-0242AC130003"},
    {"EngineSDKProtocolv1_5", "EngineSDKV1_5", "v1.5.0", ".E6566C94-351B-40C2-BE56-2090D2B153A8"},
    {"EngineSDKProtocolv1_6", "EngineSDKV1_6", "v1.6.0", ".0A7ED796-CA0E-4419-9910-7972E3EFF73C"},
    {"EngineSDKProtocolv1_7", "EngineSDKV1_7", "v1.7.0", ".FF8E0C22-A55A-4CC8-85C6-0BF2D5D7EF81"},
}};

}  // namespace

// The span views static storage, so entries taken from it may be kept by reference.
std::span<const ProtocolVersion> protocolVersions() { return kVersions; }

const ProtocolVersion& newestProtocolVersion() { return kVersions.back(); }

ns::Dictionary protocolDescription(const ProtocolVersion& version) {
    return ns::Dictionary{{kVersionKey, std::string(version.version)},
                          {kProtocolNameKey, std::string(version.protocolName)},
                          {kServiceNameSuffixKey, std::string(version.serviceNameSuffix)},
                          {kIsEngineSDKProtocolKey, true}};
}

// Takes the last row instead of searching for 1.7, so appending a row changes what this returns.
ns::Dictionary EngineSDKProtocolv1_7() { return protocolDescription(newestProtocolVersion()); }

}  // namespace enginesdk
