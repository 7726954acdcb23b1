#pragma once

#include "Common/PlatformKit/core/UtcDateTime.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pk::io {

// Whole-file operations. Every failure throws pk::CInvalidOperationException (or
// pk::CArgumentException where noted) carrying the system's error text.
class CFile {
public:
    // Copies a file, link or folder (with its content). Never replaces an existing destination unless
    // overwrite is set; a folder at the destination is never replaced. A file is copied into a sibling
    // and renamed into place, so the destination is never seen half-written.
    static void Copy(const std::string& source, const std::string& destination, bool overwrite);
    // Removes a file, a link (not its target) or a folder with its content. A missing path throws
    // pk::CArgumentException only when mustExist is set.
    static void Delete(const std::string& path, bool mustExist);
    // A file or folder exists at the path (links followed). Never throws.
    static bool Exists(const std::string& path);
    static uint64_t GetSize(const std::string& path);
    // Renames; across file systems it copies and deletes, which only allowCopy permits.
    static void Move(const std::string& source, const std::string& destination, bool overwrite, bool allowCopy);
    // Renames within one file system unless something is at the destination: false then, nothing moved.
    // Every other failure throws.
    static bool MoveIfAbsent(const std::string& source, const std::string& destination);
    static std::vector<uint8_t> Read(const std::string& path);
    // Replaces the file atomically: the bytes go to a hidden sibling that is flushed and renamed over
    // the path. The file keeps the old file's permissions, else is the owner's alone (0600).
    static void Write(const std::string& path, const void* bytes, size_t count);
    // Clears every group and others bit; never adds a bit.
    static void MakeOwnerOnly(const std::string& path);
    static CUtcDateTime GetModificationDate(const std::string& path);
    static void SetModificationDate(const std::string& path, const CUtcDateTime& date);
};

}  // namespace pk::io
