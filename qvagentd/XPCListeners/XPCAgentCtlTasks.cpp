// The control protocol's handlers for available tasks, dispatch and job status.
#include "qvagentd/XPCListeners/XPCAgentCtl.h"

void XPCAgentCtl::availableTasks(bool /*verbose*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::dispatch(const std::string& /*engineId*/, const std::string& /*operationId*/,
                           const std::string& /*taskData*/, bool /*localOnly*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::dispatch(const std::string& /*taskIndex*/, bool /*localOnly*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::getJobStatus(const ns::UUID& /*jobId*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}
