// BXLog: the logger of every program, writing to the unified log, with its settings read from the agent's
// settings file and re-read whenever any process announces that they changed. The program's context
// (Mac/Common/Context/AgentContext.h) owns the process's one; log lines reach it through the log sink.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "Common/PlatformKit/core/BXFormat.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Log/Handle.h"

class AgentConfiguration;

// "critical", "error", "warning", "info", "verbose", "debug", "tracing"; other values as decimal numbers.
std::string description(BXLogLevel level);

// Receives every line instead of the unified log: (log type, subsystem, category, message).
using BXCustomLoggingFacility = std::function<void(std::uint8_t type, std::optional<std::string_view> subsystem,
                                                   std::optional<std::string_view> category, std::string_view message)>;

class BXLog {
public:
    // "<manufacturer id>.bxlog.logConfigChanged".
    static std::string logConfigurationChangedNotificationName(const AgentConfiguration& configuration);

    // Formats for a custom facility ("%{public}" read as "%") and hands it the line. The handle is unused.
    template <class... A>
    static void logToCustomLogger(const BXCustomLoggingFacility& facility, std::optional<std::string_view> subsystem,
                                  std::optional<std::string_view> category, const oslog::Log& log, oslog::Type type,
                                  const char* format, const A&... args) {
        (void)log;
        if (!facility) return;
        facility(static_cast<std::uint8_t>(type), subsystem, category, bxformat::format(format, args...));
    }

    // The plain logger: subsystem and settings of the agent configuration; follows the change notification.
    explicit BXLog(const AgentConfiguration& configuration);
    // For custom factories: fixed values, no settings file, no notification.
    BXLog(std::optional<std::string> subsystem, int64_t persistenceLevel, bool traceEnabled);
    ~BXLog();
    BXLog(const BXLog&) = delete;
    BXLog& operator=(const BXLog&) = delete;

    // Reads the three settings from the settings file (defaults for what is missing or of the wrong kind).
    void configureLogLevels();
    // Re-reads the settings here and tells every process (this one included) to do so.
    void logConfigurationDidChange();

    bool shouldLogMessagesOfType(BXLogLevel level) const;
    bool shouldLogTraceCategory(std::string_view category) const;
    // The unified-log handle for a category (absent: "Default"); the default handle without a subsystem.
    oslog::Log logForCategory(std::optional<std::string_view> category);
    std::string prefixForLevel(BXLogLevel level) const;
    oslog::Type osLogTypeForLevel(BXLogLevel level) const;
    // Whether a line of this level reaches anything now: the custom facility, or the unified log when it
    // keeps the level's type.
    bool keepsLinesOfLevel(BXLogLevel level) const;

    // One annotated line: "<prefix> /<file name>:<line> <function> <message>". Level 6 is not filtered here.
    void logString(std::string_view message, std::optional<std::string_view> category, BXLogLevel level,
                   std::string_view file, int64_t line, const char* function);
    // The formatted message alone, with the level's type.
    template <class... A>
    void logUnannotatedMessage(const char* format, std::optional<std::string_view> category, BXLogLevel level,
                               const A&... args) {
        deliver(bxformat::format(format, args...), category, osLogTypeForLevel(level));
    }
    // One trace line (absent category: "CallTrace"), filtered by the trace categories.
    void logTraceString(std::string_view message, std::optional<std::string_view> category,
                        BXTraceFunctionMarker marker, std::string_view file, int64_t line, const char* function);

    const std::optional<std::string>& subsystem() const;
    bool traceLoggingEnabled() const;
    void setTraceLoggingEnabled(bool enabled);
    // Null means every category.
    std::shared_ptr<const std::set<std::string>> traceLoggingCategories() const;
    void setTraceLoggingCategories(std::optional<std::set<std::string>> categories);
    int64_t persistenceLevel() const;
    // Null when no custom facility is set.
    std::shared_ptr<const BXCustomLoggingFacility> customLoggingFacility() const;
    // Returns once the replaced facility runs on no other thread (at most 10 s).
    void setCustomLoggingFacility(BXCustomLoggingFacility facility);
    // Whether this logger follows the change notification.
    bool observesConfigurationChanges() const;

    // Everything a line needs (in BXLog.cpp: the notification center and the log store stay out of this
    // header, which most of the tree includes).
    struct State;

private:
    void initInternals(std::optional<std::string> subsystem, int64_t persistenceLevel, bool traceEnabled);
    void deliver(const std::string& text, std::optional<std::string_view> category, oslog::Type type);

    std::shared_ptr<State> state_;
};

// ---- entry points (writeToLog, writeTraceToLog, the trace wrappers) are the log sink's ----

// Logs a finished message.
void writeStringToLog(BXLogCategory category, BXLogLevel level, std::string_view file, int64_t line,
                      const char* function, std::string_view message);

// One annotated line through the log sink.
void log(std::string_view message, std::optional<BXLogCategory> category, BXLogLevel type,
         std::string_view filename = std::source_location::current().file_name(),
         std::string_view functionName = std::source_location::current().function_name(),
         int64_t line = std::source_location::current().line());

// Runs body between an entry and an exit trace line; the exit line also notes a failure when logExceptions
// is set. Returns the body's result or passes its failure on unchanged.
template <class Body>
auto trace(std::string_view entryMessage, std::string_view exit, bool logExceptions,
           std::optional<BXLogCategory> category, std::string_view filename, std::string_view functionName,
           int64_t line, Body&& body) -> std::invoke_result_t<Body> {
    pk::ILogSink& sink = pk::PlatformLogSink();
    const bool tracing = sink.TraceLoggingEnabled();
    const std::string function(functionName);
    if (tracing)
        sink.LogTraceString(entryMessage, category, BXTraceFunctionMarkerEnter, filename, line, function.c_str());
    auto leave = [&](const std::string& note) {
        if (!tracing) return;
        std::string text(exit);
        if (!note.empty()) text = text.empty() ? note : text + " (" + note + ")";
        sink.LogTraceString(text, category, BXTraceFunctionMarkerLeave, filename, line, function.c_str());
    };
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
            body();
            leave({});
        } else {
            std::invoke_result_t<Body>&& result = body();
            leave({});
            return std::forward<std::invoke_result_t<Body>>(result);
        }
    } catch (const std::exception& e) {
        leave(logExceptions ? std::string("Throwing ") + e.what() : std::string());
        throw;
    } catch (...) {
        leave(logExceptions ? std::string("Throwing unknown exception") : std::string());
        throw;
    }
}

// trace() with an empty exit message.
template <class Body>
auto trace(std::string_view entryMessage, bool logExceptions, std::optional<BXLogCategory> category,
           std::string_view filename, std::string_view functionName, int64_t line, Body&& body) {
    return trace(entryMessage, std::string_view(), logExceptions, category, filename, functionName, line,
                 std::forward<Body>(body));
}
