// The control protocol's handlers for local web relay.
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/WebRelay/WebRelay.h"
#include "qvagentd/qvagentd.h"

// Hands the request head and listener id to the daemon's web relay and returns what it answers,
// always with a null error beside it.
void XPCAgentCtl::listenerRequest(const std::string& requestHead, const ns::UUID& listenerId, DataReply reply) {
    traceEntry(listenerId.UUIDString());
    auto response = daemon().webRelay().listenerRequest(requestHead, listenerId);
    traceExitLine();
    reply(std::move(response), nullptr);
}
