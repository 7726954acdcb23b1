/*
 * Answers requests about the agent itself by handing the work to an object the caller supplies or
 * to the key-value store. The log level and password functions build a dictionary with status 0
 * for success or 1 for failure, while the installation history and QA functions return plain text.
 * The log export turns two option texts into numeric codes and passes on the manager's own reply
 * unchanged. Nothing is kept here between calls.
 */
#include "qvagentd/CtlHandlers/AgentCtlSettings.h"

#include <optional>

#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/IPC/IPCService.h"
#include "Mac/Common/IPC/KeyValueIPCManager.h"
#include "Mac/Common/IPC/KeyholdProtocol.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/InstallationHistory.h"

#define SETTINGS_LOG(category, level, ...) writeToLog(category, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace agentctl {

namespace {

ns::Dictionary settingsReply(int32_t status, std::string description) {
    return ns::Dictionary{{"status", status}, {"description", std::move(description)}};
}

// An empty text and "-" both pick the default silently, without the warning that an unknown word
// causes.
bool notGiven(const std::string& text) { return text.empty() || text == "-"; }

std::string orUnspecified(const std::string& text) { return text.empty() ? "unspecified" : text; }

}  // namespace

ns::Dictionary setLogLevelReply(LogManager& manager, const std::string& level,
                                const std::optional<std::string>& persistenceLevel) {
    return manager.updateLevel(level, persistenceLevel) ? settingsReply(0, "Log level set")
                                                        : settingsReply(1, "Invalid log level entered");
}

ns::Dictionary getLogLevelReply(LogManager& manager) {
    // Missing values are replaced before anything is built, so the description text and the
    // separate entries below carry the same words, such as "default" and "unspecified".
    const std::string level = manager.logLevel().value_or("default");
    const std::string persistence = orUnspecified(manager.persistenceLevel());
    const std::string origin = orUnspecified(manager.logLevelSource());
    ns::Dictionary out =
        settingsReply(0, "Log level: " + level + "\nPersistence level: " + persistence + "\nSet by: " + origin + "\n");
    out["LogLevel"] = level;
    out["LogPersistenceLevel"] = persistence;
    out["LogLevelOrigin"] = origin;
    return out;
}

// Matching is exact and case-sensitive: "json" gives StyleJson, while "JSON" is logged as invalid
// and gives StyleDefault.
int64_t logOutputStyleCode(const std::string& style) {
    if (notGiven(style) || style == "default") return LogManager::StyleDefault;
    if (style == "compact") return LogManager::StyleCompact;
    if (style == "json") return LogManager::StyleJson;
    if (style == "ndjson") return LogManager::StyleNdjson;
    if (style == "syslog") return LogManager::StyleSyslog;
    SETTINGS_LOG(BXLogCategoryAgentCtlProtocol, BXLogLevelWarning,
                 "Invalid log output style '%@', will use 'default' instead.", style);
    return LogManager::StyleDefault;
}

int64_t logComponentFilterCode(const std::string& filter) {
    if (notGiven(filter) || filter == "all") return LogManager::ComponentAll;
    if (filter == "agent") return LogManager::ComponentAgent;
    if (filter == "engines") return LogManager::ComponentEngines;
    SETTINGS_LOG(BXLogCategoryAgentCtlProtocol, BXLogLevelWarning,
                 "Invalid log component filter '%@', will use 'all' instead.", filter);
    return LogManager::ComponentAll;
}

ns::Dictionary logShowReply(LogManager& manager, const std::string& logFile, const std::string& process,
                            const std::string& category, const std::string& loglast, const std::string& logstart,
                            const std::string& logend, const std::string& logLevel, const std::string& outputStyle,
                            const std::string& componentFilter) {
    const int64_t style = logOutputStyleCode(outputStyle);
    const int64_t filter = logComponentFilterCode(componentFilter);
    // The filter goes before the style here, the reverse of this function's parameters. Both are
    // int64_t, so a swap would compile unnoticed.
    return manager.writeLogFile(logFile, process, category, loglast, logstart, logend, logLevel, filter, style);
}

ns::Dictionary resetKeyholdPasswordReply(const KeyholdConnector& connect) {
    std::optional<bool> succeeded;
    if (auto service = connect()) {
        if (auto keyhold = service->vendedService<KeyholdProtocol>())
            keyhold->resetPassword([&](bool result) {
                SETTINGS_LOG(BXLogCategoryKeychain, BXLogLevelInfo, "Results of attempted password removal: %@",
                             std::string(result ? "True" : "False"));
                succeeded = result;
            });
        // The connection is closed whether or not a proxy could be had. The reply is chosen right
        // afterwards, so only a result delivered by then counts.
        service->closeConnection();
    }
    // No answer at all is a failed reset too, whatever the reason.
    return succeeded.value_or(false) ? settingsReply(0, "Reset Keyhold password succeeded")
                                     : settingsReply(1, "Reset Keyhold password failed");
}

std::string updateResetFailedReply(InstallationHistory& history, const std::string& manifestKey) {
    const size_t before = history.fetchHistoryForEngine(manifestKey).size();
    history.removeFromHistory(manifestKey, true);
    const size_t after = history.fetchHistoryForEngine(manifestKey).size();
    // Sizes are unsigned: 5 before and 3 after gives 2, but if the history grew in between, a
    // plain subtraction would wrap to a huge number, so that case counts as 0.
    const size_t removed = before > after ? before - after : 0;
    return removed ? "Removed " + std::to_string(removed) + " records" : "No records were removed.";
}

std::string testToolReply(InstallationHistory& history, const ns::Dictionary& request) {
    const ns::Value value(request);
    if (value.stringForKey("Test") != "Installation History") return "Invalid test";
    // Absent texts become empty ones, and just the exact text "YES" marks the record as installed;
    // a missing entry or "yes" gives false.
    history.addToHistory(InstallationHistoryRecord::recordWithManifestKey(
        value.stringForKey("Manifest Key").value_or(""), value.stringForKey("Version").value_or(""),
        value.stringForKey("Installed") == "YES", value.stringForKey("Description").value_or("")));
    return "History added";
}

// Both entries are written under the keys that removeQAOverrideReply deletes, so a change to a key
// or to the 0 passed with it must be made in both functions.
std::string injectQAOverrideReply(const std::string& overrideJson, const std::string& certificate) {
    KeyValueIPCManager::setValue(overrideJson, kQaOverrideKey, 0);
    KeyValueIPCManager::setValue(certificate, kQaCertificateKey, 0);
    return "Finished";
}

std::string removeQAOverrideReply() {
    KeyValueIPCManager::remove(kQaOverrideKey, 0);
    KeyValueIPCManager::remove(kQaCertificateKey, 0);
    return "Finished";
}

}  // namespace agentctl
