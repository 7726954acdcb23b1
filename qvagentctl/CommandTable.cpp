// The 47 command lines in the order the parser tries them: the order decides between the lines that share
// a command word.
#include "qvagentctl/AgentCtl.h"

namespace {

// A bare command word. The tag name is the key under which handlers find a tag in ExtractedTags,
// and the second argument is what the user types.
OptionTagPtr word(const std::string& tagName, const std::string& command) {
    return OptionTag::initTag(tagName, command);
}
// An option with a value. Its spellings are alternatives for the same tag, so handlers see one
// name whether the user typed "--passphrase" or "-pp".
OptionTagPtr param(const std::string& tagName, std::vector<std::string> spellings, const std::string& help) {
    return OptionTag::initTag(tagName, std::move(spellings), std::optional<std::string>(help));
}
// An option that is either there or not, which the false argument sets apart from a param.
// Handlers test for its presence, as showHelp does with "LoggingHelp". Without a help text,
// nullopt is passed on.
OptionTagPtr flag(const std::string& tagName, std::vector<std::string> spellings, std::optional<std::string> help) {
    return OptionTag::initTag(tagName, std::move(spellings), false, std::move(help));
}

// Shared by the help of --log-start and --log-end. It ends without a blank, so the sentence added
// for --log-end has to begin with one.
const std::string kDateFormats =
    "The following date/time formats are accepted: 'YYYY-MM-DD', 'YYYY-MM-DD HH:MM:SS', 'YYYY-MM-DD HH:MM:SSZZZZZ'.";

const std::string kPredicateHelp =
    "Provides an advanced search capability which returns events matching the predicate key/value pairs. \n"
    "Use UUID strings for engineID and operationID, e.g., --predicate "
    "'engineID=B443F8A1-8AF5-4F43-8537-467648FECC4C'. \n"
    "Use formatted date strings, yyyy-MM-dd'T'HH:mm:ssZ, yyyy-MM-dd HH:mm:ssZ, or M/dd/yy, h:mm:ss aa, for "
    "startTime and endTime, \n"
    "e.g., -p 'startTime = 2021-09-13 22:28:02Z', -p 'startTime >= 9/14/21, 10:03:49 AM'. \n"
    "Inequality comparators (<,<=,>,>=) may also be used with startTime & endTime.  \n"
    "Multiple conditions may be entered on the same line, separated by ';' \n"
    "Spaces in predicate values must be escaped or the string properly enclosed with quotes.";

}  // namespace

// First makes the tags, then combines them into command lines. Tags are shared pointers in effect:
// one tag object can stand in several lines, as the register word does in seven. Several tags also
// share a name on purpose, so that one handler reads one key whatever the user typed; renaming a
// tag means changing the handlers that look it up. The parser keeps callbacks that point to this
// object, which must therefore outlive their use.
void AgentCtl::registerCommandLines(CommandLineParse& parser) {
    // Command words.
    auto availableTasksWord = word("Available Tasks", "available-tasks");
    auto cancelWord = word("Cancel", "cancel");
    auto certificateAddWord = word("Certificate Add", "certificate-add");
    // The command word is itself the option with the value: the serial number follows it directly
    // and arrives under "Serial Number". That is why the line for this command has no further
    // required tag.
    auto certificateRemoveWord =
        param("Serial Number", {"certificate-remove"}, "The serial number of the certificate.");
    auto checkinWord = word("Checkin", "checkin");
    auto checkinUpdateAllWord = word("Checkin Update All", "checkin-update-all");
    auto configurationWord = word("Configuration", "configuration");
    auto dispatchWord = word("Dispatch", "dispatch");
    auto taskStatusWord = word("Task Status", "task-status");
    auto downloadWord = word("Download", "download");
    auto helpWord = word("Help", "help");
    auto installationHistoryWord = word("Installation History", "installation-history");
    auto listPackagesWord = word("List Packages", "list-packages");
    auto listPoliciesWord = word("List Policies", "list-policies");
    auto registerWord = word("Register", "register");
    auto resetPasswordWord = word("ResetPassword", "reset-password");
    auto sendTelemetryWord = word("Send Telemetry", "send-telemetry");
    auto showTelemetryWord = word("Show Telemetry", "show-telemetry");
    auto serviceWord = word("Service", "service");
    auto setAgentSettingsWord = word("Set Agent Settings", "set-agent-settings");
    auto showAgentSettingsWord = word("Show Agent Settings", "show-agent-settings");
    // This word and the next carry the same tag name, since both commands end in generateLog. They
    // differ in the options their lines accept.
    auto exportLogWord = word("Generate Log", "export-log");
    auto logShowWord = word("Generate Log", "log-show");
    auto statusWord = word("Status", "status");
    auto agentStateWord = word("Agent State", "agent-state");
    auto taskHistoryWord = word("Task History", "task-history");
    auto updateBinariesWord = word("Update Binaries", "update-binaries");
    auto updateDataWord = word("Update Data", "update-data");
    auto updateWord = word("Update", "update");
    auto uninstallWord = word("Uninstall", "uninstall");

    // Options.
    auto verbose = flag("Verbose Task Output", {"--verbose"}, std::nullopt);
    auto cancelId = param("Cancel UUID", {"--id"}, "Task or Group uuid (from list?).");
    auto certificateFile = param("File", {"--file"}, "Full path to the file containing the certificate to be added.");
    auto index = param("Index", {"--index"}, "The index of a job listed by running the available-tasks command.");
    // Takes a value, although it reads like a switch: the user writes yes or no after it.
    auto localOnly = param("Local Only", {"--local-only"}, "Do not publish results or errors.");
    // The help command has a second "Engine" tag with the same spelling but another help text.
    // Lines must use the one that fits, as this one speaks of starting an engine.
    auto engine = param("Engine", {"--engine"}, "The engine to start.");
    auto operation = param("Operation", {"--operation"}, "The operation on the engine to start.");
    auto paramData = param("Param Data", {"--paramData"}, "Data associated with the job as a string.");
    auto jobId =
        param("Job Id", {"--jobid"}, "Job Id returned when a job is started or from the task-history command.");
    auto manifestKey = param("Manifest Key", {"--manifest-key"}, "Key for which files will be downloaded.");
    auto downloadLocation =
        param("Download Location", {"--download-location"}, "Full path to the destination directory.");
    // macParse prints this spelling in its advice after a parse failure, so the two must be
    // changed together.
    auto command = param("Command", {"--command"}, "Display help sections that contain the requested command.");
    // showHelp chooses between logging help and command usage by the presence of this tag name
    // alone.
    auto logging = flag("LoggingHelp", {"--logging"}, std::nullopt);
    auto helpEngine = param("Engine", {"--engine"}, "The engine for which to display logging help.");
    auto result = param("Result", {"--result"}, "One of succeeded, failed, or all.");
    auto baseURL = param("Base URL", {"--baseurl"}, "Base URL of server to connect to.");
    // resolveSecrets looks for the names "Passphrase", "Cookie", "Enrollment Key" and "Activation
    // Key". If one of these tags is renamed only here, a value of "-" reaches the handler as a
    // literal dash. The name is also the prompt shown on a terminal.
    auto passphrase = param("Passphrase", {"--passphrase", "-pp"}, "Passphrase for server to connect to.");
    auto issuerCertificate = param("Issuer Certificate", {"--issuer-certificate"},
                                   "Full path to the file containing the certificate to be added.");
    auto host = param("Host", {"--host"}, "Host name of server to connect to.");
    auto port = param("Port", {"--port"}, "Port number of server to connect to.");
    auto cookie = param("Cookie", {"--cookie"}, "Cookie for server to connect to.");
    auto maxAttempts =
        param("Max Attempts", {"--maxattempts"}, "Maximum number of registration attempts. Default is 1.");
    auto attemptInterval =
        param("Attempt Interval", {"--attemptinterval"}, "Number of minutes between attempts.  Default is 5.");
    auto regenerateId = flag("RegenerateAgentId", {"--regenid"}, "Reset the agent id (does nothing on macOS).");
    auto selectedPolicy = param("Selected Policy", {"--selected-policy"}, "Policy to register.");
    auto activationKey = param("Activation Key", {"--activationkey"}, "The activation key for the cloud server.");
    auto tenantId = param("Tenant Id", {"--tenantid"}, "The tenantid for the cloud server.");
    auto enrollmentKey =
        param("Enrollment Key", {"--enrollmentkey"}, "Enrollment key used to enroll the agent with a server.");
    // Loading and unloading store the path under the same name. What tells them apart is the
    // handler of the line, not the tags it receives.
    auto load = param("Engine Path", {"--load"}, "Path to a service engine or engine folder.");
    auto unload = param("Engine Path", {"--unload"}, "Path to a service engine or engine folder.");
    auto logLevel = param("Log Level", {"--log-level"},
                          "The log level to use: [none | errors | normal | verbose | all | from-policy].");
    auto logPersistence = param("Log Persistence", {"--log-persistence"},
                                "Non-error log levels to persist in os_log: [normal | verbose | all].");
    auto logStart = param("Log Start", {"--log-start"}, kDateFormats);
    auto logEnd = param("Log End", {"--log-end"}, kDateFormats + " Default is the current date/time.");
    auto logLast = param("Log Last", {"--log-last"},
                         "Time span for which log entries are collected: backwards from current time. E.g., 5m | 5h "
                         "| 5d. Default is 7d.");
    // Has the spelling of the certificate file option but a different name. This works because no
    // command line lists both.
    auto logFile = param("Log File", {"--file"},
                         "Provide either the log file name (will be appended to the agent's logs directory path) or "
                         "the absolute path to the log file. \nIf not present, the log will be written to the default "
                         "path (see the configuration command).");
    auto open = flag("Open Log", {"--open"}, "Open the log file after it was generated.");
    auto logStyle = param("Log Output Style", {"--log-style"},
                          "The output style for the log. One of [default, compact, syslog, json, ndjson].");
    auto process = param("Process", {"--process"},
                         "Filter log entries by process name. Can be a list of process names separated by '|'. "
                         "Default is 'all'.");
    auto category = param("Category", {"--category"},
                          "Filter log entries by category. Can be a list of categories separated by '|'. Default is "
                          "'all'.");
    auto components = param("Log Component Filter", {"--components"},
                            "Filter log entries for specified components. One of 'all', 'agent', 'engines'. Default "
                            "is 'all'.");
    auto topics = param("Topics", {"--topics"},
                        "A comma-separated list of state topics to include or \"all\" to include all. Defaults to "
                        "\"all\" if not specified.");
    auto output = param("Output File", {"--output", "-o"},
                        "Path to output file. If not specified, output will be written to stdout.");
    auto listTopics = flag("ListTopics", {"--list-topics"}, std::nullopt);
    // Shares the name "Status" with the status command word. The two never meet in one line, so
    // the key stays unambiguous for the handler.
    auto status = param("Status", {"--status", "-s"},
                        "Match one of all, running, succeeded, failed, cancelled, notrunnable or unknown.");
    auto collapse = flag("Collapse", {"--collapse", "-c"}, "Collapse similar tasks into a single entry");
    auto events = param("EventCount", {"--events", "-e"}, "The number of histories to be returned. Default is 100.");
    auto maxHistories = param("Max Histories", {"--maxhistories", "-mh"},
                              "Set the maximum number of saved task histories. When this option is present all other "
                              "options will be ignored.");
    auto detail = flag("Detail", {"--detail", "-d"}, "Show task details");
    auto predicate = param("Predicate", {"--predicate", "-p"}, kPredicateHelp);
    auto package = param("PACKAGE", {"--package", "-pkg"},
                         "Manifest key (from list-packages) for the package to be updated or 'all'.");
    // Both this flag and the next are called "Binaries", so a handler cannot tell them apart by
    // tag. The line does it: --all leads to checkinAndUpdateAll and --binaries to updateBinaries.
    auto all = flag("Binaries", {"--all"}, std::nullopt);
    auto binaries = flag("Binaries", {"--binaries"}, std::nullopt);
    // Has the tag name of the older checkin command word, and both lead to the same handler.
    auto checkinFlag = flag("Checkin", {"--checkin"}, std::nullopt);
    // Named "PACKAGE" like the --package option, so updateDataForPackage finds its key under that
    // name for both "update-data --package X" and "update --data X".
    auto data =
        param("PACKAGE", {"--data"}, "Package key (from list-packages) for the package to be updated or 'all'.");
    auto resetFailure = param("PACKAGE", {"--reset-failure", "-rf"},
                              "Package key (from list-packages) for the package that requires resetting.");

    // Used by the six register lines that name a server in their required options. The enrollment
    // key line has a list of its own. The lists are copied into each call of add, so they can be
    // used again.
    const OptionTagList registerOptions{issuerCertificate, maxAttempts, attemptInterval, regenerateId};
    // These two lists differ only in the first entry: --log-end belongs to a range with a start,
    // --log-last to a span counted back from now.
    const OptionTagList l1{logEnd, logFile, open, logLevel, logStyle, process, category, components};
    const OptionTagList l2{logLast, logFile, open, logLevel, logStyle, process, category, components};

    using Handler = int (AgentCtl::*)(const ExtractedTags&);
    // Registers one line and wraps its handler so that secrets are resolved the same way for every
    // command. The inner callback runs after this function has returned, so it captures this and
    // the handler by value and nothing that is local here.
    auto add = [&](Handler handler, OptionTagList required, OptionTagList optional, std::string help) {
        parser.addValidCommandLine(
            [this, handler](const ExtractedTags& given) {
                // The tags arrive as const, while resolveSecrets writes the secrets in place, so
                // it works on a copy. If a secret cannot be read, the handler is not called and
                // the exit status is 1.
                ExtractedTags tags = given;
                return resolveSecrets(tags) ? (this->*handler)(tags) : 1;
            },
            std::move(required), std::move(optional), std::move(help));
    };
    const std::string registerAdmin = " \nAgent registration requires Admin privileges.";

    add(&AgentCtl::availableTasks, {availableTasksWord}, {verbose}, "List available tasks in the policy.");
    add(&AgentCtl::cancelTaskByIdCommand, {cancelWord, cancelId}, {},
        "Cancel an operation by either task or group id.");
    add(&AgentCtl::addCertificateFile, {certificateAddWord, certificateFile}, {},
        "Add a self-signed certificate to the list of trusted certificates for the machine.");
    add(&AgentCtl::removeCertificate, {certificateRemoveWord}, {},
        "Remove a certificate from the list of trusted certificates for the machine.");
    add(&AgentCtl::checkin, {checkinWord}, {}, "Checkin with server. \nLegacy command. Use \"update --checkin\".");
    add(&AgentCtl::checkinAndUpdateAll, {checkinUpdateAllWord}, {},
        "Checkin with server, update binaries and update data. \nLegacy command. Use \"update --all\".");
    add(&AgentCtl::configurationCommand, {configurationWord}, {}, "Show Agent configuration.");
    // The two dispatch lines are told apart by their required options: an index here, an engine
    // together with an operation in the next. Only the latter accepts --paramData.
    add(&AgentCtl::dispatchTaskByIndex, {dispatchWord, index}, {localOnly}, "Start a job.");
    add(&AgentCtl::dispatchTaskByEngineOperation, {dispatchWord, engine, operation}, {paramData, localOnly},
        "Start a job.");
    add(&AgentCtl::jobStatus, {taskStatusWord, jobId}, {}, "Check the status of a dispatched job.");
    add(&AgentCtl::downloadByManifestKey, {downloadWord, manifestKey}, {downloadLocation},
        "Download file to the provided destination.");
    add(&AgentCtl::showHelp, {helpWord}, {command}, "Displays help.");
    // Goes to the same handler as the line above. --logging and --engine are listed only here, and
    // --command only there, so the two kinds of help are not combined.
    add(&AgentCtl::showHelp, {helpWord, logging}, {helpEngine},
        "Display help about accessing the agent or engine logs.");
    add(&AgentCtl::installationHistoryByResultType, {installationHistoryWord, result}, {},
        "Show installation history by result.");
    add(&AgentCtl::listPackages, {listPackagesWord}, {}, "List of package manifest keys.");
    // Requires no policy, unlike registering with a passphrase, since its purpose is to show which
    // policies can be selected.
    add(&AgentCtl::listPoliciesByURL, {listPoliciesWord, baseURL, passphrase}, {issuerCertificate},
        "List the policies available from a server using base URL and passphrase.");
    add(&AgentCtl::listPoliciesByHost, {listPoliciesWord, host, port, passphrase}, {issuerCertificate},
        "List the policies available from a server using host, port and passphrase.");
    add(&AgentCtl::registerByURLUsingCookie, {registerWord, baseURL, cookie}, registerOptions,
        "Register the Agent with a server using base URL and cookie." + registerAdmin);
    add(&AgentCtl::registerByHostUsingCookie, {registerWord, host, port, cookie}, registerOptions,
        "Register the Agent with a server using host, port and cookie." + registerAdmin);
    // A passphrase needs a selected policy as well. With only a base URL and a passphrase, the
    // required options of no register line are met.
    add(&AgentCtl::registerByURLUsingPassphrase, {registerWord, baseURL, passphrase, selectedPolicy}, registerOptions,
        "Register the Agent with a server using base URL and passphrase." + registerAdmin);
    add(&AgentCtl::registerByHostUsingPassphrase, {registerWord, host, port, passphrase, selectedPolicy},
        registerOptions, "Register the Agent with a server using host, port and passphrase." + registerAdmin);
    // An activation key is accepted only together with a tenant id, here and in the host form
    // below.
    add(&AgentCtl::registerByURLUsingActivationKey, {registerWord, baseURL, activationKey, tenantId}, registerOptions,
        "Register the Agent with a server using base URL and activation Key." + registerAdmin);
    add(&AgentCtl::registerByHostUsingActivationKey, {registerWord, host, port, activationKey, tenantId},
        registerOptions, "Register the Agent with a server using base URL and activation Key." + registerAdmin);
    // The key is the only required option and the base URL is optional. There is no host and port
    // form, and --issuer-certificate is not accepted.
    add(&AgentCtl::registerByURLUsingEnrollmentKey, {registerWord, enrollmentKey},
        {baseURL, maxAttempts, attemptInterval, regenerateId},
        "Register the Agent with a server using the enrollment key." + registerAdmin);
    add(&AgentCtl::resetKeyholdPassword, {resetPasswordWord}, {},
        "Reset the application password for Keyhold. \nRequires Admin privileges.");
    add(&AgentCtl::reportTelemetry, {sendTelemetryWord}, {}, "Upload telemetry data.");
    add(&AgentCtl::showTelemetry, {showTelemetryWord}, {}, "Display telemetry data.");
    add(&AgentCtl::serviceEngineLoad, {serviceWord, load}, {}, "Add the specfifed service engines to the daemon list.");
    add(&AgentCtl::serviceEngineUnload, {serviceWord, unload}, {},
        "Remove the specfifed service engines from the daemon list.");
    // The log level is required, so the persistence cannot be changed without giving a level too.
    add(&AgentCtl::setAgentSettings, {setAgentSettingsWord, logLevel}, {logPersistence}, "Change agent settings.");
    add(&AgentCtl::showAgentSettings, {showAgentSettingsWord}, {}, "Display agent settings.");
    // Comes before the line without --log-start. A start time is listed only here and --log-last
    // only in the next line, so a range and a span are not mixed.
    add(&AgentCtl::generateLog, {exportLogWord, logStart}, l1,
        "Generate a file of log messages between the start and end time.");
    add(&AgentCtl::generateLog, {exportLogWord}, l2, "Generate a file of log messages for the specified time.");
    // Here the end time is required along with the start, whereas export-log leaves it optional.
    // The legacy command also lacks the level, style, process, category and component options.
    add(&AgentCtl::generateLog, {logShowWord, logStart, logEnd}, {logFile, open},
        "Generate a file of log messages between the start and end time. \nLegacy command, use \"export-log\".");
    add(&AgentCtl::generateLog, {logShowWord}, {logLast, logFile, open},
        "Generate a file of log messages for the specified time. \nLegacy command, use \"export-log\".");
    add(&AgentCtl::getStatus, {statusWord}, {}, "Show agent status.");
    add(&AgentCtl::showAgentState, {agentStateWord}, {topics, output}, "Output agent state in JSON format.");
    // --list-topics is required here and missing from the line above, which offers --topics and
    // --output instead.
    add(&AgentCtl::showAgentStateTopics, {agentStateWord, listTopics}, {}, "Shows list of agent state topics.");
    // The table accepts --maxhistories next to the other options; its help text says they are then
    // ignored, which is left to the handler.
    add(&AgentCtl::taskHistory, {taskHistoryWord}, {status, collapse, events, maxHistories, detail, predicate},
        "Show recent task history.");
    add(&AgentCtl::updateBinaries, {updateBinariesWord}, {},
        "Install new versions of all binaries, if available. \nLegacy command. Use \"update --binaries\".");
    add(&AgentCtl::updateDataForPackage, {updateDataWord, package}, {},
        "Download data for the indicated package. \nLegacy command. Use \"update --data\".");
    // Each of the five update lines requires one further option, so "update" alone satisfies none
    // of them. Four of them run the handlers that the older single-word commands also use, which
    // means a change to such a handler affects both forms.
    add(&AgentCtl::checkinAndUpdateAll, {updateWord, all}, {},
        "Perform update checkin, update binaries and update data.");
    add(&AgentCtl::updateBinaries, {updateWord, binaries}, {},
        "Update package binaries with new versions, if available.");
    add(&AgentCtl::checkin, {updateWord, checkinFlag}, {},
        "Checkin with server. Send package status and receive new policy.");
    add(&AgentCtl::updateDataForPackage, {updateWord, data}, {}, "Update data content for the indicated package.");
    add(&AgentCtl::updateResetFailed, {updateWord, resetFailure}, {},
        "Reduce the failure count for the indicated package so a new install will be attempted.");
    add(&AgentCtl::uninstall, {uninstallWord}, {}, "Uninstall the agent.");
}
