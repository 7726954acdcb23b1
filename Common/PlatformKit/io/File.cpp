#include "Common/PlatformKit/io/File.h"

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/io/FileSystemItems.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>

namespace pk::io {

using detail::ErrorText;
using detail::SystemError;

namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kNanosecondsPerTick = 100;

[[noreturn]] void ThrowInvalidOperation(const std::string& message, const char* function, int line) {
    throw pk::CInvalidOperationException(message, function, __FILE__, line);
}

// Something (a file, folder or link) is at the path; false when nothing is, errno set otherwise.
bool LookAt(const std::string& path, struct stat& st, bool& present) {
    if (::lstat(path.c_str(), &st) == 0) {
        present = true;
        return true;
    }
    present = false;
    return errno == ENOENT || errno == ENOTDIR;
}

// Step 1 of Copy and Move with overwrite: a folder at the destination is never replaced; anything else
// there is removed unless a file from the source will be renamed over it (which replaces atomically).
void ClearDestination(const std::string& destination, bool sourceIsFile, const char* replaceText, const char* function,
                      int line) {
    struct stat st;
    bool present = false;
    if (!LookAt(destination, st, present))
        ThrowInvalidOperation(ErrorText(SystemError{errno, destination}), function, line);
    if (!present) return;
    if (S_ISDIR(st.st_mode))
        ThrowInvalidOperation(pk::CString::Format(replaceText, destination.c_str()), function, line);
    if (sourceIsFile) return;
    try {
        detail::RemoveItem(destination);
    } catch (const SystemError& error) {
        ThrowInvalidOperation(ErrorText(error), function, line);
    }
}

bool IsRegularFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The item a failed rename is reported on: the source when it is missing, else the destination.
const std::string& FailedRenameItem(int code, const std::string& source, const std::string& destination) {
    struct stat st;
    if (code == ENOENT && ::lstat(source.c_str(), &st) != 0) return source;
    return destination;
}

CUtcDateTime ToDateTime(const struct timespec& time) {
    // Whole ticks from the integer seconds and nanoseconds: no rounding through a floating-point date.
    return CUtcDateTime(static_cast<int64_t>(time.tv_sec) * kTicksPerSecond + time.tv_nsec / kNanosecondsPerTick, true);
}

}  // namespace

void CFile::Copy(const std::string& source, const std::string& destination, bool overwrite) {
    if (overwrite)
        ClearDestination(destination, IsRegularFile(source), "Copy cannot replace a directory with a file (%s)", "Copy",
                         __LINE__);
    try {
        detail::CopyItem(source, destination, overwrite);
    } catch (const SystemError& error) {
        ThrowInvalidOperation(ErrorText(error), "Copy", __LINE__);
    }
}

void CFile::Delete(const std::string& path, bool mustExist) {
    struct stat st;
    bool present = false;
    if (LookAt(path, st, present) && !present) {
        if (mustExist) throw pk::CArgumentException("filePath", "File to delete DNE", "Delete", __FILE__, __LINE__);
        return;
    }
    try {
        detail::RemoveItem(path);
    } catch (const SystemError& error) {
        ThrowInvalidOperation(ErrorText(error), "Delete", __LINE__);
    }
}

bool CFile::Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

uint64_t CFile::GetSize(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        ThrowInvalidOperation(ErrorText(SystemError{errno, path}), "GetSize", __LINE__);
    return static_cast<uint64_t>(st.st_size);
}

void CFile::Move(const std::string& source, const std::string& destination, bool overwrite, bool allowCopy) {
    if (!allowCopy) {
        struct stat sourceStat;
        if (::lstat(source.c_str(), &sourceStat) != 0)
            ThrowInvalidOperation(ErrorText(SystemError{errno, source}), "Move", __LINE__);
        std::string folder = detail::ParentFolder(destination);
        if (folder.empty()) folder = ".";
        struct stat folderStat;
        if (::stat(folder.c_str(), &folderStat) != 0)
            ThrowInvalidOperation(ErrorText(SystemError{errno, folder}), "Move", __LINE__);
        if (sourceStat.st_dev != folderStat.st_dev)
            ThrowInvalidOperation("Source & destination are not on the same device. Copy is not allowed", "Move",
                                  __LINE__);
    }
    // A rename replaces a file or link atomically; only a folder source needs the old item removed first.
    if (overwrite)
        ClearDestination(destination, !IsFolder(source), "Move cannot replace a directory with a file (%s)", "Move",
                         __LINE__);

    const int result =
        overwrite ? ::rename(source.c_str(), destination.c_str()) : detail::RenameNoReplace(source, destination);
    if (result == 0) return;
    const int code = errno;
    if (code != EXDEV)
        ThrowInvalidOperation(ErrorText(SystemError{code, FailedRenameItem(code, source, destination)}), "Move",
                              __LINE__);
    // Another file system: copy, then delete the source.
    try {
        if (overwrite && !IsRegularFile(source) && !IsFolder(destination)) {
            struct stat st;
            if (::lstat(destination.c_str(), &st) == 0) detail::RemoveItem(destination);
        }
        detail::CopyItem(source, destination, overwrite);
        detail::RemoveItem(source);
    } catch (const SystemError& error) {
        ThrowInvalidOperation(ErrorText(error), "Move", __LINE__);
    }
}

bool CFile::MoveIfAbsent(const std::string& source, const std::string& destination) {
    if (detail::RenameNoReplace(source, destination) == 0) return true;
    const int code = errno;
    if (code == EEXIST) return false;
    ThrowInvalidOperation(ErrorText(SystemError{code, FailedRenameItem(code, source, destination)}), "MoveIfAbsent",
                          __LINE__);
}

std::vector<uint8_t> CFile::Read(const std::string& path) {
    auto fail = [&path](int code) {
        ThrowInvalidOperation(
            pk::CString::Format("Error reading file at \"%s\": %s", path.c_str(), ErrorText(code).c_str()), "Read",
            __LINE__);
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    std::vector<uint8_t> content;
    // A file's size known, its bytes and the last read (the one that finds the end) fit one allocation;
    // only a file that grows meanwhile, or one whose size is not known, takes more room as it goes.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        content.reserve(static_cast<size_t>(st.st_size) + 1);
    for (;;) {
        const size_t used = content.size();
        const size_t chunk = content.capacity() > used ? content.capacity() - used : 64 * 1024;
        content.resize(used + chunk);
        ssize_t got = ::read(fd, content.data() + used, chunk);
        if (got < 0) {
            const int code = errno;
            content.resize(used);
            if (code == EINTR) continue;
            ::close(fd);
            fail(code);
        }
        content.resize(used + static_cast<size_t>(got));
        if (got == 0) break;
    }
    ::close(fd);
    return content;
}

void CFile::Write(const std::string& path, const void* bytes, size_t count) {
    const std::string createText = pk::CString::Format("Unable to create file at \"%s\".", path.c_str());
    struct stat old;
    bool present = false;
    LookAt(path, old, present);
    if (present && S_ISDIR(old.st_mode)) ThrowInvalidOperation(createText, "Write", __LINE__);

    // A crash leaves the old or the new content, never a torn file: the bytes go to a hidden sibling that
    // is flushed and renamed over the path. The sibling has the replaced file's mode and owner from its
    // first byte; a new file is its owner's alone (the agent's files hold policies and their secrets).
    const bool replacing = present && S_ISREG(old.st_mode);
    std::unique_ptr<detail::Sibling> sibling;
    try {
        sibling = std::make_unique<detail::Sibling>(path, replacing ? std::nullopt : std::optional<mode_t>(0600));
    } catch (const SystemError&) {
        ThrowInvalidOperation(createText, "Write", __LINE__);
    }
    try {
        if (!detail::WriteAll(sibling->fd(), bytes, count)) throw SystemError{errno, path};
        sibling->Commit(true);
    } catch (const SystemError& error) {
        ThrowInvalidOperation(
            pk::CString::Format("Error writing to file at \"%s\": %s", path.c_str(), ErrorText(error.code).c_str()),
            "Write", __LINE__);
    }
}

void CFile::MakeOwnerOnly(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), st.st_mode & 07700) != 0)
        ThrowInvalidOperation(pk::CString::Format("Unable to reset permissions for \"%s\". Error: %s", path.c_str(),
                                                  ErrorText(errno).c_str()),
                              "MakeOwnerOnly", __LINE__);
}

CUtcDateTime CFile::GetModificationDate(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        ThrowInvalidOperation(pk::CString::Format("Unable to get modification date for \"%s\". Error: %s", path.c_str(),
                                                  ErrorText(errno).c_str()),
                              "GetModificationDate", __LINE__);
    return ToDateTime(st.st_mtim);
}

void CFile::SetModificationDate(const std::string& path, const CUtcDateTime& date) {
    const CUtcDateTime utc = date.ToUTC();
    const int64_t ticks = utc.GetTicks();
    // The sentinels mean "never"; they name no instant a file can carry.
    if (ticks == std::numeric_limits<int64_t>::min() || ticks == std::numeric_limits<int64_t>::max())
        throw pk::CArgumentException("", "Could not convert date to native.", "SetModificationDate", __FILE__,
                                     __LINE__);
    int64_t seconds = ticks / kTicksPerSecond;
    int64_t rest = ticks % kTicksPerSecond;
    if (rest < 0) {
        rest += kTicksPerSecond;
        --seconds;
    }
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(rest * kNanosecondsPerTick);
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        ThrowInvalidOperation(pk::CString::Format("Unable to set modification date for \"%s\". Error: %s", path.c_str(),
                                                  ErrorText(errno).c_str()),
                              "SetModificationDate", __LINE__);
}

}  // namespace pk::io
