// The serial-number texts that the secure store service reads, for the service and its test double.
//
// "0a 1b 2c" (parts split at single blanks): one hexadecimal byte per part, either letter case.
// Without a blank, exactly two hexadecimal digits are one hexadecimal byte ("0a", "10" is 0x10): the
// writers give one-byte serial numbers that way. Any other text without a blank is one decimal number
// ("1", "255"). Serial numbers compare by value, so leading zero bytes do not matter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

class KeyholdSerialNumber {
public:
    KeyholdSerialNumber() = delete;

    // The serial number's value as big-endian bytes without leading zero bytes (none for zero);
    // nothing when the text is not a serial-number text.
    static std::optional<std::vector<uint8_t>> valueOfText(std::string_view text);
    // The same form of a certificate's serial-number content octets.
    static std::vector<uint8_t> valueOfOctets(const std::vector<uint8_t>& octets);
};
