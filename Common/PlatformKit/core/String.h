#pragma once
// Static text operations on UTF-8 std::string.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Common/PlatformKit/core/Format.h"
#include "Common/PlatformKit/core/ZeroMemory.h"

namespace pk {

enum class StringComparison : int32_t {
    Ordinal = 0,
    OrdinalIgnoreCase = 1,
    UnicodeCanonical = 2,
    UnicodeCanonicalIgnoreCase = 3,
};

class CString {
public:
    // printf-style formatting; a format or encoding error throws std::length_error.
    template <typename... Args>
    static std::string Format(const char* format, const Args&... args) {
        bool failed = false;
        std::string result = details::FormatVarargs(&failed, format, details::FormatArgument(args)...);
        if (failed) throw std::length_error("CString::Format: format error");
        return result;
    }

    static std::vector<std::string> Split(const std::string& source, const std::string& separator,
                                          StringComparison comparison);
    static std::string Join(const std::vector<std::string>& parts, const std::string& separator);
    static std::string Replace(const std::string& source, const std::string& search, const std::string& replacement,
                               StringComparison comparison);
    static std::string Remove(const std::string& source, const std::string& search, StringComparison comparison);
    static std::string ReplaceAllOf(const std::string& source,
                                    const std::vector<std::pair<std::string, std::string>>& replacements,
                                    StringComparison comparison);

    static int Compare(const std::string& a, const std::string& b, StringComparison comparison);
    static int RawCaseInsensitiveCompare(const char* a, const char* b);
    static int UnicodeNfdCompare(const char* a, const char* b);
    static int UnicodeNfdCaseInsensitiveCompare(const char* a, const char* b);

    // Text that is not valid UTF-8 gives "".
    static std::string ToNfc(const std::string& text);
    static std::string ToNfd(const std::string& text);

    static std::string ToLowerInvariant(std::string text);

    // Conversions between UTF-8 and UTF-16 code units; undecodable input gives an empty result.
    static std::string ToUtf8String(const std::u16string& text);
    static std::u16string ToUtf16String(const std::string& text);

    // UTF-16 code units in host order → UTF-8; every intermediate copy is wiped.
    static qvstd::zeromemory_string ZeroMemoryUtf16BufferToUtf8String(const qvstd::zeromemory_bytes& utf16Buffer);
};

}  // namespace pk
