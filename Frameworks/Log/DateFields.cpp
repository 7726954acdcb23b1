/*
 * Walks the format's fields and, at each one whose read depends on digits, parses the text with
 * the format cut off just before that field, then inspects the characters at the position reached.
 */
#include "Frameworks/Log/DateFields.h"

#include <date/date.h>

#include <chrono>
#include <cstddef>
#include <locale>
#include <sstream>

namespace datetext {

bool fieldsReadable(const std::string& text, std::string_view format) {
    const auto readTo = [&text](const std::string& prefix) -> std::size_t {
        std::istringstream in(text);
        in.imbue(std::locale::classic());
        date::fields<std::chrono::seconds> fields{};
        std::string abbreviation;
        std::chrono::minutes offset{};
        date::from_stream(in, prefix.c_str(), fields, &abbreviation, &offset);
        if (in.fail()) return std::string::npos;
        // tellg gives -1 once the end has been hit, so the position is taken from the text's size.
        if (in.eof()) return text.size();
        return static_cast<std::size_t>(in.tellg());
    };
    const auto digits = [&text](std::size_t at, std::size_t count) {
        for (std::size_t i = at; i < at + count; ++i)
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    // Stepping two characters on keeps the second sign of "%%" from being taken for a new field.
    for (std::size_t at = format.find('%'); at != std::string_view::npos && at + 1 < format.size();
         at = format.find('%', at + 2)) {
        std::size_t field = at + 1;
        if (format[field] == 'E' || format[field] == 'O') ++field;
        if (field >= format.size()) break;
        const char command = format[field];
        if (command != 'S' && command != 'T' && command != 'z') continue;
        std::string prefix(format.substr(0, at));
        // %T is %H:%M:%S, so its seconds start only after these parts.
        if (command == 'T') prefix += "%H:%M:";
        const std::size_t next = readTo(prefix);
        if (next == std::string::npos) return false;
        // Seconds need one digit. An offset needs digits only after '-': two for plain %z, one
        // with an E or O modifier, so "-5" passes %Ez but not %z.
        if (command != 'z' ? !digits(next, 1)
                           : next < text.size() && text[next] == '-' && !digits(next + 1, field == at + 1 ? 2 : 1))
            return false;
    }
    return true;
}

}  // namespace datetext
