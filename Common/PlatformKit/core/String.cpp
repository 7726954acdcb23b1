/*
 * Splits, replaces, compares, normalises and converts UTF-8 text without keeping state between
 * calls. Replace is built on Split and Join, while Remove and ReplaceAllOf go through Replace, so
 * their matching rule sits in Split's scan. Compare picks a byte comparison or a utf8proc one by
 * mode. The UTF-16 conversions share encoders and decoders that report bad input by returning
 * false, after which partial output is discarded.
 */
#include "Common/PlatformKit/core/String.h"

#include <strings.h>
#include <utf8proc.h>

#include <cstdlib>
#include <cstring>

#include "Common/PlatformKit/core/Exception.h"

namespace pk {

namespace {

// An enum cast from an arbitrary integer can hold a value outside 0 to 3, so Split, Replace and
// ReplaceAllOf call this ahead of their early returns for empty input.
void CheckComparison(StringComparison comparison) {
    const auto mode = static_cast<int32_t>(comparison);
    if (mode < 0 || mode > 3) throw std::logic_error("CString::Compare: unknown comparison type");
}

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes one code point of well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
// Returns false at malformed input.
bool DecodeUtf8(const std::string& text, size_t& pos, char32_t& cp) {
    // pos must be below text.size(), which also keeps the subtraction in the length test from
    // wrapping. It moves on success alone. The bytes E2 82 AC start cp at 2, which grows to 0x82
    // and then 0x20AC.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    size_t length;
    char32_t min;
    if (lead < 0x80) {
        cp = lead;
        ++pos;
        return true;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (text.size() - pos < length) return false;
    for (size_t i = 1; i < length; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (next & 0x3F);
    }
    // min catches overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    pos += length;
    return true;
}

// Appends the UTF-8 form of a valid code point through put(char).
template <typename Put>
void EncodeUtf8(char32_t cp, Put&& put) {
    if (cp < 0x80) {
        put(static_cast<char>(cp));
    } else if (cp < 0x800) {
        put(static_cast<char>(0xC0 | (cp >> 6)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        put(static_cast<char>(0xE0 | (cp >> 12)));
        put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        put(static_cast<char>(0xF0 | (cp >> 18)));
        put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        put(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Walks UTF-16 code units, handing each code point to put; false at an unpaired surrogate.
template <typename Put>
bool EncodeUtf16AsUtf8(const char16_t* units, size_t count, Put&& put) {
    // put has already received the earlier characters when this returns false, so callers must
    // throw that output away.
    for (size_t i = 0; i < count; ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= count || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        }
        EncodeUtf8(cp, put);
    }
    return true;
}

// utf8proc transformation; false when the text is not valid UTF-8.
bool Utf8procMap(const std::string& text, int options, std::string& out) {
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &mapped, static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
    // On an error utf8proc leaves no buffer to release; on success the buffer is malloc'ed and
    // belongs to this function, hence the free after the copy.
    if (length < 0) return false;
    out.assign(reinterpret_cast<const char*>(mapped), static_cast<size_t>(length));
    std::free(mapped);
    return true;
}

// Both sides are decomposed first, so a one-character é (C3 A9) equals e followed by a combining
// accent (65 CC 81). A null pointer counts as empty text. If either side fails to map, both are
// compared raw.
int NfdCompare(const char* a, const char* b, int extraOptions) {
    const std::string rawA(a ? a : ""), rawB(b ? b : "");
    std::string nfdA, nfdB;
    // Text that is not UTF-8 has no canonical form; it is then compared by its bytes.
    if (!Utf8procMap(rawA, UTF8PROC_DECOMPOSE | extraOptions, nfdA) ||
        !Utf8procMap(rawB, UTF8PROC_DECOMPOSE | extraOptions, nfdB))
        return Sign(rawA.compare(rawB));
    return Sign(nfdA.compare(nfdB));
}

// The first byte that differs after ASCII folding decides. Bytes are taken as unsigned, so
// non-ASCII text sorts after ASCII; on a shared prefix the shorter string comes first.
int OrdinalIgnoreCaseCompare(const std::string& a, const std::string& b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int ca = static_cast<unsigned char>(LowerAscii(a[i]));
        const int cb = static_cast<unsigned char>(LowerAscii(b[i]));
        if (ca != cb) return ca - cb;
    }
    return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace

// Cuts at each match from left to right, without overlaps: "a,b," split at "," gives "a", "b" and
// "". The result has at least one part. In the Unicode modes the scan runs on decomposed text and
// the parts come back composed, so their bytes may differ from the source.
std::vector<std::string> CString::Split(const std::string& source, const std::string& separator,
                                        StringComparison comparison) {
    CheckComparison(comparison);
    if (source.empty()) return {std::string()};
    const bool unicode =
        comparison == StringComparison::UnicodeCanonical || comparison == StringComparison::UnicodeCanonicalIgnoreCase;
    const std::string text = unicode ? ToNfd(source) : source;
    const std::string sep = unicode ? ToNfd(separator) : separator;
    // Mode 2 maps to Ordinal and mode 3 to OrdinalIgnoreCase: canonical equivalence is already
    // settled by decomposing both texts, and case is then folded for ASCII letters only.
    const StringComparison byteMode =
        (static_cast<int32_t>(comparison) % 2) ? StringComparison::OrdinalIgnoreCase : StringComparison::Ordinal;
    std::vector<std::string> parts;
    size_t start = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // An empty separator would match without advancing pos and loop forever; skipping it
        // leaves the source as one part. Near the end substr is shorter than sep and so cannot
        // match.
        if (!sep.empty() && Compare(text.substr(pos, sep.size()), sep, byteMode) == 0) {
            parts.push_back(text.substr(start, pos - start));
            pos += sep.size();
            start = pos;
        } else {
            ++pos;
        }
    }
    parts.push_back(text.substr(start));
    if (unicode)
        for (auto& part : parts) part = ToNfc(part);
    return parts;
}

std::string CString::Join(const std::vector<std::string>& parts, const std::string& separator) {
    if (parts.empty()) return "";
    std::string result = parts.front();
    for (size_t i = 1; i < parts.size(); ++i) {
        result += separator;
        result += parts[i];
    }
    return result;
}

// A single part means nothing matched, and the source is then returned as given, not in the
// composed form that Split produces in the Unicode modes.
std::string CString::Replace(const std::string& source, const std::string& search, const std::string& replacement,
                             StringComparison comparison) {
    CheckComparison(comparison);
    if (search.empty()) return source;
    const auto parts = Split(source, search, comparison);
    return parts.size() >= 2 ? Join(parts, replacement) : source;
}

std::string CString::Remove(const std::string& source, const std::string& search, StringComparison comparison) {
    return Replace(source, search, std::string(), comparison);
}

std::string CString::ReplaceAllOf(const std::string& source,
                                  const std::vector<std::pair<std::string, std::string>>& replacements,
                                  StringComparison comparison) {
    CheckComparison(comparison);
    std::string result = source;
    // Each pair works on the output of the one before, so order matters: a to b followed by b to c
    // turns "a" into "c".
    for (const auto& [search, replacement] : replacements) result = Replace(result, search, replacement, comparison);
    return result;
}

// Callers may rely on the sign alone. The Unicode modes pass c_str() and so read up to the first
// zero byte, while the ordinal modes use the full length.
int CString::Compare(const std::string& a, const std::string& b, StringComparison comparison) {
    switch (comparison) {
        case StringComparison::Ordinal:
            return a.compare(b);
        case StringComparison::OrdinalIgnoreCase:
            return OrdinalIgnoreCaseCompare(a, b);
        case StringComparison::UnicodeCanonical:
            return UnicodeNfdCompare(a.c_str(), b.c_str());
        case StringComparison::UnicodeCanonicalIgnoreCase:
            return UnicodeNfdCaseInsensitiveCompare(a.c_str(), b.c_str());
    }
    throw std::logic_error("CString::Compare: unknown comparison type");
}

int CString::RawCaseInsensitiveCompare(const char* a, const char* b) { return ::strcasecmp(a ? a : "", b ? b : ""); }

int CString::UnicodeNfdCompare(const char* a, const char* b) { return NfdCompare(a, b, 0); }

int CString::UnicodeNfdCaseInsensitiveCompare(const char* a, const char* b) {
    return NfdCompare(a, b, UTF8PROC_CASEFOLD);
}

std::string CString::ToNfc(const std::string& text) {
    std::string out;
    return Utf8procMap(text, UTF8PROC_COMPOSE, out) ? out : std::string();
}

std::string CString::ToNfd(const std::string& text) {
    std::string out;
    return Utf8procMap(text, UTF8PROC_DECOMPOSE, out) ? out : std::string();
}

std::string CString::ToLowerInvariant(std::string text) {
    for (char& c : text) c = LowerAscii(c);
    return text;
}

std::string CString::ToUtf8String(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    if (!EncodeUtf16AsUtf8(text.data(), text.size(), [&](char c) { out.push_back(c); })) return {};
    return out;
}

std::u16string CString::ToUtf16String(const std::string& text) {
    std::u16string out;
    // The byte count is an upper bound for the units: one to three bytes give one unit and four
    // give two.
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp;
        if (!DecodeUtf8(text, pos, cp)) return {};
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
    }
    return out;
}

qvstd::zeromemory_string CString::ZeroMemoryUtf16BufferToUtf8String(const qvstd::zeromemory_bytes& utf16Buffer) {
    if (utf16Buffer.empty()) return {};
    if (utf16Buffer.size() % 2 != 0)
        throw CArgumentException("utf16Buffer", "Buffer not sized correctly for UTF-16 characters",
                                 "ZeroMemoryUtf16BufferToUtf8String", __FILE__, __LINE__);

    // The bytes are copied into char16_t storage because the buffer need not be aligned for 16-bit
    // reads. The guard is in place before memcpy fills the vector.
    std::vector<char16_t, qvstd::zeromemory_allocator<char16_t>> units(utf16Buffer.size() / 2);
    CZeroMemoryGuard<decltype(units)> unitsGuard(units);
    std::memcpy(units.data(), utf16Buffer.data(), utf16Buffer.size());

    // Sized as the platform sizes it: UTF-8 takes at most 1.5 times the UTF-16 bytes, plus the terminator.
    qvstd::zeromemory_string result(utf16Buffer.size() * 2, '\0');
    size_t written = 0;
    const bool ok = EncodeUtf16AsUtf8(units.data(), units.size(), [&](char c) { result[written++] = c; });
    // After a failure the zeroed buffer makes strlen return 0, so the caller gets an empty string.
    // On success the cut falls at the first zero, so a terminator inside the input ends the text.
    if (!ok) qvstd::details::SecureZero(result.data(), result.size());
    result.resize(std::strlen(result.c_str()));
    return result;
}

}  // namespace pk
