// The control protocol's handlers for downloads, manifest keys and configuration.
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/CtlHandlers/AgentCtlPackages.h"
#include "qvagentd/qvagentd.h"

// Each handler here builds its whole answer first, records the exit, and only then calls the
// reply, so the trace is closed before the receiver's code runs. The answers come from the
// agentctl functions, fed with the configuration, the committed keys or the download component.
// Only the download by manifest key asks for administrator rights before it does its work.
void XPCAgentCtl::configuration(DictionaryReply reply) {
    traceEntry();
    auto answer = agentctl::configurationReply(parts().context->configuration());
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::getManifestKeys(DictionaryReply reply) {
    traceEntry();
    auto answer = agentctl::manifestKeysReply(agentctl::committedPolicyManifestKeys);
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::downloadByManifestKey(const std::string& manifestKey, const ns::Value& destination,
                                        DictionaryReply reply) {
    traceEntry(manifestKey);
    // Nothing is sent after a false result, so the gate has to use the reply itself when it
    // refuses.
    if (!allowAdministrator(AdminOnly::Download, reply)) return;
    // With no data folder configured, an empty path is passed on and the call is still made.
    auto answer = agentctl::downloadByManifestKeyReply(*parts().agentDownload, manifestKey, destination,
                                                       parts().context->configuration().dataFolder().value_or(""));
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::getPeerDownloadServiceSettings(PeerSettingsReply reply) {
    traceEntry();
    auto answer = agentctl::peerDownloadServiceSettingsReply(*parts().agentDownload);
    traceExitLine();
    // The flag tells apart two answers that both lack settings: found but not convertible gives
    // nil, true and no error, while not found gives nil, false and the error.
    if (answer.settings)
        // Settings whose texts are not UTF-8 have no platform form: present, but nil.
        reply(PeerDownloadServiceSettings::initWithXplatSettings(*answer.settings), true, nullptr);
    else
        reply(std::nullopt, false, answer.error);
}
