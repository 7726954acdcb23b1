/*
 * Builds the XPC interface object for each of four callback protocols. A macro expands a
 * protocol's method list into a proxy class, and an interface function then hands protocol, proxy
 * and method table to one common template.
 */
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"

namespace {

// Class, table and method list must all belong to the same protocol in each of these lines. The
// proxies can stay file-local because only the interface functions below name them.
XPC_PROTOCOL_PROXY(OCAgentToEngineProtocolProxy, OCAgentToEngineProtocol, kOCAgentToEngineProtocolMethods,
                   OC_AGENT_TO_ENGINE_PROTOCOL_METHODS);
XPC_PROTOCOL_PROXY(NotificationProtocolProxy, NotificationProtocol, kNotificationProtocolMethods,
                   NOTIFICATION_PROTOCOL_METHODS);
XPC_PROTOCOL_PROXY(EngineUpdateProtocolProxy, EngineUpdateProtocol, kEngineUpdateProtocolMethods,
                   ENGINE_UPDATE_PROTOCOL_METHODS);
XPC_PROTOCOL_PROXY(RebootLockRequestProtocolProxy, RebootLockRequestProtocol, kRebootLockRequestProtocolMethods,
                   REBOOT_LOCK_REQUEST_PROTOCOL_METHODS);

}  // namespace

// The quoted name is a separate literal, not derived from the type, so renaming the class does not
// change it.
std::shared_ptr<ns::NSXPCInterface> OCAgentToEngineProtocolInterface() {
    return xpcprotocol::makeInterface<OCAgentToEngineProtocol, OCAgentToEngineProtocolProxy,
                                      kOCAgentToEngineProtocolMethods>("OCAgentToEngineProtocol");
}

std::shared_ptr<ns::NSXPCInterface> NotificationProtocolInterface() {
    return xpcprotocol::makeInterface<NotificationProtocol, NotificationProtocolProxy, kNotificationProtocolMethods>(
        "NotificationProtocol");
}

std::shared_ptr<ns::NSXPCInterface> EngineUpdateProtocolInterface() {
    return xpcprotocol::makeInterface<EngineUpdateProtocol, EngineUpdateProtocolProxy, kEngineUpdateProtocolMethods>(
        "EngineUpdateProtocol");
}

std::shared_ptr<ns::NSXPCInterface> RebootLockRequestProtocolInterface() {
    return xpcprotocol::makeInterface<RebootLockRequestProtocol, RebootLockRequestProtocolProxy,
                                      kRebootLockRequestProtocolMethods>("RebootLockRequestProtocol");
}
