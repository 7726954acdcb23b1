/*
 * Converts the two parts of an appended signature between bytes and structs: the 16-byte binary
 * footer and the text code directory. A verifier reads the file's tail with preadAll, has
 * parseFooter give the message length, and passes the text from the verified message to
 * parseCodeDirectory. Nothing here does cryptography or keeps state; callers compare the parsed
 * size and digest with the image.
 */
#include "Frameworks/Security/CodeSignatureFormat.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace sec::codesignature {

namespace {

constexpr std::string_view kHeaderLine = "BX code directory 1\n";

uint32_t readBigEndian32(const unsigned char* p) {
    // Each byte is widened first: as a promoted int, a byte of 0x80 or more shifted by 24 would
    // not fit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void writeBigEndian32(uint32_t value, unsigned char* p) {
    p[0] = static_cast<unsigned char>(value >> 24);
    p[1] = static_cast<unsigned char>(value >> 16);
    p[2] = static_cast<unsigned char>(value >> 8);
    p[3] = static_cast<unsigned char>(value);
}

// "<key>=<value>\n" at the front of text; the value must not be empty.
std::optional<std::string_view> takeLine(std::string_view& text, std::string_view key) {
    // The size test keeps text[key.size()] in range; on failure text is left unconsumed.
    if (text.size() <= key.size() + 1 || text.substr(0, key.size()) != key || text[key.size()] != '=')
        return std::nullopt;
    const size_t end = text.find('\n', key.size() + 1);
    if (end == std::string_view::npos || end == key.size() + 1) return std::nullopt;
    // For key "size" and "size=42\n", end is 7, the value is the 2 characters from 5, and 8 are
    // consumed.
    std::string_view value = text.substr(key.size() + 1, end - key.size() - 1);
    text.remove_prefix(end + 1);
    return value;
}

}  // namespace

std::optional<Footer> parseFooter(const unsigned char* bytes) {
    if (std::memcmp(bytes, kMagic, sizeof(kMagic)) != 0) return std::nullopt;
    // The version is returned unjudged, so the caller can report an unsupported one apart from an
    // unsigned file.
    return Footer{readBigEndian32(bytes + 8), readBigEndian32(bytes + 12)};
}

void writeFooter(uint32_t cmsLength, unsigned char* out) {
    std::memcpy(out, kMagic, sizeof(kMagic));
    writeBigEndian32(cmsLength, out + 8);
    writeBigEndian32(kVersion, out + 12);
}

bool isValidIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > kMaxIdentifierLength) return false;
    for (char c : identifier) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Fields are written unchecked; parseCodeDirectory refuses the result if the identifier or digest
// is malformed.
std::string formatCodeDirectory(const CodeDirectory& directory) {
    std::string text(kHeaderLine);
    text += "identifier=" + directory.identifier + "\n";
    text += "size=" + std::to_string(directory.imageSize) + "\n";
    text += "sha256=" + directory.sha256Hex + "\n";
    return text;
}

std::optional<CodeDirectory> parseCodeDirectory(std::string_view text) {
    if (text.size() > kMaxCodeDirectorySize || text.substr(0, kHeaderLine.size()) != kHeaderLine) return std::nullopt;
    text.remove_prefix(kHeaderLine.size());
    CodeDirectory directory;
    auto identifier = takeLine(text, "identifier");
    if (!identifier || !isValidIdentifier(*identifier)) return std::nullopt;
    directory.identifier = std::string(*identifier);
    auto size = takeLine(text, "size");
    if (!size) return std::nullopt;
    auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), directory.imageSize);
    // Overflow sets ec, and a leftover such as the "x" of "12x" leaves end short.
    if (ec != std::errc() || end != size->data() + size->size()) return std::nullopt;
    auto digest = takeLine(text, "sha256");
    if (!digest || digest->size() != 64) return std::nullopt;
    // Upper case is refused because the digest is later compared as a lower-case string.
    for (char c : *digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    directory.sha256Hex = std::string(*digest);
    if (!text.empty()) return std::nullopt;
    return directory;
}

bool preadAll(int fd, void* buffer, size_t length, off_t offset) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const ssize_t n = ::pread(fd, p, length, offset);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file ended early; the buffer may already be partly filled.
        if (n <= 0) return false;
        p += n;
        length -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

}  // namespace sec::codesignature
