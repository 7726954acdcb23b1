// The control protocol's handlers for telemetry.
#include "qvagentd/XPCListeners/XPCAgentCtl.h"

// The event is not inspected, so its shape cannot make the call fail.
void XPCAgentCtl::writeTelemetry(const ns::Value& /*event*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

// The target bytes are not decoded; the reply is the same for empty data.
void XPCAgentCtl::reportTelemetry(const ns::Data& /*target*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::fetchTelemetry(DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}
