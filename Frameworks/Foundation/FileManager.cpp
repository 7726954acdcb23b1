#include "Frameworks/Foundation/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "Frameworks/Foundation/AtomicFile.h"

namespace ns {
namespace {

bool fail(ErrorPtr* error, int err, const std::string& path, bool reading) {
    setError(error, FileManager::fileError(err, path, reading));
    return false;
}

// Closes a descriptor on every way out.
struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

bool copyAcross(const std::string& source, const std::string& destination, ErrorPtr* error) {
    Descriptor in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) return fail(error, errno, source, true);
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return fail(error, errno, source, true);
    if (!S_ISREG(st.st_mode)) return fail(error, EINVAL, source, true);
    if (FileManager::itemExistsAtPath(destination)) return fail(error, EEXIST, destination, false);
    auto out = AtomicFile::create(destination, st.st_mode & 07777);
    if (!out) return fail(error, errno, destination, false);
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(error, errno, source, true);
        }
        if (got == 0) break;
        if (!out->write(buffer.data(), static_cast<size_t>(got))) return fail(error, errno, destination, false);
    }
    if (!out->commit(false)) return fail(error, errno, destination, false);
    if (::unlink(source.c_str()) != 0 && errno != ENOENT) {
        // The platform's move fails when it cannot remove its source; the copy then goes too.
        const int err = errno;
        ::unlink(destination.c_str());
        return fail(error, err, source, false);
    }
    return true;
}

}  // namespace

ErrorPtr FileManager::fileError(int err, const std::string& path, bool reading) {
    int64_t code = NSFileWriteUnknownError;
    switch (err) {
        case ENOENT:
            code = NSFileNoSuchFileError;
            break;
        case EACCES:
        case EPERM:
        case EROFS:
            code = reading ? NSFileReadNoPermissionError : NSFileWriteNoPermissionError;
            break;
        case ENAMETOOLONG:
        case EILSEQ:
            code = NSFileWriteInvalidFileNameError;
            break;
        case ENOSPC:
        case EDQUOT:
            code = NSFileWriteOutOfSpaceError;
            break;
        default:
            break;
    }
    return Error::make(NSCocoaErrorDomain, code, Dictionary{{std::string(NSFilePathErrorKey), Value(path)}},
                       {Error::posix(err)});
}

bool FileManager::itemExistsAtPath(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool FileManager::removeItemAtPath(const std::string& path, ErrorPtr* error) {
    if (::remove(path.c_str()) == 0) return true;
    return fail(error, errno, path, false);
}

bool FileManager::moveItemAtPath(const std::string& source, const std::string& destination, ErrorPtr* error) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EINVAL) {
        // A file system without the no-replace flag: the same rule, checked first.
        if (itemExistsAtPath(destination)) return fail(error, EEXIST, destination, false);
        if (::rename(source.c_str(), destination.c_str()) == 0) return true;
        err = errno;
    }
    if (err == EXDEV) return copyAcross(source, destination, error);
    // A missing source names the source; every other failure is the destination's.
    struct stat st {};
    const bool sourceMissing = ::lstat(source.c_str(), &st) != 0;
    return fail(error, err, sourceMissing ? source : destination, false);
}

}  // namespace ns
