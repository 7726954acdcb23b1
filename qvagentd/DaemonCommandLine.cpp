// The daemon's command lines and every job but agent mode, and the daemon's own record in the operation
// history.
#include <unistd.h>

#include <any>
#include <cstdio>
#include <mutex>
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
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"

#define COMMAND_LOG(category, level, ...) writeToLog(category, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace qvagentd {

namespace {

// The daemon's record in the operation history while it runs.
std::mutex s_recordMutex;
std::shared_ptr<RunnableParameters> s_agentRunningTask;
std::optional<ns::UUID> s_agentRunningTaskID;

// Argument 0 of the command line being run.
std::string s_programPath;

void writeText(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fflush(stream);
}

qvagentd& daemonOf(const CommandLineParse& parser) { return *std::any_cast<qvagentd*>(parser.context()); }

const AgentConfiguration& configuration() { return AgentConfiguration::shared(); }

int32_t agentUpdate(const ExtractedTags&) {
    if (!GroupMembership::amIRoot()) {
        static const char* kText = "Must run update with root privileges.\n";
        writeText(stderr, kText);
        COMMAND_LOG(BXLogCategoryCommandLine, BXLogLevelError, "%s", kText);
        return 0;
    }
    daemonOf(CommandLineParse::shared())
        .services()
        .launchdJobs->bootoutService(ns::URL::fileURLWithPath(s_programPath));
    return 0;
}

int32_t agentInstall(const ExtractedTags& tags) {
    COMMAND_LOG(BXLogCategoryUpdate, BXLogLevelInfo, "Adding the agent to launch daemons");
    qvagentd& daemon = daemonOf(CommandLineParse::shared());
    if (!daemon.confirmAdminUser()) return 5;
    const bool good = tags.count("Install") != 0;
    const auto rollbackVersion = tags.find("Rollback Version");
    const std::string platformVersion = configuration().platformVersion().value_or("");
    const std::string version = rollbackVersion != tags.end() ? rollbackVersion->second : platformVersion;
    InstallationHistory::shared().addToHistory(
        InstallationHistoryRecord::recordWithManifestKey(configuration().platformManifestKey().value_or(""), version,
                                                         good, configuration().platformDescription().value_or("")));
    if (good)
        ak::diagnostics::AddFrameworkUpgradeSuccessEvent(platformVersion);
    else
        ak::diagnostics::AddFrameworkUpgradeFailureEvent("Upgrade failed: installation rolled back", version, "");
    if (!daemon.services().launchdJobs->bootstrapAgent()) {
        COMMAND_LOG(BXLogCategoryUpdate, BXLogLevelError,
                    "Failed to register with launchctl. See logs for more information");
        return 5;
    }
    return 0;
}

int32_t agentUninstall(const ExtractedTags&) {
    if (!GroupMembership::amIRoot()) {
        static const char* kText = "Must run uninstall with root privileges.\n";
        writeText(stderr, kText);
        COMMAND_LOG(BXLogCategoryCommandLine, BXLogLevelError, "%s", kText);
        return 5;
    }
    const CoreServices& services = daemonOf(CommandLineParse::shared()).services();
    if (RunningProcesses::amIAlone()) return services.uninstall->uninstall();
    // The running agent's watcher of the flag does the work.
    services.uninstallFlag->uninstallFlagSet();
    writeText(stdout, "Uninstall flag set.\n");
    return 0;
}

int32_t removeCerts(const ExtractedTags&) {
    qvagentd& daemon = daemonOf(CommandLineParse::shared());
    if (daemon.confirmAdminUser()) daemon.services().uninstall->removeCertificates();
    return 0;
}

int32_t help(const ExtractedTags&) {
    writeText(stdout, "The following commands are listed for information only.\n");
    writeText(stdout, CommandLineParse::shared().fetchUsage(std::nullopt));
    return 0;
}

void registerCommandLines(CommandLineParse& parser) {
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

    parser.addValidCommandLine(agentRun, {agent}, ignored, "How the system is run");
    parser.addValidCommandLine(agentUpdate, {agent, update}, ignored, "Prepare the agent for an update");
    parser.addValidCommandLine(agentInstall, {agent, install}, ignored,
                               "Add the agent to the Launch Daemon list marking the installation as good");
    parser.addValidCommandLine(agentInstall, {agent, rollback}, {ignore1, ignore2, rollbackVersion},
                               "Add the agent to the Launch Daemon list marking the installation as failed");
    parser.addValidCommandLine(agentUninstall, {agent, uninstall}, ignored, "Uninstall the agent");
    parser.addValidCommandLine(
        removeCerts, {removeCertificates}, ignored,
        "Remove any system installed certificates that were placed in the keychain by the agent.");
    parser.addValidCommandLine(help, {helpTag}, ignored, "Shows the command line options");
}

}  // namespace

int qvagentd::run(const std::vector<std::string>& arguments) {
    if (services_.uninstallFlag->isUninstallFlagSet()) {
        services_.uninstall->uninstall();
        resetAgent();
        return 0;
    }
    s_programPath = arguments.empty() ? std::string() : arguments.front();
    CommandLineParse& parser = CommandLineParse::shared();
    static std::once_flag registered;
    std::call_once(registered, [&] { registerCommandLines(parser); });

    int result;
    if (!parser.parseCommandLine(arguments)) {
        const OptionTagPtr tag = parser.errorTag();
        COMMAND_LOG(BXLogCategoryCommandLine, BXLogLevelError, "Invalid commandline arguments [command: %@]: %@",
                    tag ? tag->tagName() : std::string("(null)"), parser.errorDescription().value_or("(null)"));
        writeText(stderr, "An invalid command was encountered, nothing to do.\n");
        result = 87;
    } else {
        result = parser.executeFunction(this);
        if (result != 0) writeText(stdout, "Error: See logs for details\n");
    }
    resetAgent();
    return result;
}

bool qvagentd::confirmAdminUser() {
    if (GroupMembership::amIAdmin()) return true;
    static const char* kText = "Current user does not have admin privileges.";
    writeText(stderr, kText);
    COMMAND_LOG(BXLogCategoryCommandLine, BXLogLevelError, "%s", kText);
    return false;
}

void qvagentd::recordSystemStart() {
    const std::string description = configuration().platformDescription().value_or("");
    RunnableParameters::Values values;
    values.jobId = ns::UUID();
    values.engineId = ns::UUID();
    values.operationId = ns::UUID();
    values.engineName = description;
    values.taskDescription = description + ": started";
    values.startTime = ns::Date::now();
    values.status = RunnableParameters::kRunning;
    auto record = RunnableParameters::create(std::move(values));
    const ns::UUID taskId = ns::UUID::random();
    {
        std::lock_guard lock(s_recordMutex);
        s_agentRunningTask = record;
        s_agentRunningTaskID = taskId;
    }
    Dispatcher::shared().operationHistory().addHistory(*record, taskId);
}

void qvagentd::recordSystemStop() {
    std::shared_ptr<RunnableParameters> record;
    std::optional<ns::UUID> taskId;
    {
        std::lock_guard lock(s_recordMutex);
        record = s_agentRunningTask;
        taskId = s_agentRunningTaskID;
    }
    if (!record || !taskId) return;
    record->update([](RunnableParameters::Values& values) {
        values.endTime = ns::Date::now();
        values.status = RunnableParameters::kSucceeded;
    });
    Dispatcher::shared().operationHistory().addHistory(*record, *taskId);
}

void qvagentd::prepareForReRegistration() {
    {
        std::lock_guard lock(s_recordMutex);
        s_agentRunningTask.reset();
        s_agentRunningTaskID.reset();
    }
    Dispatcher::shared().operationHistory().reset();
}

}  // namespace qvagentd
