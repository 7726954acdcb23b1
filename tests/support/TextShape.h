#pragma once

// Fixed text forms (dates, GUIDs, version numbers) checked by hand: <regex> cost every test batch that
// included it about 5 s of compile CPU.

#include <string_view>

namespace bxtest {

inline bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

// True when `text` has `shape`'s length and form: '9' stands for one decimal digit, 'X' for one upper-case
// hex digit, any other character for itself ("9999-99-99T99:99:99.9999999Z").
inline bool hasShape(std::string_view text, std::string_view shape) {
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (shape[i]) {
            case '9':
                if (!isDecimalDigit(c)) return false;
                break;
            case 'X':
                if (!isDecimalDigit(c) && !(c >= 'A' && c <= 'F')) return false;
                break;
            default:
                if (c != shape[i]) return false;
        }
    }
    return true;
}

// An upper-case GUID with its hyphens.
inline bool isUpperCaseGuid(std::string_view text) { return hasShape(text, "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX"); }

// Three runs of one or more digits joined by dots ("14.2.1").
inline bool isDottedVersion(std::string_view text) {
    int parts = 0;
    size_t digits = 0;
    for (const char c : text) {
        if (isDecimalDigit(c)) {
            ++digits;
        } else if (c == '.' && digits > 0 && parts < 2) {
            ++parts;
            digits = 0;
        } else {
            return false;
        }
    }
    return parts == 2 && digits > 0;
}

}  // namespace bxtest
