#pragma once
// Leveled trace lines of the portable core, delivered to the process logger in the category "xplat".
// Callers test ShouldTrace first so that nothing is formatted for a line that will not be written:
//   if (pk::CTrace::ShouldTrace(pk::TraceLevel::Info)) pk::CTrace::Trace('I', __FILE__, __LINE__, "x=%d", x);

#include <cstdint>
#include <string>

#include "Common/PlatformKit/core/Format.h"

namespace pk {

// Line letters: C, E, W, I, V, T.
enum class TraceLevel : int32_t {
    Critical = 0,
    Error = 1,
    Warning = 2,
    Info = 3,
    Verbose = 4,
    Trace = 5,
};

class CTrace {
public:
    // Whether a line of this level would be written now.
    static bool ShouldTrace(TraceLevel level);

    // "<letter> /<file name>:<line> <message>"; a format error gives "E <full path>:<line> bad format".
    // Never throws.
    template <typename... Args>
    static void Trace(char letter, const char* file, int line, const char* format, const Args&... args) noexcept {
        try {
            const std::string lineFormat = LineFormat(format);
            WriteTraceLine(letter, file, line, Format(lineFormat.c_str(), letter, FileName(file), line, args...));
        } catch (...) {
            // A trace line is never worth a failure of its caller.
        }
    }

    // printf-style formatting; "" when the formatter reports an error.
    template <typename... Args>
    static std::string Format(const char* format, const Args&... args) {
        bool failed = false;
        std::string result = details::FormatVarargs(&failed, format, details::FormatArgument(args)...);
        return failed ? std::string() : result;
    }

    // Writes one finished line; its first character chooses the log type.
    static void WriteLog(const std::string& line);

private:
    static std::string LineFormat(const char* format);
    static const char* FileName(const char* file);
    static void WriteTraceLine(char letter, const char* file, int line, const std::string& text);
};

}  // namespace pk
