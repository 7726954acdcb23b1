#include "Common/PlatformKit/core/Trace.h"

#include <cstring>

#include "Mac/Common/Logging/BXLog.h"

namespace pk {

namespace {

constexpr std::string_view kCategory = "xplat";

BXLogLevel LogLevelFor(TraceLevel level) {
    // Trace skips the logger's debug level; anything unknown counts as info.
    switch (static_cast<uint32_t>(level)) {
        case 0: return BXLogLevelCritical;
        case 1: return BXLogLevelError;
        case 2: return BXLogLevelWarning;
        case 3: return BXLogLevelInfo;
        case 4: return BXLogLevelVerbose;
        case 5: return BXLogLevelTrace;
        default: return BXLogLevelInfo;
    }
}

}  // namespace

bool CTrace::ShouldTrace(TraceLevel level) { return BXLog::shared().shouldLogMessagesOfType(LogLevelFor(level)); }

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
    if (!text.empty()) {
        WriteLog(text);
        return;
    }
    // The formatter failed: say where, always as an error.
    WriteLog("E " + std::string(file ? file : "") + ":" + std::to_string(line) + " bad format");
}

void CTrace::WriteLog(const std::string& line) {
    BXLog& log = BXLog::shared();
    oslog::Type type = oslog::Type::Default;
    switch (line.empty() ? '\0' : line.front()) {
        case 'C': type = log.osLogTypeForLevel(BXLogLevelCritical); break;
        case 'E': type = log.osLogTypeForLevel(BXLogLevelError); break;
        case 'W': type = log.osLogTypeForLevel(BXLogLevelWarning); break;
        case 'I': type = log.osLogTypeForLevel(BXLogLevelInfo); break;
        case 'V': type = log.osLogTypeForLevel(BXLogLevelVerbose); break;
        case 'T':
            if (!log.shouldLogTraceCategory(kCategory)) return;
            type = log.osLogTypeForLevel(BXLogLevelTrace);
            break;
        default: break;
    }
    // The logger's subsystem: the agent configuration's, unless the program built its own logger.
    const std::optional<std::string> subsystem = log.subsystem();
    const oslog::Log handle = oslog::create(subsystem.value_or(std::string()), std::string(kCategory));
    if (const auto facility = log.customLoggingFacility()) {
        BXLog::logToCustomLogger(*facility, subsystem, kCategory, handle, type, "%{public}s", line.c_str());
    } else if (oslog::typeEnabled(handle, type)) {
        oslog::write(handle, type, line);
    }
}

}  // namespace pk
