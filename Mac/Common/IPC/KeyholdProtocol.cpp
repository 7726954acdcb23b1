/*
 * Supplies the client proxy of the secure store service's protocol, builds its interface and opens
 * connections to the service.
 */
#include "Mac/Common/IPC/KeyholdProtocol.h"

#include "Mac/Common/IPC/IPCService.h"
#include "Mac/Common/IPC/TrustSetting.h"

namespace {

XPC_PROTOCOL_PROXY(KeyholdProtocolProxy, KeyholdProtocol, kKeyholdProtocolMethods, KEYHOLD_PROTOCOL_METHODS);

}  // namespace

std::shared_ptr<ns::NSXPCInterface> KeyholdProtocolInterface() {
    // Comes first because the trust methods name this class among the classes allowed in their
    // replies.
    TrustSetting::registerForXPC();
    return xpcprotocol::makeInterface<KeyholdProtocol, KeyholdProtocolProxy, kKeyholdProtocolMethods>(
        "KeyholdProtocol");
}

std::shared_ptr<IPCService> connectToKeyhold() {
    // No client adds classes to it, so one interface serves every connection.
    static const std::shared_ptr<ns::NSXPCInterface> interface = KeyholdProtocolInterface();
    return IPCService::init<KeyholdProtocol>(kKeyholdServiceName, interface);
}
