#pragma once
// Text to numbers with fixed error texts; values, hexadecimal and Base64 to text and back.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Optional.h"

namespace pk {

class CConvert {
public:
    // Leading white space and a sign are accepted, text after the digits is ignored. No digits throws
    // CArgumentException, a value outside the type CArgumentOutOfRangeException (parameter "source").
    static int32_t ToInt32(const std::string& source, int base);
    static uint16_t ToUInt16(const std::string& source, int base);
    static uint32_t ToUInt32(const std::string& source, int base);
    static int64_t ToInt64(const std::string& source, int base);
    static uint64_t ToUInt64(const std::string& source, int base);

    // The value as standard stream output writes it (bool as "1"/"0").
    template <typename T>
    static std::string ToString(const T& value) {
        std::ostringstream out;
        out << value;
        return out.str();
    }

    // Two upper-case hexadecimal digits per byte.
    static std::string ToHexString(const uint8_t* data, size_t length);
    // Odd length throws std::length_error; a character outside the alphabet CArgumentOutOfRangeException.
    static std::vector<uint8_t> FromHexString(const std::string& text);

    // RFC 4648 standard alphabet with "=" padding, one line.
    static std::string ToBase64String(const std::vector<uint8_t>& data);
    // Lenient: characters outside the alphabet and "=" are skipped first; what is left must then be
    // well-formed padded Base64, else the result is empty. Never throws.
    static std::vector<uint8_t> FromBase64String(const std::string& text);
    // Strict: only the alphabet, length a multiple of four, "=" only as one or two final characters.
    // Empty when the text is not such Base64.
    static qvstd::optional<std::vector<uint8_t>> FromBase64StringStrict(const std::string& text);
};

namespace details {
class CBase16 {
public:
    // Value 0-15 of one hexadecimal digit; any other character throws CArgumentOutOfRangeException.
    static uint8_t HexToByte(char c);
};
}  // namespace details

}  // namespace pk
