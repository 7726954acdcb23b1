// The service descriptions the framework's calls are made with: "Version", "Protocol Name" (the protocol's
// name, from which the remote interface is made), "Service Name Suffix" and "IsEngineSDKProtocol". Built
// afresh for each call from the version table both sides share.
#pragma once

#include <memory>
#include <string_view>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCInterface.h"

namespace bxEngineSDK {

// The description of an engine SDK protocol ("EngineSDKProtocolv1_0" ... "EngineSDKProtocolv1_7",
// "EventNotificationProtocol"); throws std::logic_error for any other name.
ns::Dictionary serviceDescription(std::string_view protocolName);

// The interface of a description's "Protocol Name"; null for a name the framework does not speak.
std::shared_ptr<ns::NSXPCInterface> interfaceForDescription(const ns::Dictionary& description);

// A text entry of a description; empty when absent.
std::string descriptionText(const ns::Dictionary& description, std::string_view key);

}  // namespace bxEngineSDK
