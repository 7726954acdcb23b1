// How a program carries its code signature: after the program image come a CMS SignedData message (DER)
// and a fixed footer. The loader maps only what the ELF headers name, so the appended bytes are inert.
//
//   file   = image | cms | footer
//   footer = magic (8 bytes) | cms length (4, big-endian) | format version (4, big-endian)
//
// The CMS message encapsulates the code directory, a short text that binds the identifier to the image:
//
//   BX code directory 1\n
//   identifier=<identifier>\n
//   size=<image length in bytes, decimal>\n
//   sha256=<64 lower-case hexadecimal digits of the image>\n
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sec::codesignature {

inline constexpr char kMagic[8] = {'B', 'X', 'C', 'O', 'D', 'S', 'I', 'G'};
inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kFooterSize = 16;
// A signature holds a code directory and a few certificates; anything larger is not ours.
inline constexpr uint32_t kMaxCmsSize = 1024 * 1024;
inline constexpr size_t kMaxIdentifierLength = 255;
inline constexpr size_t kMaxCodeDirectorySize = 1024;

struct Footer {
    uint32_t cmsLength = 0;
    uint32_t version = 0;
};

// The footer of the last kFooterSize bytes of a file, when they are one (magic matches).
std::optional<Footer> parseFooter(const unsigned char* bytes);
void writeFooter(uint32_t cmsLength, unsigned char* out);

struct CodeDirectory {
    std::string identifier;
    uint64_t imageSize = 0;
    std::string sha256Hex;
};

// Identifiers are reverse-DNS names: 1 to 255 of [A-Za-z0-9._-].
bool isValidIdentifier(std::string_view identifier);
std::string formatCodeDirectory(const CodeDirectory& directory);
// Strict: exactly the four lines above, nothing before or after.
std::optional<CodeDirectory> parseCodeDirectory(std::string_view text);

// Reads exactly length bytes at offset (retrying short reads and EINTR); false at the end of the file or on
// an error.
bool preadAll(int fd, void* buffer, size_t length, off_t offset);

}  // namespace sec::codesignature
