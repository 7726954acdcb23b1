/*
 * Builds the XPC interface objects for the engine SDK protocols. For each version a proxy class is
 * generated from the method list in the header, and a function passes protocol class, proxy and
 * method table to makeInterface. Versions whose messages carry custom classes register those with
 * the coder first, so that the interface is not handed out before its classes can be decoded.
 */
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"

#include "Mac/Common/EngineSDK/EngineSDKValueClasses.h"
#include "Mac/Common/EngineSDK/ScheduleNextTrigger.h"

namespace {

// The proxies take the same method list as the class and the table, so a method added to the list
// reaches all three. They stay local to this file; callers get them only through the interfaces.
XPC_PROTOCOL_PROXY(EngineSDKProtocolv1_0Proxy, EngineSDKProtocolv1_0, kEngineSDKProtocolv1_0Methods,
                   ENGINESDK_PROTOCOL_V1_0_METHODS);
XPC_PROTOCOL_PROXY(EngineSDKProtocolv1_1Proxy, EngineSDKProtocolv1_1, kEngineSDKProtocolv1_1Methods,
                   ENGINESDK_PROTOCOL_V1_1_METHODS);
XPC_PROTOCOL_PROXY(EngineSDKProtocolv1_3Proxy, EngineSDKProtocolv1_3, kEngineSDKProtocolv1_3Methods,
                   ENGINESDK_PROTOCOL_V1_3_METHODS);
XPC_PROTOCOL_PROXY(EngineSDKProtocolv1_4Proxy, EngineSDKProtocolv1_4, kEngineSDKProtocolv1_4Methods,
                   ENGINESDK_PROTOCOL_V1_4_METHODS);
XPC_PROTOCOL_PROXY(EngineSDKProtocolv1_5Proxy, EngineSDKProtocolv1_5, kEngineSDKProtocolv1_5Methods,
                   ENGINESDK_PROTOCOL_V1_5_METHODS);
XPC_PROTOCOL_PROXY(EngineSDKProtocolv1_6Proxy, EngineSDKProtocolv1_6, kEngineSDKProtocolv1_6Methods,
                   ENGINESDK_PROTOCOL_V1_6_METHODS);
XPC_PROTOCOL_PROXY(EngineSDKProtocolv1_7Proxy, EngineSDKProtocolv1_7, kEngineSDKProtocolv1_7Methods,
                   ENGINESDK_PROTOCOL_V1_7_METHODS);

}  // namespace

// The name, class, proxy and table must all be of one version; the name is plain text that the
// compiler cannot check against the rest.
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_0Interface() {
    return xpcprotocol::makeInterface<EngineSDKProtocolv1_0, EngineSDKProtocolv1_0Proxy, kEngineSDKProtocolv1_0Methods>(
        "EngineSDKProtocolv1_0");
}
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_1Interface() {
    return xpcprotocol::makeInterface<EngineSDKProtocolv1_1, EngineSDKProtocolv1_1Proxy, kEngineSDKProtocolv1_1Methods>(
        "EngineSDKProtocolv1_1");
}
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_3Interface() {
    return xpcprotocol::makeInterface<EngineSDKProtocolv1_3, EngineSDKProtocolv1_3Proxy, kEngineSDKProtocolv1_3Methods>(
        "EngineSDKProtocolv1_3");
}
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_4Interface() {
    // getScheduleNextTrigger replies with a ScheduleNextTrigger, so the class is registered before
    // the interface exists.
    ScheduleNextTrigger::registerForXPC();
    return xpcprotocol::makeInterface<EngineSDKProtocolv1_4, EngineSDKProtocolv1_4Proxy, kEngineSDKProtocolv1_4Methods>(
        "EngineSDKProtocolv1_4");
}
// Nothing to register: the object replies of this version are limited to NSDate.
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_5Interface() {
    return xpcprotocol::makeInterface<EngineSDKProtocolv1_5, EngineSDKProtocolv1_5Proxy, kEngineSDKProtocolv1_5Methods>(
        "EngineSDKProtocolv1_5");
}
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_6Interface() {
    // Needed for the OCManagedContentResultInternal in the reply of getManagedContent.
    enginesdk::registerValueClasses();
    return xpcprotocol::makeInterface<EngineSDKProtocolv1_6, EngineSDKProtocolv1_6Proxy, kEngineSDKProtocolv1_6Methods>(
        "EngineSDKProtocolv1_6");
}
std::shared_ptr<ns::NSXPCInterface> EngineSDKProtocolv1_7Interface() {
    // Needed for the OCDigest argument and the OCDownloadResult replies. If the 1.6 interface was
    // made earlier, this call does nothing.
    enginesdk::registerValueClasses();
    return xpcprotocol::makeInterface<EngineSDKProtocolv1_7, EngineSDKProtocolv1_7Proxy, kEngineSDKProtocolv1_7Methods>(
        "EngineSDKProtocolv1_7");
}
