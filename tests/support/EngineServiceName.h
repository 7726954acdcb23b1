#pragma once
// The name the engine SDK framework of this process looks a version's service up by: the test programs and
// their children lie outside the agent's folders, so it is the mock manufacturer's.

#include <string>
#include <string_view>

#include "Mac/Common/EngineSDK/EngineSDKProtocols.h"
#include "bxEngineSDK/IPCService.h"
#include "bxEngineSDK/ServiceDescriptions.h"

namespace bxtest {

// `protocol`: "EngineSDKProtocolv1_0" ... "EngineSDKProtocolv1_7", "EventNotificationProtocol".
inline std::string engineServiceName(std::string_view protocol) {
    return bxEngineSDK::IPCService::formServiceName(
        bxEngineSDK::descriptionText(bxEngineSDK::serviceDescription(protocol), enginesdk::kServiceNameSuffixKey));
}

}  // namespace bxtest
