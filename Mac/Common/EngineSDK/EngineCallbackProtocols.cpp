#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"

namespace {

XPC_PROTOCOL_PROXY(OCAgentToEngineProtocolProxy, OCAgentToEngineProtocol, kOCAgentToEngineProtocolMethods,
                   OC_AGENT_TO_ENGINE_PROTOCOL_METHODS);
XPC_PROTOCOL_PROXY(NotificationProtocolProxy, NotificationProtocol, kNotificationProtocolMethods,
                   NOTIFICATION_PROTOCOL_METHODS);

}  // namespace

std::shared_ptr<ns::NSXPCInterface> OCAgentToEngineProtocolInterface() {
    return xpcprotocol::makeInterface<OCAgentToEngineProtocol, OCAgentToEngineProtocolProxy,
                                      kOCAgentToEngineProtocolMethods>("OCAgentToEngineProtocol");
}

std::shared_ptr<ns::NSXPCInterface> NotificationProtocolInterface() {
    return xpcprotocol::makeInterface<NotificationProtocol, NotificationProtocolProxy, kNotificationProtocolMethods>(
        "NotificationProtocol");
}
