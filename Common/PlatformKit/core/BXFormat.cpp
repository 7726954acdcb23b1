/*
 * Rewrites platform-log formats into printf ones and expands them into a string sized by a
 * measuring pass.
 */
#include "Common/PlatformKit/core/BXFormat.h"

#include <cstdarg>
#include <cstdio>

namespace bxformat {

std::string normalize(const char* format) {
    std::string out;
    if (!format) return out;
    const std::string_view in(format);
    constexpr std::string_view kPublic = "%{public}";
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        // Stops on the closing brace, so the checks below see the conversion itself: "%{public}@"
        // becomes "%s".
        if (in.compare(i, kPublic.size(), kPublic) == 0) i += kPublic.size() - 1;
        // Taking both signs at once keeps "%%@" a literal percent sign followed by "@".
        if (i + 1 < in.size() && in[i + 1] == '%') {  // a literal percent sign
            out += "%%";
            ++i;
        } else if (i + 1 < in.size() && in[i + 1] == '@') {
            out += "%s";
            ++i;
        } else {
            out += '%';
        }
    }
    return out;
}

std::string formatv(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring uses up its argument list, so it works on a copy and leaves the original for the
    // writing pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // One extra byte holds the terminator: "ab" needs 3, then shrinks back to 2.
        out.resize(static_cast<std::size_t>(n) + 1);
        n = std::vsnprintf(out.data(), out.size(), format, args);
        out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    }
    va_end(args);
    return out;
}

}  // namespace bxformat
