// The disk image file: what the image tool writes and attaches, the updater reads and the code signature
// covers. Every number is big-endian; offsets count from the file's first byte, L is the file's length.
//
//   file    = data fork | XML property list | code signature (optional) | trailer (the last 512 bytes)
//   trailer   at 0 "koly", 4 version (u32, 4), 8 trailer size (u32, 512), 12 flags (u32, 1),
//             24 data fork offset (u64), 32 data fork length (u64),
//             80 data checksum type (u32, 2 = SHA-256), 84 its width in bits (u32, 256), 88 SHA-256 (32 bytes),
//             216 property list offset (u64), 224 property list length (u64),
//             232 signature offset (u64), 240 signature length (u64) (both 0 when unsigned),
//             492 sector count of the data fork (u64, 512-byte sectors); every other byte is 0.
//
// The data fork is a read-only file system image; the property list a dictionary with "resource-fork" (the
// packager's resources, such as "CTRO" → [{"Data": <details JSON>}]) and "volume-name".
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace sec::diskimage {

inline constexpr size_t kTrailerSize = 512;
inline constexpr uint32_t kVersion = 4;
inline constexpr uint32_t kChecksumSha256 = 2;
inline constexpr size_t kDataForkOffsetAt = 24;
inline constexpr size_t kDataForkLengthAt = 32;
inline constexpr size_t kChecksumTypeAt = 80;
inline constexpr size_t kChecksumBitsAt = 84;
inline constexpr size_t kChecksumAt = 88;
inline constexpr size_t kPropertyListOffsetAt = 216;
inline constexpr size_t kPropertyListLengthAt = 224;
inline constexpr size_t kSignatureOffsetAt = 232;
inline constexpr size_t kSignatureLengthAt = 240;
inline constexpr size_t kSectorCountAt = 492;

// Readers never take more of an image's property list than this.
inline constexpr uint64_t kMaxPropertyListLength = 1024 * 1024;

struct Trailer {
    uint64_t dataForkOffset = 0;
    uint64_t dataForkLength = 0;
    std::array<uint8_t, 32> dataForkSha256{};
    uint64_t propertyListOffset = 0;
    uint64_t propertyListLength = 0;
    uint64_t signatureOffset = 0;
    uint64_t signatureLength = 0;
};

using TrailerBytes = std::array<uint8_t, kTrailerSize>;

// "koly" and a zero byte: what marks a file as a disk image.
bool hasMagic(const uint8_t* trailer);
// The fields of a trailer with the magic, this version and size; none otherwise. Ranges are not checked.
std::optional<Trailer> parseTrailer(const uint8_t* trailer);
TrailerBytes formatTrailer(const Trailer& trailer);
// The trailer's bytes as the code signature covers them: both signature fields zero.
TrailerBytes withoutSignatureFields(TrailerBytes bytes);

// Why the trailer's ranges do not fit a file of `fileLength` bytes (empty when they do): each lies before
// the trailer, without overflow; a signature, when there is one, ends where the trailer begins.
std::string checkRanges(const Trailer& trailer, uint64_t fileLength);

// The last kTrailerSize bytes of an open file and its length; none for a file that is shorter or unreadable.
std::optional<TrailerBytes> readTrailer(int fd, uint64_t& fileLength);

uint64_t readBigEndian64(const uint8_t* p);

}  // namespace sec::diskimage
