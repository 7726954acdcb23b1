// The word-at-a-time text checks against a byte-at-a-time reading of the same rules, on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Frameworks/Foundation/Text.h"

namespace {

// Strict UTF-8 one byte at a time: the table of well-formed sequences.
bool referenceUTF8(std::string_view text, bool noNul) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (noNul && c == 0) return false;
            ++i;
            continue;
        }
        size_t length = 0;
        // Bounds of the second byte, narrowed for four lead bytes: E0 80 and F0 80 would be
        // overlong forms, ED A0 starts a surrogate, and F4 90 lies beyond U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) length = 2;
        if (c >= 0xE0 && c <= 0xEF) length = 3;
        if (c >= 0xF0 && c <= 0xF4) length = 4;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
        // Length 0 marks a byte that cannot lead a sequence, such as 80, C0 or F5. The size test
        // comes before p[i + 1] is read, so a sequence cut off at the end is refused without
        // reading past the text.
        if (length == 0 || n - i < length || p[i + 1] < low || p[i + 1] > high) return false;
        for (size_t k = 2; k < length; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += length;
    }
    return true;
}

}  // namespace

// The reference runs twice because the checks differ on NUL: the first accepts it, the second
// refuses it. A disagreement in either direction aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (ns::isValidUTF8(text) != referenceUTF8(text, false)) std::abort();
    if (ns::isCleanText(text) != referenceUTF8(text, true)) std::abort();
    return 0;
}
