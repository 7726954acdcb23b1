// ZipArchive: the system's own strict, read-only reader of zip archives on disk (single disk, no Zip64,
// methods stored and deflate, no data descriptors). It reads the whole central directory when it is made,
// keeps the file open for its life and verifies every extraction against the entry's CRC-32.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"

// The reader's failures: a case number and its message text.
class zipErrors : public std::exception {
public:
    enum Code : int64_t {
        ZE_MissingFile = 0,
        ZE_CDEndMissing = 1,
        ZE_InvalidDiskCount = 2,  // reserved, never raised
        ZE_BadZipFile = 3,
        ZE_NotEnoughData = 4,
        ZE_BadStringFormat = 5,
        ZE_BadFileName = 6,
        ZE_FileNotFound = 7,
        ZE_UnsupportedCompression = 8,
        ZE_DecompressionFailed = 9,
        ZE_NoSuchFolder = 10,
        ZE_BadCRC = 11,
    };

    zipErrors(Code code, std::string message);

    Code code() const { return code_; }
    const std::string& message() const { return message_; }
    // "<case name>: <message>", what trace lines show.
    const char* what() const noexcept override { return description_.c_str(); }
    // The error value that crosses to other layers: domain "qvagentd.zipErrors", the case number as code.
    ns::ErrorPtr error() const;

    static std::string_view caseName(Code code);

private:
    Code code_;
    std::string message_;
    std::string description_;
};

inline constexpr std::string_view zipErrorsDomain = "qvagentd.zipErrors";
inline constexpr std::string_view zipLogCategory = "Zip";

enum class FindEntries : int { filesOnly = 0, foldersOnly = 1, filesAndFolders = 2 };

struct CentralDirectoryEndRecord {
    uint32_t centralDirectorySize = 0;
    uint16_t centralDirectoryRecordCount = 0;
    uint32_t centralDirectoryByteOffset = 0;
};

struct FileStoreDetail {
    std::string filename;
    uint64_t offset = 0;
    uint32_t crc = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint16_t compressionMethod = 0;
};

struct CentralDirectoryRecord {
    std::vector<FileStoreDetail> files;
};

// The open archive file. Numbers are unsigned little-endian; every read starts at the current position
// and advances it. Small reads are served from a block buffer.
class FileReadHelper {
public:
    explicit FileReadHelper(const std::string& zipFile);  // ZE_MissingFile
    ~FileReadHelper();
    FileReadHelper(const FileReadHelper&) = delete;
    FileReadHelper& operator=(const FileReadHelper&) = delete;

    std::vector<uint8_t> readData(uint64_t byteCount);
    // Reads exactly byteCount bytes into out (ZE_NotEnoughData when fewer come).
    void readInto(uint8_t* out, uint64_t byteCount);
    uint64_t readNumber(unsigned byteCount);
    uint16_t readUInt16() { return static_cast<uint16_t>(readNumber(2)); }
    uint32_t readUInt32() { return static_cast<uint32_t>(readNumber(4)); }
    std::string readString(uint64_t byteCount);
    void validateUInt16(uint16_t validateValue);
    void validateUInt32(uint32_t validateValue);
    // Compares in place: a header's name is checked on every read of its entry.
    void validateString(const std::string& validateValue);
    uint64_t getFilePosition() const { return position_; }
    void seekToPos(uint64_t filePosition) { position_ = filePosition; }
    void skipBytes(uint64_t byteCount);
    uint64_t fileSize() const { return size_; }
    void close();

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    uint64_t position_ = 0;
    std::vector<uint8_t> block_;
    uint64_t blockStart_ = 0;
    size_t blockLength_ = 0;
    std::string scratch_;  // the name validateString reads, kept between reads
};

struct CRC32 {
    static uint32_t checksum(const std::vector<uint8_t>& data);
};

class ZipArchive {
public:
    // Opens the archive and reads its whole central directory; throws zipErrors.
    explicit ZipArchive(const std::string& zipFile);
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    // A leading "/" is dropped once; names compare canonically (composed Unicode forms).
    bool hasFile(const std::string& filename) const;
    // The entry's declared uncompressed size, so a caller can refuse an entry before extracting it.
    std::optional<uint32_t> getFileSize(const std::string& filename) const;
    // Without checkCrc the entry's CRC-32 is neither computed nor compared: for a caller that compares the
    // bytes with a stronger digest it trusts.
    std::vector<uint8_t> getFileData(const std::string& filename, bool checkCrc = true);
    // The same bytes handed to sink in slices; a stored entry passes through one reused slice and is never
    // whole in memory. The bytes count only when the call returns: a bad CRC or a short read throws after
    // sink has seen some of them.
    using Sink = std::function<void(const uint8_t* bytes, size_t size)>;
    void readFileData(const std::string& filename, bool checkCrc, const Sink& sink);
    std::vector<std::string> getEntryNames() const;
    std::vector<std::string> listFolders(const std::string& rootFolder) const;
    std::vector<std::string> listFiles(const std::string& rootFolder) const;

    // The error-out forms: on failure the error is stored and there is no result.
    static std::shared_ptr<ZipArchive> initWithZipFile(const std::string& zipFile, ns::ErrorPtr* error);
    bool hasFileWithFilename(const std::string& filename) const { return hasFile(filename); }
    std::optional<ns::Data> getFileDataWithFilename(const std::string& filename, ns::ErrorPtr* error,
                                                    bool checkCrc = true);
    std::optional<std::vector<std::string>> listFoldersWithRootFolder(const std::string& rootFolder,
                                                                      ns::ErrorPtr* error) const;
    std::optional<std::vector<std::string>> listFilesWithRootFolder(const std::string& rootFolder,
                                                                    ns::ErrorPtr* error) const;

    const CentralDirectoryEndRecord& endRecord() const { return endRecord_; }
    const CentralDirectoryRecord& records() const { return records_; }

private:
    void findCentralDirectoryEndRecord();
    void refuseZip64(uint64_t endRecordPosition);
    static CentralDirectoryEndRecord readEndRecord(FileReadHelper& helper);
    static CentralDirectoryRecord decode(FileReadHelper& helper, uint16_t recordCount);
    const FileStoreDetail* find(const std::string& filename) const;
    // Checks the entry's local header and stands on its stored bytes.
    void seekToEntryData(const FileStoreDetail& record);
    // Reads and decodes by the entry's method; crc, when given, receives the CRC-32 of the result.
    std::vector<uint8_t> readEntry(const FileStoreDetail& record, uint32_t* crc);
    // The entry whole, its CRC checked when asked.
    std::vector<uint8_t> readChecked(const FileStoreDetail& record, bool checkCrc);
    std::vector<uint8_t> inflateEntry(const std::vector<uint8_t>& sourceData, const FileStoreDetail& record,
                                      uint32_t* crc);
    std::vector<std::string> findChildren(const std::string& rootFolder, FindEntries find) const;
    const FileStoreDetail& findOrFail(const std::string& filename) const;

    CentralDirectoryEndRecord endRecord_;
    CentralDirectoryRecord records_;
    std::unique_ptr<FileReadHelper> helper_;
    // The names in composed normal form, parallel to records_.files, for canonical comparison.
    std::vector<std::string> composedNames_;
    // Composed name -> index of its first entry: a lookup per part read, hundreds per container. Ordered,
    // so that names chosen to collide cannot make lookups slow. The keys view composedNames_, which is
    // filled once and never grows.
    std::map<std::string_view, size_t> firstIndex_;
    // The last entry's compressed bytes (kept for the next read unless large).
    std::vector<uint8_t> compressed_;
    // The slice a stored entry is read through by readFileData.
    std::vector<uint8_t> slice_;
    // The decoder, set up on the first deflated entry and reset for each next one.
    struct InflateState;
    std::unique_ptr<InflateState> inflater_;
};
