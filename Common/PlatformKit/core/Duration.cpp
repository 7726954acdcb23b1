#include "Common/PlatformKit/core/Duration.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Exception.h"

namespace pk::duration {

namespace {

// The text is matched by a small hand-written scanner that accepts exactly what
//   P(?:(\d+)Y)?(?:(\d+)M(?!\d+\.\d+S))?(?:(\d+)D)?(?:(T)(?:(\d+)H)?(?:(\d+)M)?(?:(\d+(?:\.\d+)?)S)?)?
// accepts as a full match. std::regex would recurse once per character and can exhaust the stack on
// long input; every optional group starts with digits and ends with its own letter, so one forward pass
// decides each group without backtracking.
class Scanner {
public:
    explicit Scanner(std::string_view text) : m_text(text) {}

    bool AtEnd() const { return m_pos == m_text.size(); }

    bool Take(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    // A run of digits directly followed by the letter: the digits, consumed with the letter.
    bool TakeNumberWith(char letter, std::string_view& digits) {
        const size_t end = DigitsEnd(m_pos);
        if (end == m_pos || end >= m_text.size() || m_text[end] != letter) return false;
        digits = m_text.substr(m_pos, end - m_pos);
        m_pos = end + 1;
        return true;
    }

    // Digits, optionally "." and digits, then "S".
    bool TakeSeconds(std::string_view& number) {
        size_t end = DigitsEnd(m_pos);
        if (end == m_pos) return false;
        if (end < m_text.size() && m_text[end] == '.') {
            const size_t fractionEnd = DigitsEnd(end + 1);
            if (fractionEnd > end + 1) end = fractionEnd;
        }
        if (end >= m_text.size() || m_text[end] != 'S') return false;
        number = m_text.substr(m_pos, end - m_pos);
        m_pos = end + 1;
        return true;
    }

    // Whether digits, ".", digits and "S" follow the current position (the month group's look-ahead).
    bool FractionalSecondsFollow() const {
        const size_t whole = DigitsEnd(m_pos);
        if (whole == m_pos || whole >= m_text.size() || m_text[whole] != '.') return false;
        const size_t fraction = DigitsEnd(whole + 1);
        return fraction > whole + 1 && fraction < m_text.size() && m_text[fraction] == 'S';
    }

    size_t Position() const { return m_pos; }
    void Reset(size_t pos) { m_pos = pos; }

private:
    size_t DigitsEnd(size_t pos) const {
        while (pos < m_text.size() && m_text[pos] >= '0' && m_text[pos] <= '9') ++pos;
        return pos;
    }

    std::string_view m_text;
    size_t m_pos = 0;
};

[[noreturn]] void ThrowOutOfRange(const char* text) {
    throw CArgumentOutOfRangeException("source", text, "Conversion out of range for int64_t", "TryParseIso8601String",
                                       __FILE__, __LINE__);
}

// sum += count * factor, refusing totals beyond the 64-bit range.
void Add(int64_t& sum, std::string_view digits, int64_t factor, const char* text) {
    if (digits.empty()) return;
    const int64_t count = CConvert::ToInt32(std::string(digits), 10);
    int64_t product = 0;
    if (__builtin_mul_overflow(count, factor, &product) || __builtin_add_overflow(sum, product, &sum)) {
        ThrowOutOfRange(text);
    }
}

}  // namespace

qvstd::optional<std::chrono::milliseconds> TryParseIso8601String(const char* text) {
    if (text == nullptr || *text == '\0') return {};
    Scanner scanner{std::string_view(text)};
    std::string_view years, months, days, hours, minutes, seconds;

    if (!scanner.Take('P')) return {};
    scanner.TakeNumberWith('Y', years);
    const size_t beforeMonths = scanner.Position();
    if (scanner.TakeNumberWith('M', months) && scanner.FractionalSecondsFollow()) {
        months = {};
        scanner.Reset(beforeMonths);
    }
    scanner.TakeNumberWith('D', days);
    const bool hasTime = scanner.Take('T');
    if (hasTime) {
        scanner.TakeNumberWith('H', hours);
        scanner.TakeNumberWith('M', minutes);
        scanner.TakeSeconds(seconds);
    }
    if (!scanner.AtEnd()) return {};
    if (hasTime ? hours.empty() && minutes.empty() && seconds.empty()
                : years.empty() && months.empty() && days.empty()) {
        return {};
    }

    int64_t milliseconds = 0;
    Add(milliseconds, years, 31'556'952'000, text);  // 365.2425 days
    Add(milliseconds, months, 2'629'746'000, text);  // 30.436875 days
    Add(milliseconds, days, 86'400'000, text);
    Add(milliseconds, hours, 3'600'000, text);
    Add(milliseconds, minutes, 60'000, text);
    if (!seconds.empty()) {
        double value = 0;
        const auto [end, error] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), value);
        const double scaled = std::trunc(value * 1000.0);
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (error != std::errc() || !(scaled < 9223372036854775808.0)) ThrowOutOfRange(text);
        if (__builtin_add_overflow(milliseconds, static_cast<int64_t>(scaled), &milliseconds)) {
            ThrowOutOfRange(text);
        }
    }
    return std::chrono::milliseconds{milliseconds};
}

}  // namespace pk::duration
