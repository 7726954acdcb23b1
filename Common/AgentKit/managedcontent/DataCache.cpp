/*
 * Keeps named items on disk as a data file and a small JSON metadata file each, and hands them out
 * under read and write locks held in memory. FindOrCreate takes an item's write lock, makes its
 * files if needed and returns a handle that unlocks it; updates through that handle replace
 * metadata and data by renames and restore the old metadata on failure. m_itemsMutex guards the
 * lock table and the running total size, and m_policyMutex guards the cache policy. As the lock
 * table lives in the object, locks hold between threads sharing one cache, not between two caches
 * on one root.
 */
#include "Common/AgentKit/managedcontent/DataCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include "Common/AgentKit/managedcontent/ErrorText.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/Json.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/Trace.h"
#include "Common/PlatformKit/io/Directory.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/io/Path.h"

namespace ak::ManagedContent {

using pk::io::CDirectory;
using pk::io::CFile;
using pk::io::CPath;

namespace {

// A metadata file is a few hundred bytes; a damaged folder must not make the daemon read a huge one.
constexpr size_t kMaxMetadataFileSize = 64 * 1024;
// Copies of new data and new metadata records are written under these names beside their targets; no
// item's file name can take them (item names never start with a dot), and construction removes them.
constexpr const char* kDataCopyPrefix = ".copy-";
constexpr const char* kMetadataWritePrefix = ".write-";
// CreateBeside ends its names with this extension and the constructor lists leftovers by it, so
// both must keep using the same one.
constexpr const char* kTemporaryExtension = "part";

std::string SystemErrorText(int code) { return std::error_code(code, std::generic_category()).message(); }

// The 64 characters a file name keeps as they are; a leading dot is escaped too, so that no name is
// "." or ".." or hidden.
std::string EscapeFileName(const std::string& text, bool lowerCase) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string name;
    name.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Only ASCII letters are lowered, as in NormalizeItemIdentifier; the two must agree, or
        // identifiers that share a lock could get different files.
        if (lowerCase && c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          (c == '.' && i != 0);
        if (kept) {
            name += static_cast<char>(c);
        } else {
            name += '#';
            name += kHex[c >> 4];
            name += kHex[c & 0x0F];
        }
    }
    return name;
}

// The whole metadata file and its size; a file beyond a metadata file's size is not read.
// With `missing`, a file that does not exist gives "" and sets it instead of failing.
std::string ReadMetadataText(const std::string& path, uint64_t* fileSize = nullptr, bool* missing = nullptr) {
    // The error code comes in as an argument, so it is read from errno before formatting the
    // message or closing the descriptor can change it.
    auto fail = [&](int code) {
        throw pk::CArgumentException("filepath",
                                     pk::CString::Format("Could not open cache metadata file '%s': %s (%d)",
                                                         path.c_str(), SystemErrorText(code).c_str(), code),
                                     "ReadItemMetadataFromFile", __FILE__, __LINE__);
    };
    // Non-blocking: a fifo planted in the folder must not hold the caller. A folder fails at the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // Without `missing` an absent file falls through to the next check and throws like any other
    // open failure.
    if (fd < 0 && errno == ENOENT && missing) {
        *missing = true;
        return std::string();
    }
    if (fd < 0) fail(errno);
    // Closes the descriptor on each way out, including the throws from fail inside the loop.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) break;  // a fifo without a writer
        if (got < 0) fail(errno);
        if (got == 0) break;
        // Checked before the append, so the text never grows past the limit: exactly 65536 bytes
        // still pass, and one more fails with EFBIG.
        if (text.size() + static_cast<size_t>(got) > kMaxMetadataFileSize) fail(EFBIG);
        text.append(buffer, static_cast<size_t>(got));
        // A file gives less than asked only at its end: no further read to learn it (a record is one read).
        if (static_cast<size_t>(got) < sizeof buffer) break;
    }
    if (fileSize) *fileSize = text.size();
    return text;
}

// False when no metadata file exists; the size of one that exists but cannot be read is still given.
bool TryReadMetadataText(const std::string& path, std::string& text, uint64_t& fileSize) {
    bool missing = false;
    try {
        text = ReadMetadataText(path, &fileSize, &missing);
    } catch (const pk::CException&) {
        struct stat st;
        if (fileSize == 0 && ::stat(path.c_str(), &st) == 0) fileSize = static_cast<uint64_t>(st.st_size);
        throw;
    }
    return !missing;
}

// Replaces an existing target in one step. Both names must be on the same file system; across
// devices rename fails with EXDEV and this throws.
void RenameOrThrow(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    const int code = errno;
    throw pk::CInvalidOperationException(
        pk::CString::Format("Could not move '%s' to '%s': %s", from.c_str(), to.c_str(), SystemErrorText(code).c_str()),
        "UpdateCacheItem", __FILE__, __LINE__);
}

// Date text as the cache writes it ("2024-03-05T10:11:12.1234567Z") read without the general parser's
// stream; anything else, or a field out of range, goes to the general parser.
pk::CUtcDateTime ParseDate(const std::string& text) {
    constexpr const char* kForm = "dddd-dd-ddTdd:dd:dd.dddddddZ";
    bool plain = text.size() == 28;
    int64_t digits[28] = {};
    for (size_t i = 0; plain && i < 28; ++i) {
        if (kForm[i] == 'd') {
            plain = text[i] >= '0' && text[i] <= '9';
            // Also computed for a character that is no digit; the value is then unused because
            // plain is false and the loop ends.
            digits[i] = text[i] - '0';
        } else {
            plain = text[i] == kForm[i];
        }
    }
    if (plain) {
        auto number = [&](size_t at, size_t count) {
            int64_t value = 0;
            for (size_t i = at; i < at + count; ++i) value = value * 10 + digits[i];
            return value;
        };
        const std::chrono::year_month_day day{std::chrono::year(static_cast<int>(number(0, 4))),
                                              std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                              std::chrono::day(static_cast<unsigned>(number(8, 2)))};
        const int64_t hours = number(11, 2), minutes = number(14, 2), seconds = number(17, 2);
        // day.ok() rejects dates that do not exist, such as 2023-02-29, and a seconds field of 60
        // is out of range here as well. Such texts are left to the general parser to accept or
        // refuse.
        if (day.ok() && hours < 24 && minutes < 60 && seconds < 60) {
            // Days count from 1970-01-01 and are negative before it. For 10:11:12 the sum below
            // adds 10 * 60 + 11 = 611 minutes to the day, turns minutes into seconds and then
            // ticks, and adds the 12 seconds and the fraction separately.
            const int64_t days = std::chrono::sys_days(day).time_since_epoch().count();
            return pk::CUtcDateTime(((days * 24 + hours) * 60 + minutes) * 60 * pk::CUtcDateTime::TicksPerSecond +
                                        seconds * pk::CUtcDateTime::TicksPerSecond + number(20, 7),
                                    true);
        }
    }
    return pk::CUtcDateTime::FromRoundTripString(text);
}

// A write may take fewer bytes than offered, so the loop goes on from where it stopped. On false,
// errno still holds the cause, and callers read it at once.
bool WriteAllBytes(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(fd, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        bytes += put;
        count -= static_cast<size_t>(put);
    }
    return true;
}

void ThrowIdentifierMismatch(const std::string& given, const std::string& stored) {
    throw pk::CNotSupportedException(
        pk::CString::Format("item identifier mismatch: '%s' <-> '%s'", given.c_str(), stored.c_str()),
        "ReadItemMetadataFromFile", __FILE__, __LINE__);
}

// A new file beside others in the folder, named prefix + UUID + ".part", private and exclusive from its
// first byte; -1 with errno set.
int CreateBeside(const std::string& folder, const char* prefix, std::string& path) {
    // Names only need to differ (the folders are the owner's and the file is created exclusively): a
    // generator seeded once per thread spares a system call per name.
    thread_local std::mt19937_64 random{std::random_device{}()};
    // A name already taken is tried again with a new number, at most eight times; any other error
    // returns at once. After eight collisions errno is still EEXIST.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Sixteen hex digits and the terminating null, which gives names like
        // ".write-00c0ffee12345678.part".
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        path = CPath::Combine(folder, prefix + std::string(suffix) + "." + kTemporaryExtension);
        // O_EXCL with O_CREAT makes the open fail if anything has that name, a link included, so
        // an existing file is never written into.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes the text beside `path` and renames it over, owner-only from the first byte: a crash leaves the old
// or the new file. No flush: a record lost to a power failure only makes the item start afresh, and a flush
// per write (with the folder listing a general atomic writer does once per new name) made item creation a
// hundred times slower than writing the files. 0 or errno.
int WriteBesideAndRename(const std::string& text, const std::string& path) {
    std::string temporary;
    // The temporary goes into the target's own folder, which keeps the rename on one file system
    // and so a single step.
    const int fd = CreateBeside(CPath::SplitParentChild(path).first, kMetadataWritePrefix, temporary);
    if (fd < 0) return errno;
    int code = WriteAllBytes(fd, text.data(), text.size()) ? 0 : errno;
    // A delayed write error can show up at close, so it counts as a failure too, but an earlier
    // error keeps precedence in the returned code.
    if (::close(fd) != 0 && code == 0) code = errno;
    if (code == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) code = errno;
    // Safe to call after a failed step because the cause is already saved in code; the target has
    // not been touched at this point.
    if (code != 0) ::unlink(temporary.c_str());
    return code;
}

[[noreturn]] void ThrowMetadataWriteFailure(const std::string& path, int code) {
    throw pk::CArgumentException("filepath",
                                 pk::CString::Format("Could not write cache metadata file '%s': %s (%d)", path.c_str(),
                                                     SystemErrorText(code).c_str(), code),
                                 "WriteMetadataToFile", __FILE__, __LINE__);
}

// Copies the file's content to the open file.
void CopyContent(const std::string& source, int out, const std::string& destination) {
    auto fail = [](const std::string& path, int code) {
        throw pk::CInvalidOperationException(
            pk::CString::Format("Could not copy data file '%s': %s", path.c_str(), SystemErrorText(code).c_str()),
            "UpdateCacheItem", __FILE__, __LINE__);
    };
    const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (in < 0) fail(source, errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    struct stat st;
    if (::fstat(in, &st) != 0) fail(source, errno);
    // Checked on the open descriptor rather than the path, so it holds for the very file being
    // read. Folders, pipes and devices are refused with EINVAL.
    if (!S_ISREG(st.st_mode)) fail(source, EINVAL);
    std::string buffer(256 * 1024, '\0');
    for (;;) {
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail(source, errno);
        if (got == 0) break;
        if (!WriteAllBytes(out, buffer.data(), static_cast<size_t>(got))) fail(destination, errno);
    }
}

// A new empty data file, private from the start; an existing one (or a link) stays as it is. 0 or errno.
int CreateEmptyDataFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return 0;
    }
    return errno == EEXIST ? 0 : errno;
}

const char* KindText(CDataCacheItem::LockType type) {
    return type == CDataCacheItem::LockType::Write ? "write" : "read";
}

const char* HolderText(CDataCacheItem::LockType type) {
    return type == CDataCacheItem::LockType::Write ? "writing" : "reading";
}

unsigned long long U64(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

// ---- names ----

std::string CDataCache::NormalizeItemIdentifier(const std::string& identifier) {
    std::string key = identifier;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

// Works for both the data and the metadata file: "A/b_c" becomes "a#2Fb#5Fc". An empty identifier
// is refused because it would give no file name at all.
std::string CDataCache::NormalizedItemFilename(const std::string& identifier) {
    if (identifier.empty())
        throw pk::CArgumentException("identifier", "a cache item needs an identifier", __func__, __FILE__, __LINE__);
    return EscapeFileName(identifier, true);
}

// Returns the data path first and the metadata path second. Touches no file, so it can run before
// any lock is taken.
std::pair<std::string, std::string> CDataCache::GetCacheFilePaths(const std::string& identifier) const {
    const std::string name = NormalizedItemFilename(identifier);
    return {CPath::Combine(m_dataFolder, name), CPath::Combine(m_metadataFolder, name + ".info")};
}

std::string CDataCache::GetLockInfoDescription(const LockInfo& info) {
    return pk::CString::Format("writeLock = %s, writeLockPending = %s, readLockCount = %u, pendingPropagations = %u",
                               info.writeLock ? info.writeLock->c_str() : "false",
                               info.writeLockPending ? info.writeLockPending->c_str() : "false", info.readLockCount,
                               info.pendingPropagations);
}

// ---- construction ----

CDataCache::CDataCache(std::string rootPath, CachePolicy cachePolicy,
                       std::shared_ptr<IItemCachePolicyProvider> itemPolicyProvider, bool traceCacheAccess, Clock clock)
    : m_rootPath(std::move(rootPath)),
      m_dataFolder(CPath::Combine(m_rootPath, "data")),
      m_metadataFolder(CPath::Combine(m_rootPath, "metadata")),
      m_tempFolder(CPath::Combine(m_rootPath, "tmp")),
      m_cachePolicy(cachePolicy),
      m_itemPolicyProvider(std::move(itemPolicyProvider)),
      m_traceCacheAccess(traceCacheAccess),
      m_clock(clock ? std::move(clock) : SystemClock()) {
    // The root comes first because the other two folders lie in it.
    for (const std::string* folder : {&m_rootPath, &m_dataFolder, &m_metadataFolder}) {
        CDirectory::Create(*folder);
        CDirectory::MakeOwnerOnly(*folder, true);
    }
    // Temporary files never outlive the process that made them, nor do copies of new data that a crash
    // left behind.
    CDirectory::Delete(m_tempFolder, false);
    // Made again after the deletion above. As this clears tmp and the leftover copies, no second
    // cache may be constructed on a root that is still in use: it would take the first one's
    // temporary files away.
    CDirectory::Create(m_tempFolder);
    CDirectory::MakeOwnerOnly(m_tempFolder, true);
    for (const auto& [folder, prefix] :
         {std::pair{&m_dataFolder, kDataCopyPrefix}, std::pair{&m_metadataFolder, kMetadataWritePrefix}})
        for (const std::string& path : CDirectory::GetFiles(*folder, kTemporaryExtension))
            if (CPath::GetFileName(path).rfind(prefix, 0) == 0) CFile::Delete(path, false);
    // A failure here is traced rather than thrown, so that the cache can still be opened without a
    // correct total.
    try {
        m_totalCacheSize = CalculateTotalCacheSize();
    } catch (const std::exception& error) {
        pk::CTrace::Trace('E', __FILE__, __LINE__, "Error calculating total cache size: %s", detail::ErrorText(error));
    }
}

// Reports locks still held but does not release them. The unlock callback made in FindOrCreate
// keeps a pointer to this cache, so the locked items it returned must be released before the cache
// is destroyed.
CDataCache::~CDataCache() {
    std::lock_guard lock(m_itemsMutex);
    for (const auto& [key, info] : m_lockTable)
        if (info.writeLock || info.writeLockPending || info.readLockCount != 0)
            pk::CTrace::Trace('W', __FILE__, __LINE__,
                              "There are still active or pending locks for cache item '%s': %s", key,
                              GetLockInfoDescription(info));
}

// Asked before trace texts are put together, which spares the formatting when nobody reads them.
bool CDataCache::Tracing() const { return m_traceCacheAccess && pk::CTrace::ShouldTrace(pk::TraceLevel::Verbose); }

// The policy has a mutex of its own, so changing or reading it does not wait for file work done
// under m_itemsMutex.
void CDataCache::UpdateCachePolicy(CachePolicy cachePolicy) {
    std::lock_guard lock(m_policyMutex);
    m_cachePolicy = cachePolicy;
}

CDataCache::CachePolicy CDataCache::GetCachePolicy() const {
    std::lock_guard lock(m_policyMutex);
    return m_cachePolicy;
}

void CDataCache::CreateParentFolder(const std::string& path) const {
    const std::string parent = CPath::SplitParentChild(path).first;
    // A parent that is already there keeps its permissions; only one made here is set to
    // owner-only.
    if (parent.empty() || CFile::Exists(parent)) return;
    CDirectory::Create(parent);
    CDirectory::MakeOwnerOnly(parent, true);
}

// ---- metadata files ----

CDataCacheItem::ItemMetadata CDataCache::ParseItemMetadata(const std::string& text) {
    const pk::CJsonObject object(text);
    ItemMetadata metadata;
    metadata.identifier = object.at("identifier").as_string();
    if (const auto [found, value] = object.find("version"); found) metadata.version = value.as_string();
    if (const auto [found, value] = object.find("origin"); found) metadata.origin = value.as_string();
    if (const auto [found, value] = object.find("modified"); found) metadata.modified = ParseDate(value.as_string());
    if (const auto [found, value] = object.find("created"); found) metadata.created = ParseDate(value.as_string());
    if (const auto [found, value] = object.find("in_progress"); found) metadata.inProgress = value.as_bool();
    if (const auto [found, value] = object.find("size"); found) metadata.size = value.as_uint64();
    return metadata;
}

// The key names must match those in ParseItemMetadata. Dates go through DateText, the form that
// ParseDate reads on its fast path.
std::string CDataCache::SerializeItemMetadata(const ItemMetadata& metadata) {
    pk::CJsonObject object;
    object.Add("identifier", metadata.identifier);
    object.Add("version", metadata.version);
    object.Add("origin", metadata.origin);
    object.Add("modified", CDataCacheItem::DateText(metadata.modified));
    object.Add("created", CDataCacheItem::DateText(metadata.created));
    object.Add("in_progress", metadata.inProgress);
    object.Add("size", metadata.size);
    return object.Serialize();
}

// The file name alone does not prove whose record it is: a file copied or renamed by hand would
// pass, so the stored identifier is compared as well, ignoring ASCII case.
CDataCacheItem::ItemMetadata CDataCache::ReadItemMetadataFromFile(const std::string& identifier,
                                                                  const std::string& path) {
    ItemMetadata metadata = ParseItemMetadata(ReadMetadataText(path));
    if (NormalizeItemIdentifier(metadata.identifier) != NormalizeItemIdentifier(identifier))
        ThrowIdentifierMismatch(identifier, metadata.identifier);
    return metadata;
}

void CDataCache::WriteMetadataToFile(const ItemMetadata& metadata, const std::string& path) {
    const std::string text = SerializeItemMetadata(metadata);
    if (const int code = WriteBesideAndRename(text, path)) ThrowMetadataWriteFailure(path, code);
}

// Returns the number of bytes written, so the caller can adjust the total without asking the file
// system.
uint64_t CDataCache::WriteMetadata(const ItemMetadata& metadata, const std::string& path, bool makeFolder) const {
    const std::string text = SerializeItemMetadata(metadata);
    int code = WriteBesideAndRename(text, path);
    // ENOENT means the folder is gone. It is made once and the write tried once more; a second
    // failure is thrown like any other.
    if (code == ENOENT && makeFolder) {
        CreateParentFolder(path);
        code = WriteBesideAndRename(text, path);
    }
    if (code != 0) ThrowMetadataWriteFailure(path, code);
    return text.size();
}

// ---- items ----

CLockedCacheItem CDataCache::FindOrCreate(const std::string& identifier, const std::string& origin,
                                          const pk::CUtcDateTime& deadline) {
    // Done before locking, so an empty identifier throws without leaving anything to undo.
    const auto [dataPath, metadataPath] = GetCacheFilePaths(identifier);
    std::unique_lock lock(m_itemsMutex);
    if (!_LockItem(lock, identifier, LockType::Write, deadline))
        throw pk::CTimeoutException(
            pk::CString::Format("Time-out trying to obtain write lock on %s", identifier.c_str()), __func__, __FILE__,
            __LINE__);
    try {
        // Starts as a new record. The stored one is parsed into a separate variable and moved here
        // only after all checks, so a failure halfway cannot leave a mixture of both.
        ItemMetadata record;
        record.identifier = identifier;
        record.origin = origin;
        // The data and metadata folders are made at construction; one removed since comes back when a file
        // cannot be made for want of it, so no folder is looked at for every item.
        int code = CreateEmptyDataFile(dataPath);
        if (code == ENOENT) {
            CreateParentFolder(dataPath);
            code = CreateEmptyDataFile(dataPath);
        }
        if (code != 0)
            throw pk::CInvalidOperationException(pk::CString::Format("Unable to create file at \"%s\": %s",
                                                                     dataPath.c_str(), SystemErrorText(code).c_str()),
                                                 "FindOrCreate", __FILE__, __LINE__);

        uint64_t previousSize = 0;
        bool stored = false;
        // An unreadable, damaged or mismatched record does not stop the call: it is traced, and a
        // new record takes its place.
        try {
            std::string text;
            if (TryReadMetadataText(metadataPath, text, previousSize)) {
                ItemMetadata read = ParseItemMetadata(text);
                if (NormalizeItemIdentifier(read.identifier) != NormalizeItemIdentifier(identifier))
                    ThrowIdentifierMismatch(identifier, read.identifier);
                // A record with another origin is treated like an absent one, so the item starts
                // again with a new record under the origin asked for.
                if (read.origin == origin) {
                    record = std::move(read);
                    stored = true;
                }
            }
        } catch (const std::exception& error) {
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Error reading metadata for %s: %s", identifier,
                              detail::ErrorText(error));
        }
        if (!stored) {
            // One clock reading serves both dates, so they are equal in a new item. It stays in
            // progress until UpdateCacheItem stores data or UpdateMetadata clears the flag.
            record.created = record.modified = m_clock();
            record.inProgress = true;
            if (Tracing())
                pk::CTrace::Trace('V', __FILE__, __LINE__, "Creating item '%s': %s", identifier, record.ToString());
        }
        const uint64_t size = WriteMetadata(record, metadataPath, true);
        // Both sizes are made signed first so that the change can be negative: a record of 230
        // bytes over one of 250 gives -20. With no earlier file previousSize is 0 and the whole
        // record is added.
        _UpdateTotalCacheSize(static_cast<int64_t>(size) - static_cast<int64_t>(previousSize));

        CDataCacheItem item(std::move(record), dataPath, m_itemPolicyProvider, m_clock);
        // The callback goes through UnlockItem, which takes m_itemsMutex. The handle must
        // therefore not be released by code that holds that mutex.
        return CLockedCacheItem(std::move(item), LockType::Write, [this](const CDataCacheItem& locked) {
            UnlockItem(locked.GetMetadata().identifier, LockType::Write);
        });
    } catch (...) {
        // The mutex is still held here, so the underscore form is needed; UnlockItem would lock it
        // a second time.
        _UnlockItem(identifier, LockType::Write);
        throw;
    }
}

void CDataCache::UpdateCacheItem(CLockedCacheItem& item, const qvstd::optional<std::string>& version,
                                 const std::string& newDataFile, bool move, const pk::CUtcDateTime& lastUpdate) {
    struct stat st;
    // Size and mode are taken now because after a move the old path no longer exists.
    if (newDataFile.empty() || ::stat(newDataFile.c_str(), &st) != 0)
        throw pk::CArgumentException("newDataFile", "not a valid data file", __func__, __FILE__, __LINE__);
    // Passing false for inProgress marks the item as complete together with its new data.
    _UpdateCacheItem(item, version, false, lastUpdate, newDataFile, move,
                     {static_cast<uint64_t>(st.st_size), st.st_mode});
}

// Values that are not given keep what the stored record has. Without a data file the empty facts
// passed on are not read.
void CDataCache::UpdateMetadata(CLockedCacheItem& item, const qvstd::optional<std::string>& version,
                                const qvstd::optional<bool>& inProgress,
                                const qvstd::optional<pk::CUtcDateTime>& lastUpdate) {
    _UpdateCacheItem(item, version, inProgress, lastUpdate, {}, false, {});
}

// Expects the item's write lock but not m_itemsMutex, which it takes itself for a short while. The
// order is: old metadata to a backup, new metadata written, data file replaced, total adjusted,
// backup removed. If a step before the removal throws, the backup is renamed over the new record.
void CDataCache::_UpdateCacheItem(CLockedCacheItem& item, const qvstd::optional<std::string>& version,
                                  const qvstd::optional<bool>& inProgress,
                                  const qvstd::optional<pk::CUtcDateTime>& lastUpdate,
                                  const qvstd::optional<std::string>& newDataFile, bool move, NewDataFacts facts) {
    // A copy, because SetMetadata replaces the item's record below while the name is still needed
    // for the last trace.
    const std::string identifier = item.GetMetadata().identifier;
    if (item.GetLockType() != LockType::Write || !item.IsLocked())
        throw pk::CInvalidOperationException(
            pk::CString::Format("cannot update cache item while read lock is active - item %s", identifier.c_str()),
            __func__, __FILE__, __LINE__);
    const auto [dataPath, metadataPath] = GetCacheFilePaths(identifier);
    const std::string backupPath = metadataPath + ".old";

    if (Tracing()) {
        std::string changes;
        auto add = [&changes](const std::string& part) { changes += (changes.empty() ? "" : ", ") + part; };
        if (version) add("version: " + *version);
        if (inProgress) add(std::string("inProgress: ") + (*inProgress ? "true" : "false"));
        if (lastUpdate) add("lastUpdateDate: " + CDataCacheItem::DateText(*lastUpdate));
        if (newDataFile) add("datafile: '" + *newDataFile + "'" + (move ? " (move)" : ""));
        pk::CTrace::Trace('V', __FILE__, __LINE__, "Updating item '%s': %s", identifier, changes);
    }

    // Both names are in the metadata folder, so the move is a rename on one device.
    RenameOrThrow(metadataPath, backupPath);
    try {
        uint64_t backupSize = 0;
        // The changes are applied to the record on disk, not to the one in the handle, and
        // backupSize takes its length for the total.
        ItemMetadata record = ParseItemMetadata(ReadMetadataText(backupPath, &backupSize));
        if (NormalizeItemIdentifier(record.identifier) != NormalizeItemIdentifier(identifier))
            ThrowIdentifierMismatch(identifier, record.identifier);
        // Kept before the new size overwrites it; the total needs the difference between the two.
        const uint64_t oldRecordedSize = record.size;
        if (lastUpdate) record.modified = *lastUpdate;
        if (version) record.version = *version;
        if (inProgress) record.inProgress = *inProgress;
        if (newDataFile) record.size = facts.size;

        const uint64_t metadataSize = WriteMetadata(record, metadataPath);
        // Comes after the metadata write, so a failure to write the record leaves the old data
        // file untouched, and a failure here is undone by restoring the old record.
        if (newDataFile) StoreDataFile(*newDataFile, dataPath, move, facts.mode);
        {
            std::lock_guard lock(m_itemsMutex);
            // For example, a 220-byte record with 1000 bytes of data that becomes 224 and 1500
            // changes the total by 1724 - 1220 = 504. With no new data file the data size cancels
            // out and only the metadata difference counts.
            _UpdateTotalCacheSize(static_cast<int64_t>(metadataSize + record.size) -
                                  static_cast<int64_t>(backupSize + oldRecordedSize));
            // A temporary data file moved into place is the data file now: the unlock has nothing to delete.
            if (newDataFile && move) {
                const auto entry = m_lockTable.find(NormalizeItemIdentifier(identifier));
                if (entry != m_lockTable.end()) entry->second.temporaryFiles.remove(*newDataFile);
            }
        }
        // Comes last, so the handle shows the new values only after the files and the total have
        // changed.
        item.SetMetadata(std::move(record));
    } catch (const std::exception&) {
        pk::CTrace::Trace('E', __FILE__, __LINE__, "Error updating cache item '%s' - rolling back metadata",
                          identifier);
        // A failed restore is only traced, so that it does not hide the error that led here.
        try {
            RenameOrThrow(backupPath, metadataPath);
        } catch (const std::exception& restoreError) {
            pk::CTrace::Trace('E', __FILE__, __LINE__,
                              "Error restoring previous metadata of '%s' after failure to update cache item: %s",
                              identifier, detail::ErrorText(restoreError));
        }
        // The inner handler has ended, so this passes on the failure of the update, not that of
        // the restore.
        throw;
    }
    // The update is already in force, so a backup that cannot be removed is reported without
    // failing the call.
    if (::unlink(backupPath.c_str()) != 0)
        pk::CTrace::Trace('E', __FILE__, __LINE__, "Error removing metadata backup of '%s': %s", identifier,
                          SystemErrorText(errno));
}

// Tries a rename for a move and falls back to copying beside the target and renaming the copy.
// With `move` the source is gone after success; without it the source stays.
void CDataCache::StoreDataFile(const std::string& newDataFile, const std::string& dataFilePath, bool move,
                               unsigned mode) const {
    // The data file is only ever replaced by a rename: a reader sees the old or the new content, and a
    // copy that fails leaves the old file as the restored metadata describes it.
    if (move) {
        if (::rename(newDataFile.c_str(), dataFilePath.c_str()) == 0) {
            // A moved file keeps the mode it had; the data file is its owner's alone.
            if ((mode & 077) != 0) CFile::MakeOwnerOnly(dataFilePath);
            return;
        }
        const int code = errno;
        // EXDEV means that the source lies on another file system, where a rename cannot work;
        // that case goes on to the copy below.
        if (code != EXDEV)
            throw pk::CInvalidOperationException(
                pk::CString::Format("Could not move '%s' to '%s': %s", newDataFile.c_str(), dataFilePath.c_str(),
                                    SystemErrorText(code).c_str()),
                "UpdateCacheItem", __FILE__, __LINE__);
    }
    std::string copy;
    // Made in the data folder so that the final rename stays on one file system, and with mode
    // 0600, so its permissions need no change afterwards.
    const int out = CreateBeside(m_dataFolder, kDataCopyPrefix, copy);
    if (out < 0) {
        const int code = errno;
        throw pk::CInvalidOperationException(pk::CString::Format("Could not copy data file to '%s': %s",
                                                                 m_dataFolder.c_str(), SystemErrorText(code).c_str()),
                                             "UpdateCacheItem", __FILE__, __LINE__);
    }
    try {
        // Declared inside the try block, so the copy is closed before the handler unlinks it.
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{out};
        CopyContent(newDataFile, out, copy);
        if (::rename(copy.c_str(), dataFilePath.c_str()) != 0) {
            const int code = errno;
            throw pk::CInvalidOperationException(
                pk::CString::Format("Could not replace data file '%s': %s", dataFilePath.c_str(),
                                    SystemErrorText(code).c_str()),
                "UpdateCacheItem", __FILE__, __LINE__);
        }
    } catch (...) {
        ::unlink(copy.c_str());
        throw;
    }
    // The source of a move goes last, after the copy is in place; an earlier failure leaves it
    // intact for another attempt.
    if (move) CFile::Delete(newDataFile, false);
}

// ---- temporary files ----

std::string CDataCache::AssertTempFolder() {
    if (!CDirectory::Exists(m_tempFolder)) {
        std::lock_guard lock(m_itemsMutex);
        if (!CDirectory::Exists(m_tempFolder)) {
            CDirectory::Create(m_tempFolder);
            CDirectory::MakeOwnerOnly(m_tempFolder, true);
        }
    }
    return m_tempFolder;
}

// Pass the held lock if the caller owns m_itemsMutex, or null if not. Creating the file is tried
// first, and the folder is looked at only after a failure, so the usual case costs no extra check.
std::string CDataCache::NewTemporaryFile(const std::string& name, std::unique_lock<std::mutex>* itemsLock) {
    try {
        return CPath::CreateTempFileName(m_tempFolder, name, "", 0600);
    } catch (const pk::CException&) {
        // With the folder in place the failure has another cause, which making the folder would
        // not cure, so it goes to the caller.
        if (CDirectory::Exists(m_tempFolder)) throw;
    }
    // AssertTempFolder takes the same mutex and would block on it. Whatever the caller looked up
    // in the lock table before may be out of date once the mutex is taken again.
    if (itemsLock) itemsLock->unlock();
    AssertTempFolder();
    if (itemsLock) itemsLock->lock();
    return CPath::CreateTempFileName(m_tempFolder, name, "", 0600);
}

// The path is noted in the item's lock entry, and the write unlock deletes the file unless
// UpdateCacheItem has moved it into place. Callers need not remove it themselves.
std::string CDataCache::CreateTemporaryDataFilePath(CLockedCacheItem& item) {
    if (item.GetLockType() != LockType::Write || !item.IsLocked())
        throw pk::CInvalidOperationException("must hold a write lock to create a temporary data file for a cache item",
                                             __func__, __FILE__, __LINE__);
    const std::string& identifier = item.GetMetadata().identifier;
    const std::string key = NormalizeItemIdentifier(identifier);
    auto noEntry = [&identifier] {
        return pk::CInvalidOperationException(
            pk::CString::Format("could not find lock entry for %s", identifier.c_str()), "CreateTemporaryDataFilePath",
            __FILE__, __LINE__);
    };
    std::unique_lock lock(m_itemsMutex);
    // Checked before the file is made, so that this failure leaves nothing behind in tmp.
    if (m_lockTable.find(key) == m_lockTable.end()) throw noEntry();
    // The identifier escaped as a file name (case kept): a GUID stays as it is, "/" or ".." cannot leave tmp/.
    std::string path = NewTemporaryFile(EscapeFileName(identifier, false) + ".tmp.", &lock);
    // Looked up again: the mutex may have been let go while tmp/ was made.
    const auto entry = m_lockTable.find(key);
    if (entry == m_lockTable.end()) {
        ::unlink(path.c_str());
        throw noEntry();
    }
    entry->second.temporaryFiles.push_back(path);
    return path;
}

// Belongs to no item, so no unlock removes it: the caller deletes it, or it stays until tmp is
// cleared at the next construction. A prefix "a/b" gives a name that starts with
// "temp_file_a#2Fb_".
std::string CDataCache::CreateTemporaryFile(const std::string& prefix) {
    const std::string name = "temp_file_" + (prefix.empty() ? std::string() : EscapeFileName(prefix, false) + "_");
    return NewTemporaryFile(name, nullptr);
}

// ---- listing and size ----

std::vector<std::pair<CDataCacheItem, std::string>> CDataCache::GetAllCacheItems() const {
    std::vector<std::pair<CDataCacheItem, std::string>> items;
    const std::vector<std::string> files = CDirectory::GetFiles(m_metadataFolder, "info");
    items.reserve(files.size());
    for (const std::string& path : files) {
        const std::string name = CPath::GetFileNameWithoutExtension(path);
        // No item's name starts with a dot; "..info" would make the data folder itself an item's data file.
        if (name.empty() || name.front() == '.') continue;
        ItemMetadata record;
        // If the record cannot be read or does not belong to this file, the item is still listed,
        // with the escaped file name as identifier and defaults for the rest.
        record.identifier = name;
        try {
            ItemMetadata read = ParseItemMetadata(ReadMetadataText(path));
            // The empty identifier is tested first because NormalizedItemFilename would throw its
            // own error for it. Otherwise the stored identifier must lead back to exactly this
            // file name.
            if (read.identifier.empty() || NormalizedItemFilename(read.identifier) != name)
                ThrowIdentifierMismatch(name, read.identifier);
            record = std::move(read);
        } catch (const std::exception& error) {
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Error reading metadata item %s: %s", path,
                              detail::ErrorText(error));
        }
        items.emplace_back(
            CDataCacheItem(std::move(record), CPath::Combine(m_dataFolder, name), m_itemPolicyProvider, m_clock), path);
    }
    return items;
}

// Adds the length of each metadata file and the data size recorded in it, the same two parts that
// _UpdateCacheItem adjusts. An item whose size cannot be had is traced and left out.
uint64_t CDataCache::CalculateTotalCacheSize() const {
    uint64_t total = 0;
    for (const auto& [item, metadataPath] : GetAllCacheItems()) {
        try {
            total += CFile::GetSize(metadataPath) + item.GetMetadata().size;
        } catch (const std::exception& error) {
            pk::CTrace::Trace('E', __FILE__, __LINE__, "Error getting size of cache item %s: %s",
                              item.GetMetadata().identifier, detail::ErrorText(error));
        }
    }
    return total;
}

void CDataCache::UpdateTotalCacheSize(int64_t delta) {
    std::lock_guard lock(m_itemsMutex);
    _UpdateTotalCacheSize(delta);
}

uint64_t CDataCache::GetTotalCacheSize() const {
    std::lock_guard lock(m_itemsMutex);
    return m_totalCacheSize;
}

// The caller must hold m_itemsMutex, as for _LockItem and _UnlockItem.
void CDataCache::_UpdateTotalCacheSize(int64_t delta) {
    // Unsigned subtraction gives the magnitude without overflow even for the lowest int64_t, where
    // negating delta itself would overflow: -30 gives 30.
    const uint64_t magnitude = delta < 0 ? uint64_t{0} - static_cast<uint64_t>(delta) : 0;
    if (delta < 0 && magnitude > m_totalCacheSize) {
        pk::CTrace::Trace('W', __FILE__, __LINE__,
                          "### Invalid cache size adjustment: %llu > %llu! Recalculating total cache size now.",
                          U64(magnitude), U64(m_totalCacheSize));
        // Taking 130 from a total of 100 would wrap to a huge number, so the total is counted
        // afresh from the files. The delta is not applied on top, since the files already show the
        // change when the cache calls this.
        m_totalCacheSize = CalculateTotalCacheSize();
        return;
    }
    // A negative delta works through unsigned wrap-around: 100 plus the converted -30 gives 70.
    m_totalCacheSize += static_cast<uint64_t>(delta);
}

// ---- locks ----

bool CDataCache::TryLockItem(const std::string& identifier, LockType lockType, const pk::CUtcDateTime& deadline) {
    std::unique_lock lock(m_itemsMutex);
    return _LockItem(lock, identifier, lockType, deadline);
}

void CDataCache::UnlockItem(const std::string& identifier, LockType lockType) {
    std::lock_guard lock(m_itemsMutex);
    _UnlockItem(identifier, lockType);
}

// Readers share an item and a writer has it alone. The mutex must be held on entry and is held
// again on return, but it is let go during each wait, so table entries looked up before the call
// may be stale.
bool CDataCache::_LockItem(std::unique_lock<std::mutex>& itemsLock, const std::string& identifier, LockType lockType,
                           const pk::CUtcDateTime& deadline) {
    const std::string key = NormalizeItemIdentifier(identifier);
    const bool write = lockType == LockType::Write;
    // A writer's id lets it tell its own pending mark from another writer's. Readers are only
    // counted and need none.
    const std::string lockId = write ? pk::CGuid::Generate().ToString('D') : std::string();
    const std::string kind = KindText(lockType);

    // A copy, not a reference: while the mutex is released another thread may erase the entry. The
    // subscript makes an empty entry for an item that has none.
    LockInfo record = m_lockTable[key];
    bool blocked = record.writeLock || record.writeLockPending;
    bool granted = !blocked && (!write || record.readLockCount == 0);
    for (bool firstPass = true; !granted; firstPass = false) {
        // Looked at only after an attempt has failed, so a free item is locked even if the
        // deadline has passed. Because of the sleep below, a time-out can be noticed about 100 ms
        // late.
        if (deadline <= m_clock()) {
            if (Tracing())
                pk::CTrace::Trace('V', __FILE__, __LINE__,
                                  deadline == pk::CUtcDateTime::MinValue()
                                      ? "Failed to %s lock item '%s': %s writer and %u readers"
                                      : "Timeout waiting to %s lock item '%s': %s writer and %u readers",
                                  kind, identifier, std::string(blocked ? "one" : "no"), record.readLockCount);
            if (write) {
                const auto entry = m_lockTable.find(key);
                // The writer withdraws its mark, which would otherwise go on keeping readers out,
                // but only if the mark is still its own: another waiting writer may have replaced
                // it.
                if (entry != m_lockTable.end() && entry->second.writeLockPending &&
                    *entry->second.writeLockPending == lockId)
                    entry->second.writeLockPending.reset();
            }
            return false;
        }
        if (firstPass && Tracing())
            pk::CTrace::Trace('V', __FILE__, __LINE__, "Waiting to %s lock item '%s'%s%s: %s writer and %u readers",
                              kind, identifier,
                              deadline == pk::CUtcDateTime::MaxValue() ? std::string()
                                                                       : " until " + CDataCacheItem::DateText(deadline),
                              write ? " with pending lock Id " + lockId : std::string(),
                              std::string(blocked ? "one" : "no"), record.readLockCount);
        // Marked at every pass: another waiting writer may have put its own id there meanwhile.
        if (write) m_lockTable[key].writeLockPending = lockId;
        itemsLock.unlock();
        // Unlocking signals nobody; waiters look again every 100 ms. Whoever looks first after a
        // release gets the lock, so waiting writers are not served in order of arrival.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        itemsLock.lock();
        // The state may have changed completely during the sleep, so it is fetched afresh, and the
        // entry is made again if it was erased.
        record = m_lockTable[key];
        if (!write) {
            blocked = record.writeLock || record.writeLockPending;
            granted = !blocked;
        } else {
            // A waiting writer disregards the pending mark here, because it set one itself and
            // would otherwise block itself.
            blocked = static_cast<bool>(record.writeLock);
            granted = !blocked && record.readLockCount == 0;
        }
    }
    if (write) {
        record.writeLock = lockId;
        // This also clears a mark set by another waiting writer, which puts its own back at its
        // next pass.
        record.writeLockPending.reset();
    } else {
        ++record.readLockCount;
    }
    // The mutex has been held since the copy was last fetched, so writing it back cannot undo
    // another thread's change.
    m_lockTable[key] = record;
    if (Tracing())
        pk::CTrace::Trace('V', __FILE__, __LINE__, "Locked item '%s' for %s -> %s", identifier,
                          std::string(HolderText(lockType)), GetLockInfoDescription(record));
    return true;
}

// The caller must hold m_itemsMutex. Unlocking an item that is not locked in the given way is
// traced as critical and throws, with the entry left as it was.
void CDataCache::_UnlockItem(const std::string& identifier, LockType lockType) {
    const std::string kind = KindText(lockType);
    const auto entry = m_lockTable.find(NormalizeItemIdentifier(identifier));
    if (entry == m_lockTable.end()) {
        pk::CTrace::Trace('C', __FILE__, __LINE__, "Trying to %s unlock cache item '%s', which is not locked at all.",
                          kind, identifier);
        throw pk::CInvalidOperationException("item not locked", __func__, __FILE__, __LINE__);
    }
    LockInfo& info = entry->second;
    // The kinds are checked apart: a read unlock on an item that is write locked fails here
    // instead of taking the reader count below zero.
    const bool held = lockType == LockType::Write ? static_cast<bool>(info.writeLock) : info.readLockCount != 0;
    if (!held) {
        pk::CTrace::Trace('C', __FILE__, __LINE__, "Trying to %s unlock cache item '%s', which is not %s locked.", kind,
                          identifier, kind);
        throw pk::CInvalidOperationException(pk::CString::Format("item not %s locked", kind.c_str()), __func__,
                                             __FILE__, __LINE__);
    }
    if (lockType == LockType::Read) {
        --info.readLockCount;
    } else {
        info.writeLock.reset();
        // Temporary data files live no longer than the write lock they were made under. One that
        // is already gone is no error; other failures are traced and do not stop the unlock.
        for (const std::string& path : info.temporaryFiles)
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                pk::CTrace::Trace('W', __FILE__, __LINE__, "error deleting temp file for item %s at %s: %s", identifier,
                                  path, SystemErrorText(errno));
        info.temporaryFiles.clear();
    }
    // Put together before the erase below, after which `info` would refer to a removed entry.
    const std::string description = GetLockInfoDescription(info);
    const std::string holder = HolderText(lockType);
    // An entry with a pending writer must stay, since the mark that holds off new readers is kept
    // in it.
    if (info.writeLockPending || info.writeLock || info.readLockCount != 0) {
        if (Tracing())
            pk::CTrace::Trace('V', __FILE__, __LINE__, "Unlocked item '%s' for %s -> %s", identifier, holder,
                              description);
        return;
    }
    // Dropping the entry with its last lock keeps the table down to items in use and lets the
    // destructor's check find just what was not released.
    m_lockTable.erase(entry);
    if (Tracing())
        pk::CTrace::Trace('V', __FILE__, __LINE__, "Unlocked item '%s' for %s -> last lock [%s]", identifier, holder,
                          description);
}

}  // namespace ak::ManagedContent
