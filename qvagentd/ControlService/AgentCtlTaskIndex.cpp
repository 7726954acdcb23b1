// The dispatch index text as the platform's scanner reads a signed 32-bit number; kept apart from the
// handlers so that its fuzz target needs nothing else.
#include <cctype>
#include <cstdint>
#include <limits>

#include "qvagentd/ControlService/AgentCtlTasks.h"

namespace agentctl {

namespace {

bool isScannerBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<size_t> taskIndex(const std::string& text, size_t count) {
    size_t at = 0;
    while (at < text.size() && isScannerBlank(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    const size_t digits = at;
    int64_t value = 0;
    // Past 32 bits the value stays out of every list; it stops growing there.
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at)
        if (value <= std::numeric_limits<int32_t>::max()) value = value * 10 + (text[at] - '0');
    if (at == digits) return std::nullopt;
    while (at < text.size() && isScannerBlank(text[at])) ++at;
    if (at != text.size()) return std::nullopt;
    if (negative) value = -value;
    if (value < 0 || value >= static_cast<int64_t>(count)) return std::nullopt;
    return static_cast<size_t>(value);
}

}  // namespace agentctl
