/*
 * Reads a serial-number text into a canonical byte form, so that two serial numbers match exactly
 * when their vectors are equal. The text's shape picks the reader: blanks lead to the hexadecimal
 * one, and a text without them to the one-byte case or the decimal reader. Both end in big-endian
 * bytes with no leading zeros, and a malformed text gives nothing.
 */
#include "Mac/Common/IPC/KeyholdSerialNumber.h"

#include <algorithm>
#include <limits>

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<uint8_t> hexByte(std::string_view part) {
    if (part.empty() || part.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : part) {
        const int digit = hexDigit(c);
        if (digit < 0) return std::nullopt;
        value = value * 16 + digit;
    }
    return static_cast<uint8_t>(value);
}

std::optional<std::vector<uint8_t>> decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so value * 10 + digit can't wrap: 1844674407370955161 may
        // still take a 5 but not a 6.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    std::vector<uint8_t> bytes;
    // The lowest byte goes in first and is pushed back by higher ones: 256 gives 01 00.
    for (; value; value >>= 8) bytes.insert(bytes.begin(), static_cast<uint8_t>(value & 0xff));
    return bytes;
}

}  // namespace

std::vector<uint8_t> KeyholdSerialNumber::valueOfOctets(const std::vector<uint8_t>& octets) {
    auto first = std::find_if(octets.begin(), octets.end(), [](uint8_t b) { return b != 0; });
    return std::vector<uint8_t>(first, octets.end());
}

std::optional<std::vector<uint8_t>> KeyholdSerialNumber::valueOfText(std::string_view text) {
    if (text.find(' ') == std::string_view::npos) {
        if (text.size() == 2) {
            if (auto byte = hexByte(text)) return valueOfOctets({*byte});
        }
        return decimal(text);
    }
    std::vector<uint8_t> octets;
    size_t start = 0;
    // A leading, trailing or doubled blank makes an empty part, which hexByte refuses.
    while (true) {
        const size_t end = text.find(' ', start);
        auto byte = hexByte(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!byte) return std::nullopt;
        octets.push_back(*byte);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return valueOfOctets(octets);
}
