/*
 * Reads a bool or a 64-bit integer out of an ns::Value: numbers go through the value's own
 * conversions, texts through a small parser that skips blanks first, and other kinds give nullopt.
 */
#include "Frameworks/Foundation/ValueReading.h"

#include <string>
#include <string_view>

namespace ns {

namespace {

// The text parsing the platform's strings do for their number readings: blanks, sign, digits.
std::string_view skipLeadingBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    return s;
}

int64_t leadingInteger(std::string_view s) {
    s = skipLeadingBlanks(s);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    uint64_t v = 0;
    // The magnitude may be one larger for a negative number, since int64_t runs from -2^63 to 2^63
    // - 1.
    const uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
    for (char c : s) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v >= limit) {
            v = limit;  // saturate, as the platform does
            break;
        }
    }
    // Negates while still unsigned: a magnitude of 2^63 becomes INT64_MIN, where negating an
    // int64_t would overflow.
    return negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

std::optional<bool> objectBoolValue(const Value& value) {
    if (value.isNumber()) return value.boolValue();
    if (const std::string* s = value.string()) {
        const std::string_view t = skipLeadingBlanks(*s);
        if (t.empty()) return false;
        const char c = t.front();
        // Only the first character decides: "12" is true, while "01", "-1" and "no" are false.
        return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    return std::nullopt;
}

std::optional<int64_t> longLongValue(const Value& value) {
    if (value.isNumber()) {
        if (auto i = value.int64Value()) return i;
        // Wraps, as the platform's reading does.
        if (value.isUnsigned()) return static_cast<int64_t>(*value.uint64Value());
        // Reached by a real that does not fit; only unsigned integers wrap, so 2^64 - 1 reads as
        // -1.
        return std::nullopt;
    }
    if (const std::string* s = value.string()) return leadingInteger(*s);
    return std::nullopt;
}

}  // namespace ns
