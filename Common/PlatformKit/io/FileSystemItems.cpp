/*
 * Copies, removes and renames files, links and folders with POSIX calls, as the lower layer of
 * CFile and CDirectory. A copy looks at each entry without following links and picks a routine by
 * its kind; folders recurse through that same choice. Removal empties a folder depth first,
 * working relative to open descriptors. Copying and removal throw SystemError with an errno value
 * and the path it concerns, which the callers turn into their own exceptions. WriteAll and
 * RenameNoReplace return a status instead and leave the cause in errno, to be read before another
 * call changes it.
 */
#include "Common/PlatformKit/io/FileSystemItems.h"

#include "Common/PlatformKit/io/Path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace pk::io::detail {

namespace {

// Sole owner of a descriptor, so a throw from Fail midway through a copy or removal still closes
// it; a negative value means nothing is owned.
class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }
    int release() {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }

private:
    int m_fd;
};

// The default argument is evaluated at each call, so it picks up the errno of the call that just
// failed. Pass the code explicitly when cleanup runs in between.
[[noreturn]] void Fail(const std::string& path, int code = errno) { throw SystemError{code, path}; }

// Copies until read returns 0. A 150,000-byte file typically takes chunks of 65,536, 65,536 and
// 18,928 bytes. Read errors are reported on the source and write errors on the destination.
void CopyData(int from, const std::string& fromPath, int to, const std::string& toPath) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            Fail(fromPath);
        }
        if (got == 0) return;
        if (!WriteAll(to, buffer.data(), static_cast<size_t>(got))) Fail(toPath);
    }
}

void CopyTimes(int fd, const struct stat& source) {
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    ::futimens(fd, times);  // best effort, as a copy's times are
}

// The top-level file goes through a sibling so that its destination is never seen half-written.
void CopyFileAtomically(const std::string& source, const struct stat& sourceStat, const std::string& destination,
                        bool replace) {
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) Fail(source);
    // The mask drops the file type bits: 0100644 becomes 0644.
    Sibling out(destination, sourceStat.st_mode & 07777);
    CopyData(in.get(), source, out.fd(), destination);
    // Times are set after the data, because each write would move the modification time again.
    CopyTimes(out.fd(), sourceStat);
    out.Commit(replace);
}

// A file inside a folder being copied: its new folder is not visible as finished before the copy ends.
void CopyFileInFolder(const std::string& source, const struct stat& sourceStat, const std::string& destination) {
    Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) Fail(source);
    // O_EXCL makes an existing name an error. The file stays 0600 until its content is complete,
    // then fchmod applies the source's mode, which the umask does not narrow.
    Fd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) Fail(destination);
    CopyData(in.get(), source, out.get(), destination);
    if (::fchmod(out.get(), sourceStat.st_mode & 07777) != 0) Fail(destination);
    CopyTimes(out.get(), sourceStat);
    // Closed by hand because close can report a late write error that the destructor would ignore;
    // release keeps the descriptor from being closed twice.
    if (::close(out.release()) != 0) Fail(destination);
}

void CopyEntry(const std::string& source, const std::string& destination, bool topLevel, bool replace);

// The folder starts as 0700 so that entries can be created even when the source is read-only, such
// as 0555. Mode and times come last, since adding entries changes the modification time. An
// existing destination fails in mkdir, so folders are never merged.
void CopyFolder(const std::string& source, const struct stat& sourceStat, const std::string& destination) {
    if (::mkdir(destination.c_str(), 0700) != 0) Fail(destination);
    Fd folder(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) Fail(source);
    DIR* dir = ::fdopendir(folder.get());
    if (dir == nullptr) Fail(source);
    // After fdopendir succeeds the stream owns the descriptor, and closedir closes it; before
    // that, Fd still must.
    folder.release();
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    for (;;) {
        // readdir returns null both at the end and on error; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) Fail(source);
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        CopyEntry(CPath::Combine(source, entry->d_name), CPath::Combine(destination, entry->d_name), false, false);
    }
    Fd made(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() < 0) Fail(destination);
    if (::fchmod(made.get(), sourceStat.st_mode & 07777) != 0) Fail(destination);
    CopyTimes(made.get(), sourceStat);
}

void CopyLink(const std::string& source, const std::string& destination) {
    std::vector<char> target(PATH_MAX + 1);
    ssize_t length = ::readlink(source.c_str(), target.data(), target.size());
    if (length < 0) Fail(source);
    // readlink cuts long text silently and adds no terminator. A full buffer may therefore mean a
    // cut target, and a shorter result leaves room for the final zero.
    if (static_cast<size_t>(length) >= target.size()) Fail(source, ENAMETOOLONG);
    target[static_cast<size_t>(length)] = '\0';
    if (::symlink(target.data(), destination.c_str()) != 0) Fail(destination);
}

// Only a top-level regular file honours replace. Folders and links fail on an existing
// destination, so the caller has to clear it first.
void CopyEntry(const std::string& source, const std::string& destination, bool topLevel, bool replace) {
    struct stat st;
    if (::lstat(source.c_str(), &st) != 0) Fail(source);
    if (S_ISREG(st.st_mode)) {
        if (topLevel)
            CopyFileAtomically(source, st, destination, replace);
        else
            CopyFileInFolder(source, st, destination);
    } else if (S_ISDIR(st.st_mode))
        CopyFolder(source, st, destination);
    else if (S_ISLNK(st.st_mode))
        CopyLink(source, destination);
    else
        Fail(source, ENOTSUP);  // devices, pipes and sockets are not copied
}

void RemoveContents(int folderFd, const std::string& folderPath) {
    // closedir will close the descriptor given to the stream, so it gets a duplicate; folderFd
    // stays open for the unlinkat calls and belongs to the caller.
    int listFd = ::dup(folderFd);
    if (listFd < 0) Fail(folderPath);
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
        int code = errno;
        ::close(listFd);
        Fail(folderPath, code);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    for (;;) {
        errno = 0;
        struct dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) Fail(folderPath);
            return;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        const std::string path = CPath::Combine(folderPath, name);
        // Tried on everything first, which spares a stat per entry. A folder is refused with
        // EISDIR on Linux or EPERM under POSIX, and both lead to the descent below.
        if (::unlinkat(folderFd, name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) Fail(path);
        // A folder: empty it through a descriptor that cannot be redirected by a link, then remove it.
        Fd child(::openat(folderFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) Fail(path);
        RemoveContents(child.get(), path);
        if (::unlinkat(folderFd, name, AT_REMOVEDIR) != 0) Fail(path);
    }
}

}  // namespace

std::string ErrorText(int code) {
    char buffer[256];
    // This relies on the GNU strerror_r, which returns the text's address and may leave buffer
    // unused.
    return ::strerror_r(code, buffer, sizeof buffer);
}

std::string ErrorText(const SystemError& error) { return ErrorText(error.code) + " (" + error.path + ")"; }

// "/a/b/" gives "/a", "/a" gives "/", and a bare "name" gives an empty string, which CFile::Move
// reads as the current folder.
std::string ParentFolder(const std::string& path) {
    std::string text = path;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    return text.substr(0, slash);
}

std::string RandomSuffix(size_t length) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string bytes(length, '\0');
    size_t filled = 0;
    while (filled < length) {
        ssize_t got = ::getrandom(bytes.data() + filled, length - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SystemError{errno, "getrandom"};
        }
        filled += static_cast<size_t>(got);
    }
    // The divisor is 62, leaving out the terminating zero: byte 200 gives index 14, the letter O.
    for (char& c : bytes) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    return bytes;
}

Sibling::Sibling(const std::string& target, std::optional<mode_t> mode)
    : m_target(target), m_file(ns::AtomicFile::create(target, mode)) {
    if (!m_file) Fail(target);
}

void Sibling::Commit(bool replace) {
    if (!m_file->commit(replace)) Fail(m_target);
}

// write may accept only part of the data, so the loop advances by what was taken. A zero count
// succeeds without a write.
bool WriteAll(int fd, const void* bytes, size_t count) {
    const char* next = static_cast<const char*>(bytes);
    while (count > 0) {
        ssize_t wrote = ::write(fd, next, count);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        next += wrote;
        count -= static_cast<size_t>(wrote);
    }
    return true;
}

int RenameNoReplace(const std::string& source, const std::string& destination) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Other errors go straight back: CFile::MoveIfAbsent turns EEXIST into false, and CFile::Move
    // answers EXDEV by copying.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a hard link fails on an existing name; folders cannot be linked.
    if (::link(source.c_str(), destination.c_str()) == 0) return ::unlink(source.c_str());
    if (errno == EEXIST) return -1;
    // Reached when link failed for another reason, as it does for a folder. A plain rename would
    // replace an existing file, so the destination is looked up first.
    struct stat existing;
    if (::lstat(destination.c_str(), &existing) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::rename(source.c_str(), destination.c_str());
}

// A link is removed itself, never its target. A missing path throws, so callers that tolerate
// absence check beforehand.
void RemoveItem(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) Fail(path);
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(path.c_str()) != 0) Fail(path);
        return;
    }
    Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) Fail(path);
    RemoveContents(folder.get(), path);
    if (::rmdir(path.c_str()) != 0) Fail(path);
}

void CopyItem(const std::string& source, const std::string& destination, bool replace) {
    CopyEntry(source, destination, true, replace);
}

}  // namespace pk::io::detail
