#include "Frameworks/Foundation/AtomicFile.h"

#include "Frameworks/Foundation/Descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

namespace ns {
namespace {

constexpr size_t kMaxStem = 200;  // keeps the sibling's name within NAME_MAX
constexpr int kCreateAttempts = 16;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// When this process began writing files, as the file system stamps them (coarse clock).
const timespec kRunStart = [] {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return t;
}();

bool randomSuffix(std::string& out) {
    unsigned char bytes[AtomicFile::kSuffixLength];
    size_t filled = 0;
    while (filled < sizeof bytes) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        filled += static_cast<size_t>(got);
    }
    out.clear();
    for (unsigned char b : bytes) out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
    return true;
}

bool isSuffix(std::string_view s) {
    if (s.size() != AtomicFile::kSuffixLength) return false;
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

std::filesystem::path folderOf(const std::filesystem::path& target) {
    std::filesystem::path folder = target.parent_path();
    return folder.empty() ? std::filesystem::path(".") : folder;
}

// Not after this run began (the same coarse tick counts as before: a sibling still being written is
// protected by its lock, not by its time).
bool olderThanThisRun(const timespec& t) {
    return t.tv_sec < kRunStart.tv_sec || (t.tv_sec == kRunStart.tv_sec && t.tv_nsec <= kRunStart.tv_nsec);
}

// Removes this user's siblings of one target left by runs before this one; once per target and process.
// A sibling another process is still writing holds its lock and is kept.
void removeStaleSiblings(const std::filesystem::path& folder, const std::string& prefix) {
    {
        static std::mutex mutex;
        static std::set<std::string> done;
        std::lock_guard lock(mutex);
        if (done.size() > 4096) done.clear();  // bounded; a second sweep is harmless
        if (!done.insert(folder.string() + '/' + prefix).second) return;
    }
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    const int listFd = ::dup(dirFd);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        if (listFd >= 0) ::close(listFd);
        ::close(dirFd);
        return;
    }
    const uid_t me = ::geteuid();
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() != prefix.size() + AtomicFile::kSuffixLength || name.compare(0, prefix.size(), prefix) != 0 ||
            !isSuffix(name.substr(prefix.size())))
            continue;
        struct stat st {};
        if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me ||
            !olderThanThisRun(st.st_mtim))
            continue;
        const int fd = ::openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat opened {};
        if (::fstat(fd, &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlinkat(dirFd, entry->d_name, 0);
        ::close(fd);
    }
    ::closedir(dir);
    ::close(dirFd);
}

int renameNoReplace(const char* from, const char* to) {
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a hard link fails on an existing name.
    if (::link(from, to) == 0) return ::unlink(from);
    return -1;
}

}  // namespace

std::string AtomicFile::temporaryPrefix(const std::filesystem::path& target) {
    std::string name = target.filename().string();
    if (name.size() > kMaxStem) name.resize(kMaxStem);
    return "." + name + ".";
}

std::optional<AtomicFile> AtomicFile::create(const std::filesystem::path& target, std::optional<mode_t> mode) {
    const std::filesystem::path folder = folderOf(target);
    const std::string prefix = temporaryPrefix(target);
    struct stat existing {};
    const bool replacing = ::lstat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    // The final mode is given at open (the umask may narrow it further), so no other user ever sees the
    // bytes through a wider mode.
    const mode_t createMode = mode ? (*mode & 0777) : replacing ? (existing.st_mode & 0777) : 0666;
    removeStaleSiblings(folder, prefix);

    int fd = -1;
    std::filesystem::path temporary;
    std::string suffix;
    for (int attempt = 0; attempt < kCreateAttempts && fd < 0; ++attempt) {
        if (!randomSuffix(suffix)) return std::nullopt;
        temporary = folder / (prefix + suffix);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
        if (fd < 0 && errno != EEXIST) return std::nullopt;
    }
    if (fd < 0) return std::nullopt;  // errno is EEXIST
    AtomicFile file(target, temporary, fd);
    ::flock(fd, LOCK_EX | LOCK_NB);  // marks it as being written for another process's sweep
    if (replacing && !mode && ::geteuid() == 0 && ::fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM)
        return std::nullopt;
    // After the owner (which clears set-id bits): the exact mode, the umask's narrowing undone.
    const std::optional<mode_t> exact = mode        ? mode
                                        : replacing ? std::optional<mode_t>(existing.st_mode & 07777)
                                                    : std::nullopt;
    if (exact && ::fchmod(fd, *exact & 07777) != 0) return std::nullopt;
    return file;
}

AtomicFile::AtomicFile(std::filesystem::path target, std::filesystem::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(other.fd_) {
    other.fd_ = -1;
    other.temporary_.clear();
}

AtomicFile::~AtomicFile() {
    const int saved = errno;  // callers report the errno of the failed step after this runs
    if (fd_ >= 0) ::close(fd_);
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    errno = saved;
}

bool AtomicFile::write(const void* bytes, size_t count) { return ns::writeAll(fd_, bytes, count); }

bool AtomicFile::write(iovec* parts, int count) {
    while (count > 0) {
        const ssize_t wrote = ::writev(fd_, parts, count);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto left = static_cast<size_t>(wrote);
        for (; count > 0 && left >= parts->iov_len; ++parts, --count) left -= parts->iov_len;
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

bool AtomicFile::commit(bool replace) {
    auto fail = [&] {
        const int saved = errno;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ::unlink(temporary_.c_str());
        temporary_.clear();
        errno = saved;
        return false;
    };
    if (::fsync(fd_) != 0) return fail();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail();
    const int renamed =
        replace ? ::rename(temporary_.c_str(), target_.c_str()) : renameNoReplace(temporary_.c_str(), target_.c_str());
    if (renamed != 0) return fail();
    temporary_.clear();
    const int dirFd = ::open(folderOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace ns
