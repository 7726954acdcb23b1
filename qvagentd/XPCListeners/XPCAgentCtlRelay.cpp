// The control protocol's handlers for local web relay.
#include "qvagentd/XPCListeners/XPCAgentCtl.h"

void XPCAgentCtl::listenerRequest(const std::string& /*requestHead*/, const ns::UUID& /*listenerId*/, DataReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(std::nullopt, notAvailableError());
}
