// The daemon's command lines and every job but agent mode. Each run registers them on a parser of its own,
// their handlers bound to this daemon object.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/DiagnosticEvents.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/ParseCommandLine/CommandLineParse.h"
#include "Mac/Common/Utility/GroupMembership.h"
#include "Mac/Common/Utility/RunningProcesses.h"
#include "qvagentd/AgentMode.h"
#include "qvagentd/Daemon.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/qvagentd.h"

// This stays a macro because __FILE__, __LINE__ and __func__ expand where it is written, so a log
// entry names the handler that reported it. Turned into a function, it would name itself each
// time.
#define COMMAND_LOG(category, level, ...) writeToLog(category, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace qvagentd {

namespace {

// The text goes through fputs and not a printf call, so a percent sign in the usage text is
// printed as it stands. The flush keeps it from waiting in the stdio buffer when the stream is a
// pipe or a file.
void writeText(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

int32_t agentUpdate(const Daemon::CommandLineParts& parts, const std::string& programPath) {
    if (!GroupMembership::amIRoot()) {
        static const char* kText = "Must run update with root privileges.\n";
        writeText(stderr, kText);
        COMMAND_LOG(BXLogCategoryCommandLine, BXLogLevelError, "%s", kText);
        return 0;
    }
    // The job is found by the program's own path, which is the first of the arguments given to
    // `run`.
    parts.launchdJobs->bootoutService(ns::URL::fileURLWithPath(programPath));
    return 0;
}

// Serves both `--init` and `--rollback`; the tags tell which one was given. The history record and
// the diagnostics event come before the registration with launchd, so both remain when that
// registration fails. Missing admin rights end it before anything is recorded.
int32_t agentInstall(Daemon& daemon, const Daemon::CommandLineParts& parts, const ExtractedTags& tags) {
    COMMAND_LOG(BXLogCategoryUpdate, BXLogLevelInfo, "Adding the agent to launch daemons");
    if (!daemon.confirmAdminUser()) return 5;
    const AgentConfiguration& configuration = daemon.core().configuration();
    // The key is the tag's name as passed to `initTag` in `registerCommandLines`, not the switch
    // the user types. Renaming the tag in one place only would record every installation as
    // failed.
    const bool good = tags.count("Install") != 0;
    const auto rollbackVersion = tags.find("Rollback Version");
    const std::string platformVersion = configuration.platformVersion().value_or("");
    // With a platform version of 4.0, `agent --rollback --version 4.1` records 4.1 as the failed
    // version, while `agent --rollback` alone records 4.0. The install line does not list the
    // version tag, so it records the platform version.
    const std::string version = rollbackVersion != tags.end() ? rollbackVersion->second : platformVersion;
    daemon.core().installationHistory().addToHistory(
        InstallationHistoryRecord::recordWithManifestKey(configuration.platformManifestKey().value_or(""), version,
                                                         good, configuration.platformDescription().value_or("")));
    if (good)
        ak::diagnostics::AddFrameworkUpgradeSuccessEvent(platformVersion);
    else
        ak::diagnostics::AddFrameworkUpgradeFailureEvent("Upgrade failed: installation rolled back", version, "");
    if (!parts.launchdJobs->bootstrapAgent()) {
        COMMAND_LOG(BXLogCategoryUpdate, BXLogLevelError,
                    "Failed to register with launchctl. See logs for more information");
        return 5;
    }
    return 0;
}

int32_t agentUninstall(const Daemon::CommandLineParts& parts) {
    if (!GroupMembership::amIRoot()) {
        static const char* kText = "Must run uninstall with root privileges.\n";
        writeText(stderr, kText);
        COMMAND_LOG(BXLogCategoryCommandLine, BXLogLevelError, "%s", kText);
        return 5;
    }
    // When no other agent process runs, the removal happens here and its result becomes the exit
    // code. Otherwise 0 only means that the flag was set, not that the removal has finished.
    if (RunningProcesses::amIAlone()) return parts.uninstall->uninstall();
    // The running agent's watcher of the flag does the work.
    parts.uninstallFlag->uninstallFlagSet();
    writeText(stdout, "Uninstall flag set.\n");
    return 0;
}

int32_t removeCerts(Daemon& daemon, const Daemon::CommandLineParts& parts) {
    if (daemon.confirmAdminUser()) parts.uninstall->removeCertificates();
    return 0;
}

int32_t help(CommandLineParse& parser) {
    writeText(stdout, "The following commands are listed for information only.\n");
    writeText(stdout, parser.fetchUsage(std::nullopt));
    return 0;
}

// The handlers keep references to the parser, the daemon and its parts, so these must live until
// the chosen handler has returned. `run` sees to that: the parser is its local variable and the
// parts are members of the daemon.
void registerCommandLines(CommandLineParse& parser, Daemon& daemon, const Daemon::CommandLineParts& parts,
                          const AgentModeParts& agentMode, const std::string& programPath) {
    // These two tags are accepted on each command line below, so a start that carries them still
    // matches. A new command line needs them in its list as well.
    auto ignore1 = OptionTag::initTag("Ignore1", {"-NSDocumentRevisionsDebugMode"}, "Apple ignore flag set to YES");
    auto ignore2 = OptionTag::initTag("Ignore2", {"-NSTreatUnknownArgumentsAsOpen"}, "Apple ignore flag set to NO");
    auto agent = OptionTag::initTag("Agent", {"agent"}, std::nullopt);
    auto update = OptionTag::initTag("Update", {"--update", "-u"}, std::nullopt);
    auto install = OptionTag::initTag("Install", {"--init", "-i"}, std::nullopt);
    auto rollback = OptionTag::initTag("Rollback", {"--rollback"}, std::nullopt);
    auto rollbackVersion =
        OptionTag::initTag("Rollback Version", {"--version"}, "The version that was rolled back from.");
    auto removeCertificates = OptionTag::initTag("Remove Certificates", {"--removeSystemCertificates"}, std::nullopt);
    auto uninstall = OptionTag::initTag("Uninstall", {"--uninstall"}, std::nullopt);
    auto helpTag = OptionTag::initTag("Help", {"--help"}, std::nullopt);
    const OptionTagList ignored{ignore1, ignore2};

    const auto installLine = [&daemon, &parts](const ExtractedTags& tags) { return agentInstall(daemon, parts, tags); };
    parser.addValidCommandLine([&daemon, &agentMode](const ExtractedTags&) { return agentRun(daemon, agentMode); },
                               {agent}, ignored, "How the system is run");
    // `programPath` is captured by value, unlike the rest: `run` passes a temporary that is gone
    // before the parser calls the handler.
    parser.addValidCommandLine([&parts, programPath](const ExtractedTags&) { return agentUpdate(parts, programPath); },
                               {agent, update}, ignored, "Prepare the agent for an update");
    parser.addValidCommandLine(installLine, {agent, install}, ignored,
                               "Add the agent to the Launch Daemon list marking the installation as good");
    parser.addValidCommandLine(installLine, {agent, rollback}, {ignore1, ignore2, rollbackVersion},
                               "Add the agent to the Launch Daemon list marking the installation as failed");
    parser.addValidCommandLine([&parts](const ExtractedTags&) { return agentUninstall(parts); }, {agent, uninstall},
                               ignored, "Uninstall the agent");
    parser.addValidCommandLine(
        [&daemon, &parts](const ExtractedTags&) { return removeCerts(daemon, parts); }, {removeCertificates}, ignored,
        "Remove any system installed certificates that were placed in the keychain by the agent.");
    parser.addValidCommandLine([&parser](const ExtractedTags&) { return help(parser); }, {helpTag}, ignored,
                               "Shows the command line options");
}

}  // namespace

// A pending uninstall flag wins over whatever the arguments say, so a removal requested earlier is
// carried out at the next start. Otherwise a fresh parser picks one handler, and its return value
// is the exit code.
int Daemon::run(const std::vector<std::string>& arguments) {
    if (commandLineParts_.uninstallFlag->isUninstallFlagSet()) {
        commandLineParts_.uninstall->uninstall();
        core_->resetAgent();
        return 0;
    }
    CommandLineParse parser;
    registerCommandLines(parser, *this, commandLineParts_, agentModeParts_,
                         arguments.empty() ? std::string() : arguments.front());

    int result;
    if (!parser.parseCommandLine(arguments)) {
        // The parser may have no tag to blame, so the pointer is tested before its name is read.
        const OptionTagPtr tag = parser.errorTag();
        COMMAND_LOG(BXLogCategoryCommandLine, BXLogLevelError, "Invalid commandline arguments [command: %@]: %@",
                    tag ? tag->tagName() : std::string("(null)"), parser.errorDescription().value_or("(null)"));
        writeText(stderr, "An invalid command was encountered, nothing to do.\n");
        result = 87;
    } else {
        result = parser.executeFunction({});
        // The handlers write their own details to the log; this line only tells the user at the
        // terminal. A failed launchd registration, for instance, returns 5 and ends up here.
        if (result != 0) writeText(stdout, "Error: See logs for details\n");
    }
    core_->resetAgent();
    return result;
}

bool Daemon::confirmAdminUser() {
    if (GroupMembership::amIAdmin()) return true;
    static const char* kText = "Current user does not have admin privileges.";
    writeText(stderr, kText);
    COMMAND_LOG(BXLogCategoryCommandLine, BXLogLevelError, "%s", kText);
    return false;
}

}  // namespace qvagentd
