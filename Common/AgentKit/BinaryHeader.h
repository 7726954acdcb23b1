#pragma once
// ak::CBinaryHeader: tagged values written as the magic "QVBHDR01", the entries (signed 16-bit tag,
// unsigned 16-bit length, bytes; little-endian) in ascending signed tag order and four zero bytes.

#include <cstdint>
#include <map>
#include <vector>

#include "Common/AgentKit/BinaryHeaderValue.h"

namespace ak {

class CBinaryHeader : public std::map<int16_t, CBinaryHeaderValue> {
public:
    static constexpr char s_magic[] = "QVBHDR01";
    static constexpr size_t s_magicLength = 8;

    // Keeps the first value of a tag: a later one is dropped.
    void Put(int16_t tag, CBinaryHeaderValue value) { emplace(tag, std::move(value)); }

    // Appends magic, entries and terminator to the output.
    static void Write(const CBinaryHeader& header, std::vector<uint8_t>& output);
};

}  // namespace ak
