#pragma once
// ak::CBinaryHeaderValue: the bytes of one tagged header value, at most what its 16-bit length field can
// say (65,535 bytes).

#include <cstdint>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Guid.h"

namespace ak {

class CBinaryHeaderValue {
public:
    static constexpr size_t s_maxLength = 0xFFFF;

    // More than s_maxLength bytes throw pk::CArgumentException ("Length too long").
    explicit CBinaryHeaderValue(const std::vector<uint8_t>& bytes);
    explicit CBinaryHeaderValue(std::vector<uint8_t>&& bytes);
    // The text's bytes as they are, without terminator or length.
    explicit CBinaryHeaderValue(const std::string& text);
    // The 16 bytes in text order, or with dotNetOrder in the little-endian layout of the .NET GUID byte
    // array (first group reversed, second and third swapped, the rest as is).
    CBinaryHeaderValue(const pk::CGuid& guid, bool dotNetOrder);

    // Little-endian integers of the given width.
    static CBinaryHeaderValue FromUInt16(uint16_t value);
    static CBinaryHeaderValue FromUInt32(uint32_t value);
    static CBinaryHeaderValue FromInt64(int64_t value);

    const std::vector<uint8_t>& GetBytes() const { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

}  // namespace ak
