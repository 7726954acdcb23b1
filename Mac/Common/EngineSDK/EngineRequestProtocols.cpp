/*
 * Turns the event subscription and operation request protocols into XPC interface objects, each
 * from a macro-made proxy and the method table in the header.
 */
#include "Mac/Common/EngineSDK/EngineRequestProtocols.h"

namespace {

XPC_PROTOCOL_PROXY(EventNotificationProtocolProxy, EventNotificationProtocol, kEventNotificationProtocolMethods,
                   EVENT_NOTIFICATION_PROTOCOL_METHODS);
XPC_PROTOCOL_PROXY(OperationRequestProtocolProxy, OperationRequestProtocol, kOperationRequestProtocolMethods,
                   OPERATION_REQUEST_PROTOCOL_METHODS);

}  // namespace

// This literal is separate from kEventNotificationProtocolName in the header, so the two texts
// have to be changed together.
std::shared_ptr<ns::NSXPCInterface> EventNotificationProtocolInterface() {
    return xpcprotocol::makeInterface<EventNotificationProtocol, EventNotificationProtocolProxy,
                                      kEventNotificationProtocolMethods>("EventNotificationProtocol");
}

std::shared_ptr<ns::NSXPCInterface> OperationRequestProtocolInterface() {
    return xpcprotocol::makeInterface<OperationRequestProtocol, OperationRequestProtocolProxy,
                                      kOperationRequestProtocolMethods>("OperationRequestProtocol");
}
