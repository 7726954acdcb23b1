/*
 * Decides whether a line of a given level is wanted and passes finished lines to the process log
 * sink. The Trace template builds its format with LineFormat and FileName, then hands the text to
 * WriteTraceLine, which puts an error line in place of a failed one. No state is kept here.
 */
#include "Common/PlatformKit/core/Trace.h"

#include <cstring>

#include "Common/PlatformKit/core/LogSink.h"

namespace pk {

bool CTrace::ShouldTrace(TraceLevel level) {
    // Trace skips the logger's debug level; anything unknown counts as info.
    BXLogLevel logLevel = BXLogLevelInfo;
    // The unsigned cast sends negative values to the default case too.
    switch (static_cast<uint32_t>(level)) {
        case 0:
            logLevel = BXLogLevelCritical;
            break;
        case 1:
            logLevel = BXLogLevelError;
            break;
        case 2:
            logLevel = BXLogLevelWarning;
            break;
        case 3:
            logLevel = BXLogLevelInfo;
            break;
        case 4:
            logLevel = BXLogLevelVerbose;
            break;
        case 5:
            logLevel = BXLogLevelTrace;
            break;
        default:
            break;
    }
    return PlatformLogSink().ShouldLogMessagesOfType(logLevel);
}

// The three conversions consume the letter, FileName's result and the line, in the order Trace
// passes them ahead of the caller's arguments.
std::string CTrace::LineFormat(const char* format) {
    std::string lineFormat = "%c %s:%d ";
    if (format) lineFormat += format;
    return lineFormat;
}

const char* CTrace::FileName(const char* file) {
    if (!file) return "";
    const char* slash = std::strrchr(file, '/');
    return slash ? slash : file;  // the slash stays
}

void CTrace::WriteTraceLine(char /*letter*/, const char* file, int line, const std::string& text) {
    // The prefix makes a formatted line non-empty, so empty text means that Format failed.
    if (!text.empty()) {
        WriteLog(text);
        return;
    }
    // The formatter failed: say where, always as an error.
    WriteLog("E " + std::string(file ? file : "") + ":" + std::to_string(line) + " bad format");
}

void CTrace::WriteLog(const std::string& line) { PlatformLogSink().WriteTraceLine(line); }

}  // namespace pk
