/*
 * Turns byte arrays, text, GUIDs and integers into the raw bytes of a header value. Input of
 * variable length passes CheckLength first, which lets the writer store the length in 16 bits.
 */
#include "Common/AgentKit/BinaryHeaderValue.h"

#include <utility>

#include "Common/PlatformKit/core/Exception.h"

namespace ak {

namespace {

void CheckLength(size_t length) {
    if (length > CBinaryHeaderValue::s_maxLength)
        throw pk::CArgumentException("\"value\"", "Length too long", "CBinaryHeaderValue", __FILE__, __LINE__);
}

// Shifts instead of copying memory, so the result is the same on any host: 0x1234 gives 34 12. The
// cast to 64 bits extends the sign, so an int64_t of -1 gives eight FF bytes.
template <typename T>
std::vector<uint8_t> LittleEndian(T value) {
    std::vector<uint8_t> bytes(sizeof(T));
    for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
    return bytes;
}

}  // namespace

CBinaryHeaderValue::CBinaryHeaderValue(const std::vector<uint8_t>& bytes) {
    CheckLength(bytes.size());
    m_bytes = bytes;
}

CBinaryHeaderValue::CBinaryHeaderValue(std::vector<uint8_t>&& bytes) {
    // Checked before the move, so a refused vector is still intact for the caller.
    CheckLength(bytes.size());
    m_bytes = std::move(bytes);
}

CBinaryHeaderValue::CBinaryHeaderValue(const std::string& text) {
    CheckLength(text.size());
    m_bytes.assign(text.begin(), text.end());
}

CBinaryHeaderValue::CBinaryHeaderValue(const pk::CGuid& guid, bool dotNetOrder) {
    const auto& bytes = guid.GetBytes();
    m_bytes.assign(bytes.begin(), bytes.end());
    // Bytes 00 01 02 03 become 03 02 01 00; the last eight are left alone.
    if (dotNetOrder) {
        std::swap(m_bytes[0], m_bytes[3]);
        std::swap(m_bytes[1], m_bytes[2]);
        std::swap(m_bytes[4], m_bytes[5]);
        std::swap(m_bytes[6], m_bytes[7]);
    }
}

CBinaryHeaderValue CBinaryHeaderValue::FromUInt16(uint16_t value) { return CBinaryHeaderValue(LittleEndian(value)); }
CBinaryHeaderValue CBinaryHeaderValue::FromUInt32(uint32_t value) { return CBinaryHeaderValue(LittleEndian(value)); }
CBinaryHeaderValue CBinaryHeaderValue::FromInt64(int64_t value) { return CBinaryHeaderValue(LittleEndian(value)); }

}  // namespace ak
