/*
 * Serialises a tagged header by appending to the caller's bytes, which stay in front.
 */
#include "Common/AgentKit/BinaryHeader.h"

namespace ak {

namespace {
void PutUInt16(std::vector<uint8_t>& output, uint16_t value) {
    output.push_back(static_cast<uint8_t>(value));
    output.push_back(static_cast<uint8_t>(value >> 8));
}
}  // namespace

void CBinaryHeader::Write(const CBinaryHeader& header, std::vector<uint8_t>& output) {
    // Exact size, reserved once: a single 16-byte value needs 8 + 4 + (4 + 16) = 32 bytes.
    size_t size = s_magicLength + 4;
    for (const auto& [tag, value] : header) size += 4 + value.GetBytes().size();
    output.reserve(output.size() + size);
    output.insert(output.end(), s_magic, s_magic + s_magicLength);
    for (const auto& [tag, value] : header) {
        PutUInt16(output, static_cast<uint16_t>(tag));
        // Cannot truncate, since CBinaryHeaderValue refuses longer values.
        PutUInt16(output, static_cast<uint16_t>(value.GetBytes().size()));
        output.insert(output.end(), value.GetBytes().begin(), value.GetBytes().end());
    }
    output.insert(output.end(), 4, 0);
}

}  // namespace ak
