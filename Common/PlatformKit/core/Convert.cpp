/*
 * Turns text into integers, and bytes into hexadecimal or Base64 text and back. The integer
 * conversions parse at 64-bit width through one of two helpers, which report missing digits and
 * overflow as flags; each conversion then checks the value against its own type and throws with
 * its own name and line. Both Base64 decoders share one strict routine and differ in what they
 * feed it and in how they report failure.
 */
#include "Common/PlatformKit/core/Convert.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "Common/PlatformKit/core/Exception.h"

namespace pk {

namespace {

// Result of one strtoll call. When overflow is set, value holds the clamped limit and not the
// number written, so the flag must be tested first.
struct ParsedSigned {
    bool digits;
    bool overflow;
    long long value;
};

struct ParsedUnsigned {
    bool digits;
    bool overflow;
    unsigned long long value;
};

ParsedSigned ParseSigned(const std::string& source, int base) {
    const char* begin = source.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE from an
    // earlier call would be taken for this one's.
    errno = 0;
    const long long value = std::strtoll(begin, &end, base);
    // strtoll leaves end at the start when it converts nothing, which separates "abc" from a real
    // "0"; both return the value 0.
    return {end != begin, errno == ERANGE, value};
}

ParsedUnsigned ParseUnsigned(const std::string& source, int base) {
    const char* begin = source.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, base);
    return {end != begin, errno == ERANGE, value};
}

// Takes the caller's function name and line so that the exception points at the conversion that
// failed, not at this helper.
[[noreturn]] void ThrowNoDigits(const char* message, const char* function, int line) {
    throw CArgumentException("source", message, function, __FILE__, line);
}

[[noreturn]] void ThrowOutOfRange(const std::string& source, const char* message, const char* function, int line) {
    throw CArgumentOutOfRangeException("source", source.c_str(), message, function, __FILE__, line);
}

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for characters outside the alphabet; a table, since every byte of a manifest's digests and
// certificates passes through here.
constexpr std::array<int8_t, 256> kBase64Values = [] {
    std::array<int8_t, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<uint8_t>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
    return values;
}();

// Where char is signed, bytes from 0x80 up are negative; the cast maps them to 128-255, so the
// index stays inside the table.
int Base64Value(char c) { return kBase64Values[static_cast<uint8_t>(c)]; }

// Decodes text made only of alphabet characters and "="; false unless it is padded Base64.
bool DecodeBase64(const std::string& text, std::vector<uint8_t>& out) {
    // An empty text passes the length test and yields true with no bytes. On a false return out
    // may hold partly decoded data, so the callers discard it.
    out.clear();
    if (text.size() % 4 != 0) return false;
    out.resize(text.size() / 4 * 3);
    size_t written = 0;
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int values[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=') {
                // Padding only in the last group, as its final one or two characters.
                if (!last || k < 2) return false;
                ++padding;
                values[k] = 0;
            } else {
                // Once a "=" was seen, only "=" may follow: "TQ=A" is refused here.
                if (padding) return false;
                values[k] = Base64Value(c);
                if (values[k] < 0) return false;
            }
        }
        // Four 6-bit values make 24 bits. "TWE=" gives 19, 22, 4 and 0 for the padding, so the
        // group is 0x4D6100 and the bytes 0x4D and 0x61 are written; the third is left out because
        // padding is 1.
        const uint32_t group = (uint32_t(values[0]) << 18) | (uint32_t(values[1]) << 12) | (uint32_t(values[2]) << 6) |
                               uint32_t(values[3]);
        out[written++] = static_cast<uint8_t>(group >> 16);
        if (padding < 2) out[written++] = static_cast<uint8_t>((group >> 8) & 0xFF);
        if (padding < 1) out[written++] = static_cast<uint8_t>(group & 0xFF);
    }
    out.resize(written);
    return true;
}

}  // namespace

int32_t CConvert::ToInt32(const std::string& source, int base) {
    const auto parsed = ParseSigned(source, base);
    if (!parsed.digits) ThrowNoDigits("Cannot convert to int32_t", "ToInt32", __LINE__);
    // "3000000000" fits in 64 bits and sets no overflow flag, so the comparison with 2147483647 is
    // what refuses it.
    if (parsed.overflow || parsed.value < std::numeric_limits<int32_t>::min() ||
        parsed.value > std::numeric_limits<int32_t>::max())
        ThrowOutOfRange(source, "Conversion out of range for int32_t", "ToInt32", __LINE__);
    return static_cast<int32_t>(parsed.value);
}

uint16_t CConvert::ToUInt16(const std::string& source, int base) {
    const auto parsed = ParseUnsigned(source, base);
    if (!parsed.digits) ThrowNoDigits("Cannot convert to uint6_t", "ToUInt16", __LINE__);
    // Checked before the cast, which would turn 65536 into 0 silently.
    if (parsed.overflow || parsed.value > 0xFFFF)
        ThrowOutOfRange(source, "Conversion out of range for uint16_t", "ToUInt16", __LINE__);
    return static_cast<uint16_t>(parsed.value);
}

uint32_t CConvert::ToUInt32(const std::string& source, int base) {
    const auto parsed = ParseUnsigned(source, base);
    if (!parsed.digits) ThrowNoDigits("Cannot convert to uint32_t", "ToUInt32", __LINE__);
    if (parsed.overflow || parsed.value > 0xFFFFFFFFull)
        ThrowOutOfRange(source, "Conversion out of range for uint32_t", "ToUInt32", __LINE__);
    return static_cast<uint32_t>(parsed.value);
}

int64_t CConvert::ToInt64(const std::string& source, int base) {
    const auto parsed = ParseSigned(source, base);
    if (!parsed.digits) ThrowNoDigits("Cannot convert to int64_t", "ToInt64", __LINE__);
    // "9223372036854775808" comes back clamped to the largest int64_t, a valid value, so only the
    // flag can refuse it.
    if (parsed.overflow) ThrowOutOfRange(source, "Conversion out of range for int64_t", "ToInt64", __LINE__);
    return parsed.value;
}

uint64_t CConvert::ToUInt64(const std::string& source, int base) {
    const auto parsed = ParseUnsigned(source, base);
    if (!parsed.digits) ThrowNoDigits("Cannot convert to uint64_t", "ToUInt64", __LINE__);
    if (parsed.overflow) ThrowOutOfRange(source, "Conversion out of range for uint64_t", "ToUInt64", __LINE__);
    return parsed.value;
}

std::string CConvert::ToHexString(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    if (!data) return out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 0x0F]);
    }
    return out;
}

std::vector<uint8_t> CConvert::FromHexString(const std::string& text) {
    if (text.empty()) return {};
    if (text.size() % 2 != 0) throw std::length_error("Base 16 strings cannot be odd length");
    std::vector<uint8_t> out;
    out.reserve(text.size() / 2);
    // High digit first: "A3" gives 10 * 16 + 3 = 163. A prefix such as "0x" is not skipped; its
    // "x" makes HexToByte throw.
    for (size_t i = 0; i < text.size(); i += 2)
        out.push_back(
            static_cast<uint8_t>(details::CBase16::HexToByte(text[i]) * 16 + details::CBase16::HexToByte(text[i + 1])));
    return out;
}

std::string CConvert::ToBase64String(const std::vector<uint8_t>& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= data.size(); i += 3) {
        const uint32_t group = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        out.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 6) & 0x3F]);
        out.push_back(kBase64Alphabet[group & 0x3F]);
    }
    const size_t rest = data.size() - i;
    if (rest) {
        // One or two bytes are left, with zeros in the missing low bits. The single byte 0x4D
        // gives the indexes 19 and 16, so "TQ=="; 0x4D 0x61 gives "TWE=".
        const uint32_t group = (uint32_t(data[i]) << 16) | (rest == 2 ? uint32_t(data[i + 1]) << 8 : 0);
        out.push_back(kBase64Alphabet[(group >> 18) & 0x3F]);
        out.push_back(kBase64Alphabet[(group >> 12) & 0x3F]);
        out.push_back(rest == 2 ? kBase64Alphabet[(group >> 6) & 0x3F] : '=');
        out.push_back('=');
    }
    return out;
}

std::vector<uint8_t> CConvert::FromBase64String(const std::string& text) {
    std::string kept;
    kept.reserve(text.size());
    // Line breaks and spaces drop out here, so wrapped text decodes. Letters of a surrounding
    // label would be kept as data.
    for (char c : text)
        if (c == '=' || Base64Value(c) >= 0) kept.push_back(c);
    std::vector<uint8_t> out;
    // An empty result stands for both empty input and malformed text; callers that must tell them
    // apart need the strict variant.
    if (!DecodeBase64(kept, out)) out.clear();
    return out;
}

qvstd::optional<std::vector<uint8_t>> CConvert::FromBase64StringStrict(const std::string& text) {
    std::vector<uint8_t> out;
    // Nothing is filtered first, so a single line break makes the text fail. Empty text gives a
    // present but empty vector, unlike a failure.
    if (!DecodeBase64(text, out)) return {};
    return out;
}

uint8_t details::CBase16::HexToByte(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    throw CArgumentOutOfRangeException("c", std::string(1, c).c_str(), "Character is not part of the base 16 alphabet",
                                       "HexToByte", __FILE__, __LINE__);
}

}  // namespace pk
