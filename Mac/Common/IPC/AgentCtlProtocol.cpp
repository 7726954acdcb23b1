/*
 * Builds the control interface from the method table in the header, registering the settings class
 * before an interface that can carry it is handed out.
 */
#include "Mac/Common/IPC/AgentCtlProtocol.h"

#include <mutex>
#include <string>

namespace {
XPC_PROTOCOL_PROXY(AgentCtlProtocolProxy, AgentCtlProtocol, kAgentCtlProtocolMethods, AGENTCTL_PROTOCOL_METHODS);
}  // namespace

std::shared_ptr<ns::NSXPCInterface> AgentCtlProtocolInterface() {
    PeerDownloadServiceSettings::registerForXPC();
    return xpcprotocol::makeInterface<AgentCtlProtocol, AgentCtlProtocolProxy, kAgentCtlProtocolMethods>(
        std::string(kAgentCtlProtocolName));
}
