#include "Frameworks/Security/DiskImageFormat.h"

#include <sys/stat.h>

#include <cstring>

#include "Frameworks/Security/CodeSignatureFormat.h"

namespace sec::diskimage {

namespace {

constexpr uint8_t kMagic[5] = {'k', 'o', 'l', 'y', 0};

uint32_t readBigEndian32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void writeBigEndian32(uint32_t value, uint8_t* p) {
    for (int i = 3; i >= 0; --i, value >>= 8) p[i] = static_cast<uint8_t>(value);
}

void writeBigEndian64(uint64_t value, uint8_t* p) {
    for (int i = 7; i >= 0; --i, value >>= 8) p[i] = static_cast<uint8_t>(value);
}

// [offset, offset + length) inside [0, end).
bool inside(uint64_t offset, uint64_t length, uint64_t end) { return offset <= end && length <= end - offset; }

}  // namespace

uint64_t readBigEndian64(const uint8_t* p) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
    return value;
}

bool hasMagic(const uint8_t* trailer) { return std::memcmp(trailer, kMagic, sizeof kMagic) == 0; }

std::optional<Trailer> parseTrailer(const uint8_t* bytes) {
    if (!hasMagic(bytes) || readBigEndian32(bytes + 4) != kVersion || readBigEndian32(bytes + 8) != kTrailerSize)
        return std::nullopt;
    Trailer trailer;
    trailer.dataForkOffset = readBigEndian64(bytes + kDataForkOffsetAt);
    trailer.dataForkLength = readBigEndian64(bytes + kDataForkLengthAt);
    std::memcpy(trailer.dataForkSha256.data(), bytes + kChecksumAt, trailer.dataForkSha256.size());
    trailer.propertyListOffset = readBigEndian64(bytes + kPropertyListOffsetAt);
    trailer.propertyListLength = readBigEndian64(bytes + kPropertyListLengthAt);
    trailer.signatureOffset = readBigEndian64(bytes + kSignatureOffsetAt);
    trailer.signatureLength = readBigEndian64(bytes + kSignatureLengthAt);
    return trailer;
}

TrailerBytes formatTrailer(const Trailer& trailer) {
    TrailerBytes bytes{};
    std::memcpy(bytes.data(), kMagic, 4);
    writeBigEndian32(kVersion, bytes.data() + 4);
    writeBigEndian32(kTrailerSize, bytes.data() + 8);
    writeBigEndian32(1, bytes.data() + 12);
    writeBigEndian64(trailer.dataForkOffset, bytes.data() + kDataForkOffsetAt);
    writeBigEndian64(trailer.dataForkLength, bytes.data() + kDataForkLengthAt);
    writeBigEndian32(kChecksumSha256, bytes.data() + kChecksumTypeAt);
    writeBigEndian32(256, bytes.data() + kChecksumBitsAt);
    std::memcpy(bytes.data() + kChecksumAt, trailer.dataForkSha256.data(), trailer.dataForkSha256.size());
    writeBigEndian64(trailer.propertyListOffset, bytes.data() + kPropertyListOffsetAt);
    writeBigEndian64(trailer.propertyListLength, bytes.data() + kPropertyListLengthAt);
    writeBigEndian64(trailer.signatureOffset, bytes.data() + kSignatureOffsetAt);
    writeBigEndian64(trailer.signatureLength, bytes.data() + kSignatureLengthAt);
    writeBigEndian64((trailer.dataForkLength + 511) / 512, bytes.data() + kSectorCountAt);
    return bytes;
}

TrailerBytes withoutSignatureFields(TrailerBytes bytes) {
    std::memset(bytes.data() + kSignatureOffsetAt, 0, 16);
    return bytes;
}

std::string checkRanges(const Trailer& trailer, uint64_t fileLength) {
    if (fileLength < kTrailerSize) return "the file is shorter than its trailer";
    const uint64_t end = fileLength - kTrailerSize;
    if (!inside(trailer.dataForkOffset, trailer.dataForkLength, end)) return "the data fork lies outside the image";
    if (trailer.dataForkLength == 0) return "the data fork is empty";
    if (trailer.dataForkOffset % 512 != 0) return "the data fork is not sector-aligned";
    if (!inside(trailer.propertyListOffset, trailer.propertyListLength, end))
        return "the property list lies outside the image";
    if (trailer.signatureLength != 0 && (!inside(trailer.signatureOffset, trailer.signatureLength, end) ||
                                         trailer.signatureOffset + trailer.signatureLength != end))
        return "the signature does not end at the trailer";
    return {};
}

std::optional<TrailerBytes> readTrailer(int fd, uint64_t& fileLength) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < kTrailerSize)
        return std::nullopt;
    fileLength = static_cast<uint64_t>(st.st_size);
    TrailerBytes bytes;
    if (!codesignature::preadAll(fd, bytes.data(), bytes.size(), static_cast<off_t>(fileLength - kTrailerSize)))
        return std::nullopt;
    return bytes;
}

}  // namespace sec::diskimage
