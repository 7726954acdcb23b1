/*
 * Checks the name and the value of a header field character by character, using ASCII comparisons
 * that do not depend on the locale.
 */
#include "Common/PlatformKit/core/HttpHeaderField.h"

#include <cstring>

namespace pk::http {

bool IsToken(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // strchr also finds the NUL that ends its search string, so NUL has to be refused before
        // the call.
        if (!alphanumeric && (c == '\0' || !std::strchr("!#$%&'*+-.^_`|~", c))) return false;
    }
    return true;
}

bool HasControlCharacter(std::string_view text) {
    for (const char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
        // control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return true;
    }
    return false;
}

bool IsSafeHeaderField(std::string_view name, std::string_view value) {
    return IsToken(name) && !HasControlCharacter(value);
}

}  // namespace pk::http
