// LogManager: the daemon's owner of the agent-wide log settings (level, where it came from, persistence,
// trace categories), kept in the common key-value store of the secure store service and announced to every
// process's logger; and the export of the unified log's agent and engine records to a file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/Log/Predicate.h"

class AgentConfiguration;
class BXLog;

// What the log manager reads of the current policy. The policy store provides it; the log manager asks
// HasPolicy first and reads the level only when it is true.
class LogManagerPolicySource {
public:
    virtual ~LogManagerPolicySource() = default;
    // True when a current policy is installed and valid.
    virtual bool HasPolicy() = 0;
    // The current policy's logging level by its name: "None", "Errors", "Normal" or "Verbose". Failures are
    // thrown as the pk::CException family.
    virtual std::string GetLoggingLevelName() = 0;
};

class LogManager {
public:
    // Keys of the common store, in this class's letter case (the store keeps them lower-cased).
    static constexpr const char* kLogLevelKey = "logLevel";
    static constexpr const char* kLogLevelSourceKey = "logLevelSource";
    static constexpr const char* kLogPersistenceKey = "logPersistence";
    static constexpr const char* kLogPersistenceValueKey = "logPersistenceValue";
    static constexpr const char* kLogTraceCategoriesKey = "logTraceCategories";

    // The program's context holds the daemon's one. Without a policy source every policy read gives
    // "verbose". A stored change is announced through `log` (it re-reads at once and tells every process).
    // The configuration and the logger must outlive the manager.
    LogManager(const AgentConfiguration& configuration, BXLog& log,
               std::shared_ptr<LogManagerPolicySource> policySource = {});
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    void setPolicySource(std::shared_ptr<LogManagerPolicySource> policySource);

    // "none", "errors", "normal", "verbose", "debug", "all".
    static const std::vector<std::string>& validLogLevels();
    // Persistence name to the highest BXLogLevel stored persistently.
    static const std::map<std::string, int64_t, std::less<>>& logLevelValues();

    // The policy's level lower-cased; "verbose" without a policy or when reading it fails (logged).
    std::string logLevelFromPolicy();
    // Stores the policy's level (source "policy"); true when it differs from the level or persistence before.
    // Does not notify.
    bool resetFromPolicy();
    // At start and after each policy update: keeps an administrator's stored level, else takes the policy's.
    void initializeLevel();
    // The administrator's request: a level name, "from-policy" or "trace[<categories>]", and an optional
    // persistence name (without one, the level's own). Both are checked before anything is stored: true when
    // they were taken, false (and nothing changed) when either is refused.
    bool updateLevel(const std::string& level, const std::optional<std::string>& persistenceLevel);

    std::optional<std::string> logLevel() const;
    void setLogLevel(std::optional<std::string> level);
    // The stored persistence name, or "normal".
    std::string persistenceLevel() const;
    // The stored source, or "policy".
    std::string logLevelSource() const;

    // ---- log export ----

    // Component filters and output styles of an export request.
    enum ComponentFilter : int64_t { ComponentAll = 0, ComponentAgent = 1, ComponentEngines = 2 };
    enum OutputStyle : int64_t { StyleDefault = 0, StyleCompact = 1, StyleJson = 2, StyleNdjson = 3, StyleSyslog = 4 };

    // The text without the characters that are not in the set, order kept.
    static std::string removeCharactersNotInSet(std::string_view set, std::string_view text);
    // The OR of one comparison of the property per "|"-separated value (blanks and tabs trimmed, only
    // letters, digits, blank and dot kept): ==[c] when exact, else CONTAINS[c]. None for absent, "-" or "all".
    static std::optional<oslog::Predicate> subQueryForProperty(const std::string& property,
                                                               const std::optional<std::string>& values,
                                                               bool exactMatchesOnly);
    // The agent's programs (bin folder, platform engine folder) and the other engines, each AND-ed with the
    // level filter text when it is not empty.
    oslog::Predicate agentLogMessagesPredicateWithLogLevelFilterFormat(const std::string& filter) const;
    oslog::Predicate enginesLogMessagesPredicateWithLogLevelFilterFormat(const std::string& filter) const;

    // The log tool's arguments for an export; empty for the level "none"; absent with *error ("LogManager" 1,
    // "Invalid log level") for an unknown level. Texts use "-" (or absent) for "not given".
    std::optional<std::vector<std::string>> logScriptCommandsWithLogFile(
        const std::optional<std::string>& logFile, const std::optional<std::string>& process,
        const std::optional<std::string>& category, const std::optional<std::string>& loglast,
        const std::optional<std::string>& logstart, const std::optional<std::string>& logend,
        const std::optional<std::string>& loglevel, int64_t componentFilter, int64_t outputStyle,
        std::optional<std::string>* logFilePath, ns::ErrorPtr* error);

    // Runs the export: {"status": 0 or a failure code, "description": text, "LogFile": path on success}.
    // Inside the Logs folder the file is created or replaced (never through a link); anywhere else only a
    // new file is created in an existing folder.
    ns::Dictionary writeLogFile(const std::optional<std::string>& logFile, const std::optional<std::string>& process,
                                const std::optional<std::string>& category, const std::optional<std::string>& loglast,
                                const std::optional<std::string>& logstart, const std::optional<std::string>& logend,
                                const std::optional<std::string>& loglevel, int64_t componentFilter,
                                int64_t outputStyle);

private:
    const AgentConfiguration& configuration() const;
    std::shared_ptr<LogManagerPolicySource> policySource() const;
    void storePersistence(const std::string& name);

    const AgentConfiguration& configuration_;
    BXLog& log_;
    mutable std::mutex mutex_;
    std::shared_ptr<LogManagerPolicySource> policySource_;
    std::optional<std::string> logLevel_;
};
