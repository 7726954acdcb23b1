// The control tool: its command table, the handlers of its commands and the way each reaches the daemon's
// control service and prints the answer. One AgentCtl serves one invocation.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/IPC/AgentXPCConnection.h"
#include "Mac/Common/ParseCommandLine/CommandLineParse.h"

class AgentConfiguration;
class AgentCtlProtocol;

// Where a run writes and reads: the process's streams in the program, strings in tests.
struct AgentCtlStreams {
    std::ostream& out;
    std::ostream& err;
    std::istream& in;
    // The descriptor behind `in` when it is a terminal whose echo is turned off for secrets; else -1.
    int terminalInput = -1;
    // Whether standard output is a terminal, a person reading: only then do answers given before their
    // outcome add where it will show (a script reads the answer itself).
    bool terminalOutput = false;
};

// What the tool takes from the installation's configuration.
struct AgentCtlInstallation {
    std::optional<std::string> defaultCloudURI;
    std::string manufacturerID;
    // The tool's own log subsystem.
    std::string subsystem;
    std::string logsFolder;
    std::string enginesFolder;

    static AgentCtlInstallation from(const AgentConfiguration& configuration);
};

class AgentCtl {
public:
    // `connections` reaches the daemon's control service: AgentXPCConnection::privilegedConnection in the
    // program, a test's double in tests.
    AgentCtl(std::vector<std::string> arguments, AgentCtlStreams streams, AgentCtlInstallation installation,
             AgentXPCConnection::ConnectionFactory connections);

    // Registers the command lines with `parser`, parses the arguments and runs the chosen handler; its
    // status, or 1 after printing the parse failure.
    int macParse(CommandLineParse& parser);

    // The control connection (one call, or a registration's attempts).
    std::shared_ptr<AgentXPCConnection> newConnection() const;

    // Prints a control reply's description and sends the start telemetry event when asked; the status.
    int helperOptionalDisplayResultAndReport(const ns::Dictionary& reply, bool report, bool display);
    // Prints a (text, error) answer: errors on standard error, the text on standard output; the agent
    // error's code, else the connection error's, else 0.
    int helperDisplayResultV2(const std::optional<std::string>& text, const ns::ErrorPtr& agentError,
                              const ns::ErrorPtr& connectionError);
    void helperWriteTelemetry();

    // ---- handlers: tag values by tag name → exit status ----
    int showHelp(const ExtractedTags& tags);
    // Registration, the policies a console offers, and the console certificates.
    int registerByURLUsingCookie(const ExtractedTags& tags);
    int registerByHostUsingCookie(const ExtractedTags& tags);
    int registerByURLUsingPassphrase(const ExtractedTags& tags);
    int registerByHostUsingPassphrase(const ExtractedTags& tags);
    int registerByURLUsingActivationKey(const ExtractedTags& tags);
    int registerByHostUsingActivationKey(const ExtractedTags& tags);
    int registerByURLUsingEnrollmentKey(const ExtractedTags& tags);
    int listPoliciesByURL(const ExtractedTags& tags);
    int listPoliciesByHost(const ExtractedTags& tags);
    int addCertificateFile(const ExtractedTags& tags);
    int removeCertificate(const ExtractedTags& tags);
    // Check-in and updates, packages, status and configuration, tasks, jobs and history, the agent state.
    int checkin(const ExtractedTags& tags);
    int checkinAndUpdateAll(const ExtractedTags& tags);
    int updateBinaries(const ExtractedTags& tags);
    int updateDataForPackage(const ExtractedTags& tags);
    int listPackages(const ExtractedTags& tags);
    int getStatus(const ExtractedTags& tags);
    int configurationCommand(const ExtractedTags& tags);
    int installationHistoryByResultType(const ExtractedTags& tags);
    int availableTasks(const ExtractedTags& tags);
    int dispatchTaskByIndex(const ExtractedTags& tags);
    int dispatchTaskByEngineOperation(const ExtractedTags& tags);
    int jobStatus(const ExtractedTags& tags);
    int downloadByManifestKey(const ExtractedTags& tags);
    int taskHistory(const ExtractedTags& tags);
    int showAgentState(const ExtractedTags& tags);
    int showAgentStateTopics(const ExtractedTags& tags);
    int cancelTaskByIdCommand(const ExtractedTags& tags);
    int updateResetFailed(const ExtractedTags& tags);
    // Telemetry, agent settings, logs, engines, the Keyhold password and uninstalling.
    int reportTelemetry(const ExtractedTags& tags);
    int showTelemetry(const ExtractedTags& tags);
    int setAgentSettings(const ExtractedTags& tags);
    int showAgentSettings(const ExtractedTags& tags);
    int generateLog(const ExtractedTags& tags);
    int serviceEngineLoad(const ExtractedTags& tags);
    int serviceEngineUnload(const ExtractedTags& tags);
    int resetKeyholdPassword(const ExtractedTags& tags);
    int uninstall(const ExtractedTags& tags);

    // The reply for `help --logging [--engine <name>]`.
    ns::Dictionary loggingHelpReply(const std::optional<std::string>& engine) const;

private:
    void registerCommandLines(CommandLineParse& parser);
    std::string programFileName() const;

    // One control call on its own connection: `send` calls the proxy (skipped when there is none) and
    // stores the reply into the captured value; the formed reply.
    ns::Dictionary callDaemon(const std::function<void(AgentCtlProtocol&, ns::Value& captured)>& send,
                              ns::Value captured = {});
    // The plain pattern: one call, printed with the start telemetry event; the status.
    int callAndReport(const std::function<void(AgentCtlProtocol&, ns::Value& captured)>& send);

    // A secret tag whose value is "-" is read as one line of standard input (no echo on a terminal);
    // false after printing why it could not be read.
    bool resolveSecrets(ExtractedTags& tags);
    std::optional<std::string> readSecretLine(const std::string& tagName);

    ns::Dictionary addCertificate(const ns::Data& bytes);
    void helperAddCertificate(const ExtractedTags& tags);
    int registerWithRetries(const ExtractedTags& tags,
                            const std::function<void(AgentCtlProtocol&, ns::Value& captured)>& send);
    int reportRegistrationFailureAndSleep(int attempts, int maximum, unsigned seconds);
    ns::Dictionary getTaskStatus(const std::string& jobId);
    // The --local-only reading; a value that is not plainly yes or no is told on standard error.
    bool localOnlyValue(const ExtractedTags& tags);
    // A dispatch call printed as the plain pattern, then (to a person) where the dispatched job's end will show.
    int dispatchAndReport(const std::function<void(AgentCtlProtocol&, ns::Value& captured)>& send);
    void serviceEngineOutcomeHint();
    // The error message rule of the agent-state commands; exit status 1.
    int agentStateFailure(const ns::ErrorPtr& agentError, const ns::ErrorPtr& connectionError);
    int writeAgentStateFile(const std::string& path, const ns::Data& bytes);
    static void defaultOpenFile(const std::string& path);

    std::vector<std::string> arguments_;
    AgentCtlStreams io_;
    CommandLineParse* parser_ = nullptr;
    AgentCtlInstallation installation_;
    AgentXPCConnection::ConnectionFactory connections_;

public:
    // Seams of the tests: the pause between registration attempts and the runner of the `open` tool.
    std::function<void(unsigned seconds)> sleepFor;
    std::function<void(const std::string& path)> openFile;
};

// The reading of a text as a boolean: true when, after blanks and a sign, it starts with Y, y, T, t or 1-9.
bool agentCtlBoolValue(const std::string& text);
// Whether a boolean text says yes or no plainly: yes, no, true, false, y, n, t, f in any case, or a whole
// number, with blanks around.
bool agentCtlPlainBool(const std::string& text);
// One line of a stream without its line feed (and a final CR); none when it is empty or longer than 64 KiB.
std::optional<std::string> readAgentCtlSecretLine(std::istream& in);
// The built-in logging help with its placeholders.
const std::string& agentLoggingHelpText();
// Replaces the four placeholders of a logging help text.
std::string replaceLoggingHelpPlaceholders(std::string text, const AgentCtlInstallation& installation);
