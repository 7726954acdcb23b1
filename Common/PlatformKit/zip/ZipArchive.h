#pragma once
// pk::CZipArchive: a read-only zip archive on disk. Every failure of the reader is thrown as a
// pk::CArgumentException whose text names the reader's error domain and case number.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Optional.h"

namespace pk {

class CZipArchiveImpl;

class CZipArchive {
public:
    // Opens the archive; throws pk::CArgumentException (parameter "path") when it cannot.
    explicit CZipArchive(const std::string& path);
    ~CZipArchive();
    CZipArchive(const CZipArchive&) = delete;
    CZipArchive& operator=(const CZipArchive&) = delete;

    // A leading "/" of a name is dropped once; folder entries end in "/"; of two entries with one name
    // the first is used.
    std::vector<uint8_t> GetFileData(const std::string& name) const;
    // The same without the CRC-32 check, for a caller that compares the bytes with a digest it trusts
    // (a corrupted entry still fails there, or to inflate).
    std::vector<uint8_t> GetFileDataCheckedByCaller(const std::string& name) const;
    // The entry's bytes handed to sink in slices (a large stored entry is never whole in memory); they
    // count only when the call returns. With checkCrc false, for a caller that checks a trusted digest.
    using Sink = std::function<void(const uint8_t* bytes, size_t size)>;
    void ReadFileData(const std::string& name, const Sink& sink, bool checkCrc = true) const;
    bool HasFile(const std::string& name) const;
    // Every entry name in central directory order, folders and duplicates included.
    std::vector<std::string> GetEntryNames() const;
    // The entry's declared uncompressed size (empty when there is no such entry), known before extracting.
    qvstd::optional<uint64_t> GetEntrySize(const std::string& name) const;

private:
    std::unique_ptr<CZipArchiveImpl> m_impl;
};

}  // namespace pk
