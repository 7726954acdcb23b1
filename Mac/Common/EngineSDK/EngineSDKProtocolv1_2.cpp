/*
 * Derives the version 1.2 names and service description from the version table, and builds the XPC
 * interface for that protocol.
 */
#include "Mac/Common/EngineSDK/EngineSDKProtocolv1_2.h"

#include <stdexcept>

namespace enginesdk {

std::string defaultKeyMarker() { return std::string(kUseDefaultKeyPrefix) + kDefaultInstrumentationKey; }

const ProtocolVersion& protocolVersion1_2() {
    // Matching by name instead of index keeps this right when rows are added or moved.
    for (const ProtocolVersion& version : protocolVersions())
        if (version.protocolName == "EngineSDKProtocolv1_2") return version;
    throw std::logic_error("the version table lacks EngineSDKProtocolv1_2");
}

ns::Dictionary EngineSDKProtocolv1_2Description() { return protocolDescription(protocolVersion1_2()); }

// The suffix already starts with a dot, so id "acme" with version 1.2 gives
// "acme.qvagentd.36064000-0339-489C-B712-648DCB261516".
std::string machServiceName(const ProtocolVersion& version, const std::string& manufacturerID) {
    return manufacturerID + ".qvagentd" + std::string(version.serviceNameSuffix);
}

}  // namespace enginesdk

namespace {

XPC_PROTOCOL_PROXY(EngineSDKProtocolv1_2Proxy, EngineSDKProtocolv1_2, kEngineSDKProtocolv1_2Methods,
                   ENGINESDK_PROTOCOL_V1_2_METHODS);

}  // namespace

std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_2Interface() {
    return xpcprotocol::makeInterface<EngineSDKProtocolv1_2, EngineSDKProtocolv1_2Proxy, kEngineSDKProtocolv1_2Methods>(
        "EngineSDKProtocolv1_2");
}
