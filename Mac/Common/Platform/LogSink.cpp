// The portable kit's log sink: the logger of the program's context (BXLog).
#include "Common/PlatformKit/core/LogSink.h"

#include "Frameworks/Log/Log.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

// Used twice for raw trace lines: as the category checked before a 'T' line is written and as the
// category of the log handle.
constexpr std::string_view kTraceCategory = "xplat";

// Runs `use` with the context's logger. A line written while no context exists (before main made one)
// goes to the unified log's default handle with the default settings.
template <class Use>
auto withLog(Use&& use) {
    // The context is looked up on every call, so lines switch to its logger as soon as it exists,
    // and no logger pointer is kept past the context's life.
    if (AgentContext* context = AgentContext::current()) return use(context->log());
    // This logger dies when the function returns, so the callback must not hand back a pointer
    // into it. Both returns must also have the same type, as the return type is deduced.
    BXLog defaults(std::nullopt, BXLogLevelInfo, false);
    return use(defaults);
}

// Holds no state of its own: every override goes through withLog, so the level and trace decisions
// are those of the logger current at that moment.
class ProcessLogSink final : public pk::ILogSink {
public:
    bool TraceLoggingEnabled() const override {
        return withLog([](BXLog& log) { return log.traceLoggingEnabled(); });
    }
    bool ShouldLogMessagesOfType(BXLogLevel level) const override {
        return withLog([&](BXLog& log) { return log.shouldLogMessagesOfType(level); });
    }
    bool KeepsLinesOfLevel(BXLogLevel level) const override {
        return withLog([&](BXLog& log) { return log.keepsLinesOfLevel(level); });
    }
    void LogString(std::string_view message, std::optional<std::string_view> category, BXLogLevel level,
                   std::string_view file, int64_t line, const char* function) override {
        withLog([&](BXLog& log) { log.logString(message, category, level, file, line, function); });
    }
    void LogTraceString(std::string_view message, std::optional<std::string_view> category,
                        BXTraceFunctionMarker marker, std::string_view file, int64_t line,
                        const char* function) override {
        withLog([&](BXLog& log) { log.logTraceString(message, category, marker, file, line, function); });
    }
    void WriteTraceLine(const std::string& line) override {
        withLog([&](BXLog& log) { writeTraceLine(log, line); });
    }

private:
    static void writeTraceLine(BXLog& log, const std::string& line) {
        oslog::Type type = oslog::Type::Default;
        // The first character carries the level, so a line beginning with 'W' gets the type for
        // warnings. An empty line is mapped to '\0' because front() on an empty string is
        // undefined; it ends in the default branch, like any unknown letter, and is still written.
        switch (line.empty() ? '\0' : line.front()) {
            case 'C':
                type = log.osLogTypeForLevel(BXLogLevelCritical);
                break;
            case 'E':
                type = log.osLogTypeForLevel(BXLogLevelError);
                break;
            case 'W':
                type = log.osLogTypeForLevel(BXLogLevelWarning);
                break;
            case 'I':
                type = log.osLogTypeForLevel(BXLogLevelInfo);
                break;
            case 'V':
                type = log.osLogTypeForLevel(BXLogLevelVerbose);
                break;
            case 'T':
                // Only trace lines are filtered by category; returning here drops the line before
                // a log handle is made.
                if (!log.shouldLogTraceCategory(kTraceCategory)) return;
                type = log.osLogTypeForLevel(BXLogLevelTrace);
                break;
            default:
                break;
        }
        // The logger's subsystem: the agent configuration's, unless the program built its own logger.
        const std::optional<std::string> subsystem = log.subsystem();
        // The handle is made for each line, since the logger and its subsystem may differ from one
        // call to the next; a missing subsystem becomes an empty string.
        const oslog::Log handle = oslog::create(subsystem.value_or(std::string()), std::string(kTraceCategory));
        // A custom facility replaces the direct write, so a line goes one way or the other, not
        // both. The line is passed as an argument to a fixed format, which keeps percent signs in
        // it from being read as format directives.
        if (const auto facility = log.customLoggingFacility()) {
            BXLog::logToCustomLogger(*facility, subsystem, kTraceCategory, handle, type, "%{public}s", line.c_str());
        } else if (oslog::typeEnabled(handle, type)) {
            oslog::write(handle, type, line);
        }
    }
};

}  // namespace

pk::ILogSink& pk::PlatformLogSink() {
    // Created on first use, so code that logs during static initialisation in another source file
    // still gets a constructed sink.
    static ProcessLogSink sink;
    return sink;
}
