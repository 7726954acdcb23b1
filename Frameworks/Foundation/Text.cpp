#include "Frameworks/Foundation/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace ns {

namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ULL;
constexpr uint64_t kLowBits = 0x0101010101010101ULL;

// Whether a byte of the word is zero (exact: no byte is taken for zero that is not).
constexpr uint64_t zeroBytes(uint64_t word) { return (word - kLowBits) & ~word & kHighBits; }

// What of a word stops the ASCII run: a byte with its high bit, or, for a clean text, a NUL.
template <bool kNoNul>
constexpr uint64_t stops(uint64_t word) {
    if constexpr (kNoNul)
        return (word & kHighBits) | zeroBytes(word);
    else
        return word & kHighBits;
}

template <bool kNoNul>
bool wellFormed(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        // ASCII 32 bytes at a time, then 8: messages and files are mostly ASCII, and a byte at a time made
        // this check as costly as copying a large text.
        while (n - i >= 32) {
            uint64_t words[4];
            std::memcpy(words, p + i, sizeof words);
            if (stops<kNoNul>(words[0]) | stops<kNoNul>(words[1]) | stops<kNoNul>(words[2]) | stops<kNoNul>(words[3]))
                break;
            i += 32;
        }
        while (n - i >= 8) {
            uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if (stops<kNoNul>(word)) break;
            i += 8;
        }
        if (i == n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (kNoNul && c == 0) return false;
            ++i;
            continue;
        }
        size_t length;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;  // overlong
            else if (c == 0xED)
                high = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;  // overlong
            else if (c == 0xF4)
                high = 0x8F;  // above U+10FFFF
        } else {
            return false;
        }
        if (n - i < length || p[i + 1] < low || p[i + 1] > high) return false;
        for (size_t k = 2; k < length; ++k)
            if ((p[i + k] & 0xC0) != 0x80) return false;
        i += length;
    }
    return true;
}

}  // namespace

bool isValidUTF8(std::string_view text) { return wellFormed<false>(text); }

bool isCleanText(std::string_view text) { return wellFormed<true>(text); }

std::string utf8FromLatin1(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto c = static_cast<unsigned char>(byte);
        if (c < 0x80) {
            text.push_back(byte);
        } else {
            text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return text;
}

int64_t integerValue(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

int32_t intValue(std::string_view text) {
    return static_cast<int32_t>(std::clamp<int64_t>(integerValue(text), INT32_MIN, INT32_MAX));
}

}  // namespace ns
