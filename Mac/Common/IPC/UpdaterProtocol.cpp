/*
 * Builds the updater protocol's XPC interface from its method table, keeping the generated proxy
 * class private to this source file.
 */
#include "Mac/Common/IPC/UpdaterProtocol.h"

namespace {
XPC_PROTOCOL_PROXY(UpdaterProtocolProxy, UpdaterProtocol, kUpdaterProtocolMethods, UPDATER_PROTOCOL_METHODS);
}  // namespace

std::shared_ptr<ns::NSXPCInterface> UpdaterProtocolInterface() {
    return xpcprotocol::makeInterface<UpdaterProtocol, UpdaterProtocolProxy, kUpdaterProtocolMethods>(
        std::string(kUpdaterProtocolName));
}
