// The control protocol's handlers for status and agent state.
#include "qvagentd/XPCListeners/XPCAgentCtl.h"

void XPCAgentCtl::getStatus(DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

// The topics value may be of any kind, as it is not inspected; the data part of the reply stays
// empty.
void XPCAgentCtl::getAgentState(const ns::Value& /*topics*/, DataReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(std::nullopt, notAvailableError());
}

void XPCAgentCtl::getAgentStateTopics(NamesReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    // The names come as an ns::Value, so a default-constructed one stands in where the other
    // replies pass an empty optional.
    reply(ns::Value(), notAvailableError());
}
