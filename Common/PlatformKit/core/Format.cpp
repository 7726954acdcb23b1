/*
 * Formats printf-style text in two vsnprintf passes: the first measures, the second writes into a
 * string sized to fit.
 */
#include "Common/PlatformKit/core/Format.h"

#include <cstdarg>
#include <cstdio>

namespace pk::details {

std::string FormatVarargs(bool* failed, const char* format, ...) {
    *failed = false;
    if (!format) return {};
    va_list args;
    va_start(args, format);
    // The measuring pass uses up args, so the writing pass needs a copy taken beforehand.
    va_list again;
    va_copy(again, args);
    const int measured = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string result;
    int written = measured;
    if (measured >= 0) {
        // The extra byte is for vsnprintf's terminating NUL and is trimmed below: "abc" measures
        // 3, gets 4 bytes and ends with size 3.
        result.resize(static_cast<size_t>(measured) + 1);
        written = std::vsnprintf(result.data(), result.size(), format, again);
    }
    va_end(again);
    if (written < 0) {
        *failed = true;
        return {};
    }
    if (result.size() > static_cast<size_t>(written)) result.resize(static_cast<size_t>(written));
    return result;
}

}  // namespace pk::details
