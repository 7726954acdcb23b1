// The control protocol's handlers for downloads, manifest keys and configuration.
#include "qvagentd/XPCListeners/XPCAgentCtl.h"

// Traces the exit before replying, then sends the fixed dictionary reply without reading any
// state.
void XPCAgentCtl::configuration(DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::getManifestKeys(DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::downloadByManifestKey(const std::string& /*manifestKey*/, const ns::Value& /*destination*/,
                                        DictionaryReply reply) {
    traceEntry();
    // The check is given the reply, and on refusal the method returns without calling it again or
    // tracing an exit.
    if (!allowAdministrator(AdminOnly::Download, reply)) return;
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

void XPCAgentCtl::getPeerDownloadServiceSettings(PeerSettingsReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    // This reply type has no dictionary, so it gets an empty optional, false and a null pointer.
    reply(std::nullopt, false, nullptr);
}
