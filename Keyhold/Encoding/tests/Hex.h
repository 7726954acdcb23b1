// Byte-vector helpers of the encoder's tests.
#pragma once

#include <cctype>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "Frameworks/Foundation/Value.h"

namespace keyhold::test {

// "30 0C 06 03" → bytes; spaces are ignored.
inline ns::Data hex(std::string_view text) {
    ns::Data out;
    // The first digit of a pair while it waits for the second; -1 means none is waiting.
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        // The cast matters where char is signed: passing a negative value to isxdigit is
        // undefined.
        if (!std::isxdigit(static_cast<unsigned char>(c))) throw std::invalid_argument("not hexadecimal");
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::toupper(c) - 'A' + 10);
        if (high < 0) {
            high = v;
        } else {
            // Completes a pair: the digits 3 and 0 give 3 * 16 + 0 = 48, the byte 0x30. Spaces are
            // skipped earlier, so they may even split a pair.
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hexadecimal digits");
    return out;
}

// Concatenates the parts in the order given; empty parts add nothing.
inline ns::Data join(std::initializer_list<ns::Data> parts) {
    ns::Data out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace keyhold::test
