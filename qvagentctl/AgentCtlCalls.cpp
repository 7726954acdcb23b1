// The connection and reply handling shared by every command.
#include <ostream>

#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "qvagentctl/AgentCtlCall.h"

// The interface description is built on the first call and shared by later ones, whereas each call
// makes a new connection.
std::shared_ptr<AgentXPCConnection> AgentCtl::newConnection() const {
    static const std::shared_ptr<ns::NSXPCInterface> interface = AgentCtlProtocolInterface();
    return AgentXPCConnection::initWithMachServiceName<AgentCtlProtocol>(
        connections_, AgentXPCConnection::machName(".qvagentd") + std::string(kAgentCtlServiceNameSuffix), interface);
}

// Without a proxy, the captured value keeps what the caller passed in, and the connection still
// forms the reply from it. The connection is closed before that reply is formed.
ns::Dictionary AgentCtl::callDaemon(const std::function<void(AgentCtlProtocol&, ns::Value& captured)>& send,
                                    ns::Value captured) {
    auto connection = newConnection();
    if (auto proxy = connection->vendedService<AgentCtlProtocol>()) send(*proxy, captured);
    connection->closeConnection();
    return connection->checkErrorAndFormReply(captured);
}

int AgentCtl::callAndReport(const std::function<void(AgentCtlProtocol&, ns::Value& captured)>& send) {
    return helperOptionalDisplayResultAndReport(callDaemon(send), true, true);
}

void AgentCtl::helperWriteTelemetry() {
    // Only the command word is sent, never the options behind it, which may hold secrets. A run
    // without a command sends an empty text.
    const std::string command = arguments_.size() > 1 ? arguments_[1] : std::string();
    const ns::Value event(ns::Dictionary{{"name", ns::Value("qvagentctl Process Start")},
                                         {"properties", ns::Value(ns::Dictionary{{"Command", ns::Value(command)}})}});
    // The outcome is the connection's to log; it changes nothing here.
    (void)callDaemon(
        [&](AgentCtlProtocol& proxy, ns::Value& captured) { proxy.writeTelemetry(event, keepReply(captured)); });
}
