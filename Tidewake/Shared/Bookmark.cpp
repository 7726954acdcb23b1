/*
 * Turns a file's identity into a flat byte record and gives the path back only while stat still
 * reports the same device and inode. Both directions share one layout, so the write order, the
 * header size and the fixed read offsets have to agree. Failures leave as nullopt with an error in
 * the platform's file domain.
 */
#include "Tidewake/Shared/Bookmark.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tidewake {
namespace {

constexpr char kMagic[4] = {'B', 'X', 'B', 'M'};
constexpr uint8_t kVersion = 1;
// 4 + 1 + 8 + 8 + 2 = 23 bytes: device at 5, inode at 13, path length at 21, then the path itself.
constexpr std::size_t kHeaderSize = sizeof kMagic + 1 + 8 + 8 + 2;
constexpr std::size_t kMaxPath = 4095;

// The platform's file errors: no such file, and data that cannot be read.
constexpr int64_t kNoSuchFile = 260;
constexpr int64_t kCorruptFile = 259;
constexpr std::string_view kFileErrorDomain = "NSCocoaErrorDomain";

void putLittleEndian(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Each byte is widened before the shift, since an int could not be shifted by 32 or more. Bytes 2C
// 01 give 0x2C + 0x100 = 300.
uint64_t getLittleEndian(const uint8_t* in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= uint64_t(in[i]) << (8 * i);
    return value;
}

ns::ErrorPtr missing(const std::string& path, int err) {
    return ns::Error::make(kFileErrorDomain, kNoSuchFile,
                           "The file \u201c" + path + "\u201d couldn\u2019t be opened: " + std::strerror(err));
}

}  // namespace

std::optional<std::vector<uint8_t>> makeBookmark(const std::filesystem::path& path, ns::ErrorPtr* error) {
    const std::string text = path.lexically_normal().string();
    // The size limit also keeps the length within its two bytes. A NUL would make stat see a
    // shorter path than the one stored.
    if (!path.is_absolute() || text.size() > kMaxPath || text.find('\0') != std::string::npos) {
        ns::setError(error, ns::Error::make(kFileErrorDomain, kNoSuchFile, "Not an absolute file path: " + text));
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(text.c_str(), &info) != 0) {
        ns::setError(error, missing(text, errno));
        return std::nullopt;
    }
    std::vector<uint8_t> bookmark(kMagic, kMagic + sizeof kMagic);
    bookmark.push_back(kVersion);
    putLittleEndian(bookmark, info.st_dev, 8);
    putLittleEndian(bookmark, info.st_ino, 8);
    putLittleEndian(bookmark, text.size(), 2);
    bookmark.insert(bookmark.end(), text.begin(), text.end());
    return bookmark;
}

std::optional<std::filesystem::path> resolveBookmark(const std::vector<uint8_t>& bookmark, ns::ErrorPtr* error) {
    // The size is tested first, so neither memcmp nor the fixed offsets read past the end.
    if (bookmark.size() < kHeaderSize || std::memcmp(bookmark.data(), kMagic, sizeof kMagic) != 0 ||
        bookmark[4] != kVersion) {
        ns::setError(error, ns::Error::make(kFileErrorDomain, kCorruptFile, "The bookmark data is not a bookmark."));
        return std::nullopt;
    }
    const uint64_t device = getLittleEndian(bookmark.data() + 5, 8);
    const uint64_t inode = getLittleEndian(bookmark.data() + 13, 8);
    const std::size_t length = getLittleEndian(bookmark.data() + 21, 2);
    const std::string path(bookmark.begin() + kHeaderSize, bookmark.end());
    // The stored length must match exactly, so a cut or extended record is refused. The zero test
    // precedes front(), which is undefined on an empty string.
    if (length != path.size() || length == 0 || length > kMaxPath || path.front() != '/' ||
        path.find('\0') != std::string::npos) {
        ns::setError(error, ns::Error::make(kFileErrorDomain, kCorruptFile, "The bookmark data is damaged."));
        return std::nullopt;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        ns::setError(error, missing(path, errno));
        return std::nullopt;
    }
    // A file saved by renaming a new one over it has another inode, so its bookmark stops
    // resolving although the path exists.
    if (uint64_t(info.st_dev) != device || uint64_t(info.st_ino) != inode) {
        ns::setError(error, ns::Error::make(kFileErrorDomain, kNoSuchFile,
                                            "The file \u201c" + path + "\u201d is no longer the bookmarked file."));
        return std::nullopt;
    }
    return std::filesystem::path(path);
}

}  // namespace tidewake
