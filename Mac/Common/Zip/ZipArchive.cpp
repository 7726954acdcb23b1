/*
 * Finds and extracts entries of a zip file by way of its central directory. The ZipArchive
 * constructor searches for the end record from the back of the file, decodes the directory it
 * points to and indexes the names; lookups and listings then work from memory, and extraction goes
 * back to the disk. Extraction checks the entry's local header against the directory, then copies
 * or inflates the bytes. It moves the one position of a shared FileReadHelper and reuses the
 * archive's buffers and decoder, so two extractions on one archive must not overlap. Failures are
 * thrown as zipErrors, which the error-out forms turn into error values.
 */
#include "Mac/Common/Zip/ZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>

#include "Frameworks/Foundation/Text.h"
#include "Mac/Common/Logging/BXLog.h"

namespace {

constexpr uint32_t kEndRecordSignature = 0x06054b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint64_t kZip64LocatorSize = 20;
constexpr uint64_t kEndRecordSize = 22;
constexpr uint64_t kLowestEndRecordPosition = 47;
// Serves both as the read-ahead of FileReadHelper and as the number of positions examined in one
// step of the end record search.
constexpr size_t kBlockSize = 64 * 1024;
// DEFLATE cannot expand a byte into more than 1032 (a 258-byte match costs at least two bits).
constexpr uint64_t kMaxDeflateRatio = 1032;
// The CRC follows the decoder in slices small enough to still be in the cache.
constexpr uint32_t kInflateSlice = 256 * 1024;
// The compressed-bytes buffer kept between reads for the next entry.
constexpr size_t kKeptCompressedBuffer = 1024 * 1024;
// A stored entry read in slices passes through a slice this large: cached, and few calls for a large entry.
constexpr size_t kReadSlice = 1024 * 1024;

// [[noreturn]] lets functions that return a value, such as allocate, end a path in this call
// without a return after it.
[[noreturn]] void fail(zipErrors::Code code, std::string message) { throw zipErrors(code, std::move(message)); }

// Composed normal form, so that canonically equivalent names compare equal byte for byte.
std::string composed(const std::string& text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return text;
    utf8proc_uint8_t* out = nullptr;
    // utf8proc_map allocates the output with malloc, so both ways out must release it with
    // std::free. The result is not zero-terminated with these options, hence the length from n.
    // Example: "e" followed by U+0301 (three bytes) becomes the single "é" (two bytes).
    utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (n < 0 || !out) {
        std::free(out);
        return text;  // not UTF-8: compared by its bytes
    }
    std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    std::free(out);
    return result;
}

// Takes off one slash, as find does, so that the "not found" message shows the name that was
// looked up: "/a" gives "a", "//a" gives "/a".
std::string dropLeadingSlash(const std::string& name) {
    return !name.empty() && name.front() == '/' ? name.substr(1) : name;
}

// Buffers sized from a declared size: an allocation failure is a reader error, never the end of the process.
std::vector<uint8_t> allocate(uint64_t size, zipErrors::Code code, const char* message) {
    // std::vector throws length_error for a size above max_size() and bad_alloc when memory runs
    // out, so both have to be caught to give the caller's code.
    try {
        return std::vector<uint8_t>(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        fail(code, message);
    } catch (const std::length_error&) {
        fail(code, message);
    }
}

}  // namespace

// ---- zipErrors ----

zipErrors::zipErrors(Code code, std::string message) : code_(code), message_(std::move(message)) {
    // Built once here so that what(), which is noexcept, can return a pointer without allocating.
    // The pointer stays valid as long as the exception object does.
    description_ = std::string(caseName(code)) + ": " + message_;
}

// Just the domain and the number go into the error value; the message text stays with the
// exception.
ns::ErrorPtr zipErrors::error() const { return ns::Error::make(zipErrorsDomain, code_); }

std::string_view zipErrors::caseName(Code code) {
    // There is no default, so a compiler can warn when a new code has no name here. The return
    // after the switch serves numbers outside the enumeration.
    switch (code) {
        case ZE_MissingFile:
            return "ZE_MissingFile";
        case ZE_CDEndMissing:
            return "ZE_CDEndMissing";
        case ZE_InvalidDiskCount:
            return "ZE_InvalidDiskCount";
        case ZE_BadZipFile:
            return "ZE_BadZipFile";
        case ZE_NotEnoughData:
            return "ZE_NotEnoughData";
        case ZE_BadStringFormat:
            return "ZE_BadStringFormat";
        case ZE_BadFileName:
            return "ZE_BadFileName";
        case ZE_FileNotFound:
            return "ZE_FileNotFound";
        case ZE_UnsupportedCompression:
            return "ZE_UnsupportedCompression";
        case ZE_DecompressionFailed:
            return "ZE_DecompressionFailed";
        case ZE_NoSuchFolder:
            return "ZE_NoSuchFolder";
        case ZE_BadCRC:
            return "ZE_BadCRC";
    }
    return "zipErrors";
}

// ---- FileReadHelper ----

FileReadHelper::FileReadHelper(const std::string& zipFile) {
    // Non-blocking so that a FIFO cannot stall the open; only regular files are archives.
    fd_ = ::open(zipFile.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    // fstat asks about the descriptor already open, not the path again, so type and size belong to
    // the very file that will be read.
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A constructor that throws does not get its destructor run, so the descriptor has to be
        // closed here.
        close();
        fail(zipErrors::ZE_MissingFile, "Zip file " + zipFile + " could not be opened.");
    }
    // The size is taken once and the bounds checks rely on it. If the file shrinks later, pread
    // comes up short and readInto reports ZE_NotEnoughData.
    size_ = static_cast<uint64_t>(st.st_size);
}

FileReadHelper::~FileReadHelper() { close(); }

// May be called repeatedly: fd_ becomes -1, so the destructor does not close a descriptor number
// that may since belong to another file. After it, a non-empty read fails even if the block still
// holds the bytes.
void FileReadHelper::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Copies what the block holds, then reads a large remainder directly or refills the block for a
// small one. Example: with bytes 0 to 65,535 in the block, a read of 10 at 65,530 takes 6 from it,
// refills it from 65,536 and takes the other 4.
void FileReadHelper::readInto(uint8_t* out, uint64_t byteCount) {
    auto shortRead = [] { fail(zipErrors::ZE_NotEnoughData, "Read of file data failed."); };
    if (byteCount == 0) return;
    // seekToPos and skipBytes accept any position, so one past the end is caught here. It must be
    // tested before the subtraction, which would otherwise wrap to a huge unsigned number and let
    // the read through.
    if (fd_ < 0 || position_ > size_ || byteCount > size_ - position_) shortRead();
    // What the block already holds.
    if (position_ >= blockStart_ && position_ < blockStart_ + blockLength_) {
        uint64_t available = blockStart_ + blockLength_ - position_;
        uint64_t n = std::min(available, byteCount);
        std::memcpy(out, block_.data() + (position_ - blockStart_), static_cast<size_t>(n));
        out += n;
        byteCount -= n;
        position_ += n;
        if (byteCount == 0) return;
    }
    // pread takes the position as an argument, so position_ is the sole record of where reading
    // stands. A call may return fewer bytes than asked or be interrupted by a signal, hence the
    // loop; end of file or another error ends it, and the caller sees the short count.
    auto readAt = [&](uint8_t* dst, uint64_t count, uint64_t at) -> uint64_t {
        uint64_t done = 0;
        while (done < count) {
            ssize_t r = ::pread(fd_, dst + done, static_cast<size_t>(std::min<uint64_t>(count - done, 1u << 30)),
                                static_cast<off_t>(at + done));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            done += static_cast<uint64_t>(r);
        }
        return done;
    };
    // A remainder of at least a block goes straight into the caller's memory, sparing a copy. The
    // block keeps its old range, which stays valid for a later seek back.
    if (byteCount >= kBlockSize) {
        if (readAt(out, byteCount, position_) != byteCount) shortRead();
        position_ += byteCount;
        return;
    }
    block_.resize(kBlockSize);
    blockStart_ = position_;
    // The length is what really arrived, at most up to the end of the file, so the hit test above
    // does not serve stale bytes behind a short refill.
    blockLength_ =
        static_cast<size_t>(readAt(block_.data(), std::min<uint64_t>(kBlockSize, size_ - position_), position_));
    if (blockLength_ < byteCount) shortRead();
    std::memcpy(out, block_.data(), static_cast<size_t>(byteCount));
    position_ += byteCount;
}

std::vector<uint8_t> FileReadHelper::readData(uint64_t byteCount) {
    // Checked before allocating, though readInto checks again: a size declared larger than the
    // rest of the file must not cost memory first.
    if (fd_ < 0 || position_ > size_ || byteCount > size_ - position_)
        fail(zipErrors::ZE_NotEnoughData, "Read of file data failed.");
    std::vector<uint8_t> data = allocate(byteCount, zipErrors::ZE_NotEnoughData, "Read of file data failed.");
    readInto(data.data(), byteCount);
    return data;
}

uint64_t FileReadHelper::readNumber(unsigned byteCount) {
    uint8_t bytes[8] = {};
    byteCount = std::min(byteCount, 8u);
    readInto(bytes, byteCount);
    uint64_t value = 0;
    // The lowest byte comes first: 50 4b 05 06 gives 0x06054b50. The cast must precede the shift,
    // because shifting an int by up to 56 bits would be undefined.
    for (unsigned i = 0; i < byteCount; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return value;
}

namespace {

void readStringInto(FileReadHelper& helper, uint64_t byteCount, std::string& out) {
    // byteCount is compared with the file size first so that the subtraction cannot wrap. UTF-8 is
    // left to the callers, since readString and validateString judge it at different moments.
    if (byteCount > helper.fileSize() || helper.getFilePosition() > helper.fileSize() - byteCount)
        fail(zipErrors::ZE_NotEnoughData, "Read of file data failed.");
    try {
        out.resize(static_cast<size_t>(byteCount));
    } catch (const std::exception&) {
        fail(zipErrors::ZE_NotEnoughData, "Read of file data failed.");
    }
    helper.readInto(reinterpret_cast<uint8_t*>(out.data()), byteCount);
}

}  // namespace

// decode reads each entry name through here, so one name that is not valid UTF-8 makes the whole
// archive fail to open.
std::string FileReadHelper::readString(uint64_t byteCount) {
    std::string text;
    readStringInto(*this, byteCount, text);
    if (!ns::isValidUTF8(text)) fail(zipErrors::ZE_BadStringFormat, "Bad string format.");
    return text;
}

// The field is consumed as it is compared, so after a match the position stands on the next field.
void FileReadHelper::validateUInt16(uint16_t validateValue) {
    if (readUInt16() != validateValue) fail(zipErrors::ZE_BadZipFile, "validateUInt16(validateValue:)");
}

void FileReadHelper::validateUInt32(uint32_t validateValue) {
    if (readUInt32() != validateValue) fail(zipErrors::ZE_BadZipFile, "validateUInt32(validateValue:)");
}

void FileReadHelper::validateString(const std::string& validateValue) {
    // Reads as many bytes as the expected name has. Resizing scratch_ reuses its capacity, so
    // repeated checks seldom allocate.
    readStringInto(*this, validateValue.size(), scratch_);
    if (scratch_ == validateValue) return;
    // The same verdicts as reading the string and then comparing it.
    if (!ns::isValidUTF8(scratch_)) fail(zipErrors::ZE_BadStringFormat, "Bad string format.");
    fail(zipErrors::ZE_BadZipFile, "validateString(validateValue:)");
}

// Nothing is read or checked here: a skip past the end shows up as ZE_NotEnoughData at the next
// non-empty read.
void FileReadHelper::skipBytes(uint64_t byteCount) {
    if (byteCount > 0) seekToPos(position_ + byteCount);
}

// ---- CRC32 ----

uint32_t CRC32::checksum(const std::vector<uint8_t>& data) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const uint8_t* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        // zlib takes the length as a 32-bit uInt, which a size_t may exceed, so the data goes in
        // pieces of at most 1 GiB: 2.5 GiB takes three rounds. Empty data gives 0.
        uInt n = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        crc = crc32(crc, p, n);
        p += n;
        left -= n;
    }
    return static_cast<uint32_t>(crc);
}

// ---- ZipArchive ----

struct ZipArchive::InflateState {
    z_stream stream{};
    // True from a successful inflateInit2 until inflateEnd, so that the decoder's memory is
    // released once for each set-up.
    bool ready = false;
    ~InflateState() {
        if (ready) inflateEnd(&stream);
    }
};

// Defined here because the unique_ptr to InflateState needs the complete type to delete it, and
// the header just declares it.
ZipArchive::~ZipArchive() = default;

ZipArchive::ZipArchive(const std::string& zipFile) : helper_(std::make_unique<FileReadHelper>(zipFile)) {
    try {
        findCentralDirectoryEndRecord();
        helper_->seekToPos(endRecord_.centralDirectoryByteOffset);
        // decode leaves the position right behind the last record it read, which the next test
        // depends on. Example: 70,000 entries whose count was cut to 16 bits give 4,464; decoding
        // stops there, short of the directory's end, and the archive is refused.
        records_ = decode(*helper_, endRecord_.centralDirectoryRecordCount);
        // A count that does not cover the whole directory (more entries than 16 bits hold) would list only a part.
        if (helper_->getFilePosition() !=
            static_cast<uint64_t>(endRecord_.centralDirectoryByteOffset) + endRecord_.centralDirectorySize)
            fail(zipErrors::ZE_BadZipFile, "Corrupt zip file. The central directory does not end where its size says.");
    } catch (...) {
        helper_->close();
        throw;
    }
    // The map's keys point into these strings, and a short string keeps its characters inside the
    // object, so a vector that reallocated would leave the keys dangling. That is why the vector
    // is filled completely before the map is built.
    composedNames_.reserve(records_.files.size());
    for (const FileStoreDetail& file : records_.files) composedNames_.push_back(composed(file.filename));
    // emplace does not replace an existing key, so for a repeated name the first entry answers
    // lookups: "a", "b", "a" maps "a" to 0.
    for (size_t i = 0; i < composedNames_.size(); ++i) firstIndex_.emplace(composedNames_[i], i);
}

void ZipArchive::findCentralDirectoryEndRecord() {
    const uint64_t size = helper_->fileSize();
    // Refuses files under 69 bytes (47 + 22), an archive of nothing but an end record among them.
    // It also guarantees that top is at least 47, so the subtraction below cannot wrap.
    if (size < kLowestEndRecordPosition + kEndRecordSize)
        fail(zipErrors::ZE_CDEndMissing, "Corrupt zip file. Could not find central directory end record.");
    // Positions S-22 down to 47, nearest the end first, examined a block at a time.
    uint64_t top = size - kEndRecordSize;  // highest candidate
    std::vector<uint8_t> block;
    while (true) {
        // Each step covers 65,536 candidates, the last one whatever remains. For a file of 200,000
        // bytes top is 199,978 and low 134,443; the next step starts from 134,442.
        uint64_t low = top >= kLowestEndRecordPosition + kBlockSize ? top - kBlockSize + 1 : kLowestEndRecordPosition;
        helper_->seekToPos(low);
        // The range holds top - low + 1 candidates, and three more bytes complete the signature
        // that starts at top. Signatures lying across two steps are thus seen whole.
        block = helper_->readData(top - low + 4);
        // The comparison happens before the decrement, so p runs from top down to low inclusive
        // and the unsigned counter does not wrap.
        for (uint64_t p = top + 1; p-- > low;) {
            const uint8_t* b = block.data() + (p - low);
            uint32_t value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                             static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
            if (value != kEndRecordSignature) continue;
            traceWithin([p] { return "Found the end record at position " + std::to_string(p); }, zipLogCategory);
            // The signature nearest the end decides: if the record behind it does not hold up, the
            // search stops instead of going on to lower positions, and whatever the cause, the
            // caller gets ZE_CDEndMissing.
            try {
                helper_->seekToPos(p);
                endRecord_ = readEndRecord(*helper_);
            } catch (...) {
                fail(zipErrors::ZE_CDEndMissing, "Corrupt zip file. Could not find central directory end record.");
            }
            // Stands outside the try so that its ZE_BadZipFile reaches the caller and is not
            // turned into ZE_CDEndMissing.
            refuseZip64(p);
            return;
        }
        if (low == kLowestEndRecordPosition) break;
        top = low - 1;
    }
    fail(zipErrors::ZE_CDEndMissing, "Corrupt zip file. Could not find central directory end record.");
}

// Behind a Zip64 locator, all-ones fields are placeholders for values kept elsewhere; read as they stand
// they would give a part of the archive. Without a locator they are the values (65,535 entries exactly).
void ZipArchive::refuseZip64(uint64_t endRecordPosition) {
    const bool placeholders = endRecord_.centralDirectoryRecordCount == 0xFFFF ||
                              endRecord_.centralDirectorySize == 0xFFFFFFFF ||
                              endRecord_.centralDirectoryByteOffset == 0xFFFFFFFF;
    // The locator, when present, lies directly before the end record. The position test keeps the
    // subtraction below from wrapping.
    if (!placeholders || endRecordPosition < kZip64LocatorSize) return;
    helper_->seekToPos(endRecordPosition - kZip64LocatorSize);
    if (helper_->readUInt32() == kZip64LocatorSignature)
        fail(zipErrors::ZE_BadZipFile, "Zip64 archives are not supported.");
}

CentralDirectoryEndRecord ZipArchive::readEndRecord(FileReadHelper& helper) {
    CentralDirectoryEndRecord record;
    helper.validateUInt32(kEndRecordSignature);
    // Both disk numbers must be zero, and the count for this disk must equal the total read after
    // it, so one part of a split archive is refused. Reading stops before the comment length, so a
    // trailing comment has no effect.
    helper.validateUInt16(0);
    helper.validateUInt16(0);
    record.centralDirectoryRecordCount = helper.readUInt16();
    helper.validateUInt16(record.centralDirectoryRecordCount);
    record.centralDirectorySize = helper.readUInt32();
    record.centralDirectoryByteOffset = helper.readUInt32();
    return record;
}

// Reads the records back to back from the current position. Each takes 46 fixed bytes plus its
// name, extra field and comment, so a five-letter name with nothing else takes 51. A wrong length
// puts the next read off its place, where the signature check is there to notice it.
CentralDirectoryRecord ZipArchive::decode(FileReadHelper& helper, uint16_t recordCount) {
    CentralDirectoryRecord record;
    record.files.reserve(recordCount);
    for (uint32_t i = 0; i < recordCount; ++i) {
        FileStoreDetail file;
        helper.validateUInt32(kCentralHeaderSignature);
        helper.skipBytes(6);
        file.compressionMethod = helper.readUInt16();
        helper.skipBytes(4);
        file.crc = helper.readUInt32();
        file.compressedSize = helper.readUInt32();
        file.uncompressedSize = helper.readUInt32();
        uint16_t nameLength = helper.readUInt16();
        if (nameLength == 0) fail(zipErrors::ZE_BadFileName, "Bad filename.");
        uint64_t extraLength = helper.readUInt16();
        uint64_t commentLength = helper.readUInt16();
        // The disk on which the entry starts, which must be the first as in the end record.
        helper.validateUInt16(0);
        helper.skipBytes(6);
        // Counted from the start of the file: seekToEntryData seeks to it as it stands.
        file.offset = helper.readUInt32();
        file.filename = helper.readString(nameLength);
        helper.skipBytes(extraLength + commentLength);
        record.files.push_back(std::move(file));
    }
    return record;
}

// Returns a pointer into records_, which does not change after construction, so it stays valid for
// the life of the archive. Null means there is no such entry.
const FileStoreDetail* ZipArchive::find(const std::string& filename) const {
    std::string_view wanted(filename);
    if (!wanted.empty() && wanted.front() == '/') wanted.remove_prefix(1);
    // ASCII is its own composed form: most lookups need no copy of the name.
    std::string normalized;
    if (!std::all_of(wanted.begin(), wanted.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        // normalized is declared outside this block because wanted goes on viewing it during the
        // lookup below.
        normalized = composed(std::string(wanted));
        wanted = normalized;
    }
    const auto hit = firstIndex_.find(wanted);
    return hit == firstIndex_.end() ? nullptr : &records_.files[hit->second];
}

bool ZipArchive::hasFile(const std::string& filename) const { return find(filename) != nullptr; }

// The size comes from the directory without touching the file. getFileData returns exactly this
// many bytes or throws, so a limit checked against it holds for the result. An empty entry gives
// 0, a missing one no value.
std::optional<uint32_t> ZipArchive::getFileSize(const std::string& filename) const {
    const FileStoreDetail* record = find(filename);
    if (!record) return std::nullopt;
    return record->uncompressedSize;
}

const FileStoreDetail& ZipArchive::findOrFail(const std::string& filename) const {
    const FileStoreDetail* record = find(filename);
    if (!record) fail(zipErrors::ZE_FileNotFound, "File " + dropLeadingSlash(filename) + " not found in archive");
    return *record;
}

std::vector<uint8_t> ZipArchive::getFileData(const std::string& filename, bool checkCrc) {
    return trace(filename, true, zipLogCategory, __FILE__, __func__, __LINE__,
                 [&] { return readChecked(findOrFail(filename), checkCrc); });
}

// The sum is compared with the directory's CRC, which seekToEntryData has already required the
// local header to repeat.
std::vector<uint8_t> ZipArchive::readChecked(const FileStoreDetail& record, bool checkCrc) {
    uint32_t crc = 0;
    std::vector<uint8_t> result = readEntry(record, checkCrc ? &crc : nullptr);
    if (checkCrc && crc != record.crc) fail(zipErrors::ZE_BadCRC, "Archive CRC does not match calculated CRC.");
    return result;
}

void ZipArchive::readFileData(const std::string& filename, bool checkCrc, const Sink& sink) {
    trace(filename, true, zipLogCategory, __FILE__, __func__, __LINE__, [&] {
        const FileStoreDetail& record = findOrFail(filename);
        // Methods other than stored and deflate also take this path and end in
        // ZE_UnsupportedCompression inside readEntry.
        if (record.compressionMethod != 0) {
            // Deflated entries are the package's texts, small: decoded whole as before.
            const std::vector<uint8_t> data = readChecked(record, checkCrc);
            // An empty entry does not call sink, here or in the loop for stored entries.
            if (!data.empty()) sink(data.data(), data.size());
            return;
        }
        seekToEntryData(record);
        // Reused rather than allocated per entry: a fresh buffer of an entry's size costs a zeroing pass and
        // a page fault every 4 KiB before the first byte is read into it.
        if (slice_.size() < kReadSlice) slice_.resize(kReadSlice);
        uLong sum = crc32(0L, Z_NULL, 0);
        // Each slice continues where the last one left the helper, so sink must not read from this
        // archive. An entry of 2.5 MiB arrives as 1 MiB, 1 MiB and 512 KiB.
        for (uint64_t left = record.compressedSize; left > 0;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, kReadSlice));
            helper_->readInto(slice_.data(), n);
            if (checkCrc) sum = crc32(sum, slice_.data(), static_cast<uInt>(n));
            sink(slice_.data(), n);
            left -= n;
        }
        if (checkCrc && static_cast<uint32_t>(sum) != record.crc)
            fail(zipErrors::ZE_BadCRC, "Archive CRC does not match calculated CRC.");
    });
}

// Leaves the helper on the first byte of the entry's data, which readEntry and readFileData rely
// on, so nothing may move the position between this call and their reads.
void ZipArchive::seekToEntryData(const FileStoreDetail& record) {
    FileReadHelper& helper = *helper_;
    helper.seekToPos(record.offset);
    helper.validateUInt32(kLocalHeaderSignature);
    helper.skipBytes(4);
    helper.validateUInt16(record.compressionMethod);
    helper.skipBytes(4);
    // The local header has to repeat the directory's CRC and sizes. An entry written with a data
    // descriptor usually has zeros here and so fails with ZE_BadZipFile.
    helper.validateUInt32(record.crc);
    helper.validateUInt32(record.compressedSize);
    helper.validateUInt32(record.uncompressedSize);
    helper.skipBytes(2);
    uint64_t extraLength = helper.readUInt16();
    helper.validateString(record.filename);
    helper.skipBytes(extraLength);

    // Sizes no archive can hold are refused before a buffer is made for them.
    const uint64_t position = helper.getFilePosition();
    // The skips above may have gone past the end unnoticed, so the position is tested before it is
    // subtracted.
    if (position > helper.fileSize() || record.compressedSize > helper.fileSize() - position)
        fail(zipErrors::ZE_NotEnoughData, "Read of file data failed.");
    // The product is computed in 64 bits and cannot overflow. A deflated entry of 100 bytes may
    // declare at most 103,200, and one of 0 bytes must declare 0. Other methods pass here and are
    // refused in readEntry.
    if ((record.compressionMethod == 0 && record.uncompressedSize != record.compressedSize) ||
        (record.compressionMethod == 8 &&
         static_cast<uint64_t>(record.uncompressedSize) > kMaxDeflateRatio * record.compressedSize))
        fail(zipErrors::ZE_DecompressionFailed, "File decompression failed.");
}

std::vector<uint8_t> ZipArchive::readEntry(const FileStoreDetail& record, uint32_t* crc) {
    seekToEntryData(record);
    if (record.compressionMethod == 0) {
        std::vector<uint8_t> data = helper_->readData(record.compressedSize);
        if (crc) *crc = CRC32::checksum(data);
        return data;
    }
    // Compressed bytes only pass through on their way to the decoder: one buffer serves every read (a
    // container reads hundreds of parts), and only a large one is let go afterwards.
    try {
        compressed_.resize(record.compressedSize);
    } catch (const std::exception&) {
        compressed_ = {};
        fail(zipErrors::ZE_NotEnoughData, "Read of file data failed.");
    }
    struct Release {
        std::vector<uint8_t>& buffer;
        ~Release() {
            if (buffer.capacity() > kKeptCompressedBuffer) buffer = {};
        }
    } release{compressed_};
    helper_->readInto(compressed_.data(), record.compressedSize);
    // Comes after the header checks and the read, so a damaged entry with an unknown method
    // reports the damage first.
    if (record.compressionMethod != 8)
        fail(zipErrors::ZE_UnsupportedCompression,
             "Decompression algorithm " + std::to_string(record.compressionMethod) + " unsupported");
    return inflateEntry(compressed_, record, crc);
}

std::vector<uint8_t> ZipArchive::inflateEntry(const std::vector<uint8_t>& sourceData, const FileStoreDetail& record,
                                              uint32_t* crc) {
    std::vector<uint8_t> result =
        allocate(record.uncompressedSize, zipErrors::ZE_DecompressionFailed, "File decompression failed.");
    // A container reads hundreds of small entries: one decoder state, reset, spares its allocation each.
    if (!inflater_) inflater_ = std::make_unique<InflateState>();
    z_stream& stream = inflater_->stream;
    if (!inflater_->ready) {
        stream = z_stream{};
        // Negative window bits select raw deflate, without zlib's header and trailing checksum,
        // which is how zip entries are stored.
        if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
            fail(zipErrors::ZE_DecompressionFailed, "File decompression failed.");
        inflater_->ready = true;
    } else if (inflateReset(&stream) != Z_OK) {
        fail(zipErrors::ZE_DecompressionFailed, "File decompression failed.");
    }
    stream.next_in = const_cast<Bytef*>(sourceData.data());
    // The cast loses nothing: the buffer was sized from a 32-bit compressedSize.
    stream.avail_in = static_cast<uInt>(sourceData.size());
    stream.next_out = result.data();
    // The decoder writes at most the declared size; more data in the stream is cut there (the CRC decides).
    int status = Z_OK;
    uLong sum = crc32(0L, Z_NULL, 0);
    // total_out starts at 0 after both set-up and reset. An entry of 600 KiB is decoded as 256,
    // 256 and 88 KiB, the last call with Z_FINISH.
    while (stream.total_out < result.size()) {
        Bytef* slice = stream.next_out;
        const uint64_t left = result.size() - stream.total_out;
        stream.avail_out = static_cast<uInt>(std::min<uint64_t>(left, kInflateSlice));
        // Finishing in the call that can hold the rest spares the decoder its 32 KiB window and the copy of
        // the output into it (the whole entry, when it fits one slice).
        status = inflate(&stream, left <= kInflateSlice ? Z_FINISH : Z_NO_FLUSH);
        // slice still points to where the call began writing, so the difference is exactly what it
        // produced, also when it stopped early.
        if (crc) sum = crc32(sum, slice, static_cast<uInt>(stream.next_out - slice));
        if (status != Z_OK) break;  // end of stream, an error, or no progress possible
    }
    if (crc) *crc = static_cast<uint32_t>(sum);
    const uint64_t written = stream.total_out;
    // An entry of more than one slice made zlib set up its window; kept, it would be refilled by every
    // later entry, so the state goes and the next entry starts afresh.
    if (result.size() > kInflateSlice) {
        inflateEnd(&stream);
        inflater_->ready = false;
    }
    // Z_BUF_ERROR is accepted because Z_FINISH gives it when the output is full before the stream
    // has ended. A stream cut short can give the same status, but then written falls below the
    // declared size and the entry fails.
    if (written != result.size() || (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR))
        fail(zipErrors::ZE_DecompressionFailed, "File decompression failed.");
    return result;
}

// Names as the archive spells them, in directory order and with repeats, unlike the listings,
// which come composed, sorted and without repeats.
std::vector<std::string> ZipArchive::getEntryNames() const {
    std::vector<std::string> names;
    names.reserve(records_.files.size());
    for (const FileStoreDetail& file : records_.files) names.push_back(file.filename);
    return names;
}

std::vector<std::string> ZipArchive::listFolders(const std::string& rootFolder) const {
    return findChildren(rootFolder, FindEntries::foldersOnly);
}

std::vector<std::string> ZipArchive::listFiles(const std::string& rootFolder) const {
    return findChildren(rootFolder, FindEntries::filesOnly);
}

std::vector<std::string> ZipArchive::findChildren(const std::string& rootFolder, FindEntries find) const {
    std::string folder = composed(rootFolder);
    // The closing slash keeps folder "a" from matching "ab/x". An empty name and "/" both stand
    // for the root, where nothing is cut off the names.
    if (folder.empty() || folder.back() != '/') folder += '/';
    const bool root = folder == "/";
    const size_t prefix = root ? 0 : folder.size();
    auto noSuchFolder = [&] {
        fail(zipErrors::ZE_NoSuchFolder, "Requested folder " + rootFolder + " does not exist in archive.");
    };
    // Without entries even the root counts as missing.
    if (records_.files.empty()) noSuchFolder();
    bool found = false;
    std::set<std::string> children;
    for (const std::string& name : composedNames_) {
        if (!root && name.compare(0, folder.size(), folder) != 0) continue;
        // Set before the length test, so an entry for the folder itself, such as "a/", makes an
        // empty folder give an empty list and not ZE_NoSuchFolder.
        found = true;
        if (name.size() <= prefix) continue;
        const std::string rest = name.substr(prefix);
        const size_t slash = rest.find('/');
        if (slash != std::string::npos) {
            // What precedes the next slash is a direct subfolder, even if it has no entry of its
            // own. With "a/x", "a/b/y" and "a/b/z", folder "a" has the file "x" and, once thanks
            // to the set, the folder "b". A name that starts with a slash at this point has no
            // folder name to give and is left out.
            if (find != FindEntries::filesOnly && slash >= 1) children.insert(rest.substr(0, slash));
        } else if (find != FindEntries::foldersOnly) {
            children.insert(rest);
        }
    }
    if (!found) noSuchFolder();
    return {children.begin(), children.end()};
}

// ---- error-out forms ----

std::shared_ptr<ZipArchive> ZipArchive::initWithZipFile(const std::string& zipFile, ns::ErrorPtr* error) {
    // Just zipErrors becomes an error value; other exceptions, such as running out of memory while
    // the names are stored, pass on to the caller.
    try {
        return std::make_shared<ZipArchive>(zipFile);
    } catch (const zipErrors& e) {
        ns::setError(error, e.error());
    }
    return nullptr;
}

std::optional<ns::Data> ZipArchive::getFileDataWithFilename(const std::string& filename, ns::ErrorPtr* error,
                                                            bool checkCrc) {
    // An empty entry gives a value holding no bytes, so callers must test the optional itself to
    // tell it from a failure.
    try {
        return getFileData(filename, checkCrc);
    } catch (const zipErrors& e) {
        ns::setError(error, e.error());
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> ZipArchive::listFoldersWithRootFolder(const std::string& rootFolder,
                                                                              ns::ErrorPtr* error) const {
    // A folder that exists but has no subfolders gives an empty list; no value means that the call
    // failed.
    try {
        return listFolders(rootFolder);
    } catch (const zipErrors& e) {
        ns::setError(error, e.error());
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> ZipArchive::listFilesWithRootFolder(const std::string& rootFolder,
                                                                            ns::ErrorPtr* error) const {
    try {
        return listFiles(rootFolder);
    } catch (const zipErrors& e) {
        ns::setError(error, e.error());
    }
    return std::nullopt;
}
