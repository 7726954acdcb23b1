// The control protocol's handlers for settings, logs, password reset and test hooks.
#include "qvagentd/XPCListeners/XPCAgentCtl.h"

void XPCAgentCtl::resetKeyholdPassword(DictionaryReply reply) {
    traceEntry();
    // The password reset has its own AdminOnly value. On refusal neither the exit trace nor the
    // reply below is reached.
    if (!allowAdministrator(AdminOnly::PasswordReset, reply)) return;
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

// The persistence level is optional, so a caller may leave it out; neither level is read, and no
// logging setting changes here.
void XPCAgentCtl::setLogLevel(const std::string& /*logLevel*/, const std::optional<std::string>& /*persistenceLevel*/,
                              DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

// Takes no administrator check, so a peer of another user gets the fixed reply too, with status 1
// and the kNotAvailable text, which the settings test relies on.
void XPCAgentCtl::getLogLevel(DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

// Nine text filters arrive as separate arguments. None is parsed or checked, so malformed times or
// levels produce no error of their own.
void XPCAgentCtl::logShow(const std::string& /*logFile*/, const std::string& /*process*/,
                          const std::string& /*category*/, const std::string& /*logLast*/,
                          const std::string& /*logStart*/, const std::string& /*logEnd*/,
                          const std::string& /*logLevel*/, const std::string& /*outputStyle*/,
                          const std::string& /*componentFilter*/, DictionaryReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(notAvailableReply());
}

// Uses the text reply: an empty optional for the text, and the failure in the error argument.
void XPCAgentCtl::UpdateResetFailed(const std::string& /*manifestKey*/, TextReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(std::nullopt, notAvailableError());
}

void XPCAgentCtl::testTool(const ns::Value& /*request*/, TextReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(std::nullopt, notAvailableError());
}

// Neither the JSON nor the certificate is parsed, so the reply does not depend on their content.
void XPCAgentCtl::injectQAOverride(const std::string& /*overrideJSON*/, const std::string& /*certificate*/,
                                   TextReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(std::nullopt, notAvailableError());
}

void XPCAgentCtl::removeQAOverride(TextReply reply) {
    traceEntry();
    traceExitLine(kNotAvailable);
    reply(std::nullopt, notAvailableError());
}
