// The control protocol's handlers for settings, logs, password reset and test hooks.
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/ControlService/XPCAgentCtl.h"
#include "qvagentd/CtlHandlers/AgentCtlSettings.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/qvagentd.h"

namespace {

// Handlers that change the agent or export its logs first pass a gate, then let an agentctl
// function do the work, and reply once the exit is traced. The gate for administrators has two
// forms because replies come in two shapes: a dictionary with a status, or a text with an error
// beside it. Both forms answer the refused peer themselves, so a false result means the handler
// must return without touching the reply. Setting and reading the log level pass no gate.
constexpr const char* kSecurityErrorDomain = "com.brellix.security";
constexpr int64_t kNotPermittedCode = -34020;
// Root writes the export file and the export holds every log.
constexpr const char* kLogExportRefusal = "Operation not permitted. Log export requires Admin privileges.";
// The override changes the agent's timings and switches.
constexpr const char* kQaOverrideRefusal = "Operation not permitted. QA override requires Admin privileges.";
// A reset makes the next check-in install again what failed.
constexpr const char* kUpdateResetRefusal = "Operation not permitted. Update reset requires Admin privileges.";
constexpr const char* kTestToolRefusal = "Operation not permitted. Test tool requires Admin privileges.";

}  // namespace

// For dictionary replies, where a refusal is status 1 with the refusal as its description. The
// text is used as given, unlike in the maintenance gate, which composes its sentence. An absent
// peer is refused like one without the right.
bool XPCAgentCtl::allowAdministratorOnly(const char* refusal, const DictionaryReply& reply,
                                         std::source_location where) const {
    const auto peer = security();
    if (peer && peer->isAdmin()) return true;
    traceExitLine(refusal, where);
    reply(controlReply(1, ns::Value(refusal)));
    return false;
}

// A text reply has no status field, so the refusal travels as an error in the security domain,
// with no text. A client can thus tell it from a result by the error alone.
bool XPCAgentCtl::allowAdministratorOnly(const char* refusal, const TextReply& reply,
                                         std::source_location where) const {
    const auto peer = security();
    if (peer && peer->isAdmin()) return true;
    traceExitLine(refusal, where);
    reply(std::nullopt, ns::Error::make(kSecurityErrorDomain, kNotPermittedCode, refusal));
    return false;
}

void XPCAgentCtl::resetKeyholdPassword(DictionaryReply reply) {
    traceEntry();
    if (!allowAdministrator(AdminOnly::PasswordReset, reply)) return;
    // The connector is passed as a function and not called here, so whether and when to connect is
    // left to the reply function.
    auto answer = agentctl::resetKeyholdPasswordReply(connectToKeyhold);
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::setLogLevel(const std::string& logLevel, const std::optional<std::string>& persistenceLevel,
                              DictionaryReply reply) {
    traceEntry(logLevel);
    // The persistence level stays optional all the way down, so an absent level remains distinct
    // from an empty one.
    auto answer = agentctl::setLogLevelReply(parts().context->logManager(), logLevel, persistenceLevel);
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::getLogLevel(DictionaryReply reply) {
    traceEntry();
    auto answer = agentctl::getLogLevelReply(parts().context->logManager());
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::logShow(const std::string& logFile, const std::string& process, const std::string& category,
                          const std::string& logLast, const std::string& logStart, const std::string& logEnd,
                          const std::string& logLevel, const std::string& outputStyle,
                          const std::string& componentFilter, DictionaryReply reply) {
    traceEntry();
    if (!allowAdministratorOnly(kLogExportRefusal, reply)) return;
    // Eight of the nine arguments after the manager could be mistaken for their neighbours, as all
    // nine are strings. Their order has to match the declaration, since the compiler cannot catch
    // a swap.
    auto answer = agentctl::logShowReply(parts().context->logManager(), logFile, process, category, logLast, logStart,
                                         logEnd, logLevel, outputStyle, componentFilter);
    traceExitLine();
    reply(std::move(answer));
}

void XPCAgentCtl::UpdateResetFailed(const std::string& manifestKey, TextReply reply) {
    traceEntry(manifestKey);
    if (!allowAdministratorOnly(kUpdateResetRefusal, reply)) return;
    // The gate has passed, so the error sent below is always null; what happened to the manifest
    // key can be learned only from the text.
    auto answer = agentctl::updateResetFailedReply(daemon().installationHistory(), manifestKey);
    traceExitLine();
    reply(std::move(answer), nullptr);
}

void XPCAgentCtl::testTool(const ns::Value& request, TextReply reply) {
    traceEntry();
    if (!allowAdministratorOnly(kTestToolRefusal, reply)) return;
    // Null when the request is not a dictionary. The tool then gets an empty one, so it sees a
    // request without fields and the handler never dereferences null.
    const ns::Dictionary* fields = request.dictionary();
    // The dictionary passed here is a temporary that ends with this statement, so the answer must
    // not refer back into it.
    auto answer = agentctl::testToolReply(daemon().installationHistory(), fields ? *fields : ns::Dictionary{});
    traceExitLine();
    reply(std::move(answer), nullptr);
}

void XPCAgentCtl::injectQAOverride(const std::string& overrideJSON, const std::string& certificate, TextReply reply) {
    traceEntry();
    // Injecting and removing an override share one refusal text, so a change to its wording shows
    // in both.
    if (!allowAdministratorOnly(kQaOverrideRefusal, reply)) return;
    auto answer = agentctl::injectQAOverrideReply(overrideJSON, certificate);
    traceExitLine();
    reply(std::move(answer), nullptr);
}

void XPCAgentCtl::removeQAOverride(TextReply reply) {
    traceEntry();
    if (!allowAdministratorOnly(kQaOverrideRefusal, reply)) return;
    auto answer = agentctl::removeQAOverrideReply();
    traceExitLine();
    reply(std::move(answer), nullptr);
}
