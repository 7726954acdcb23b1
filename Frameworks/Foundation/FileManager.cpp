/*
 * Carries out file operations with direct system calls and turns errno values into Cocoa errors
 * that hold the path and the POSIX error beneath. A move tries a rename that refuses to replace
 * and copies the bytes only across file systems; a copy creates its destination exclusively and
 * reads from a local file or a mounted user-space volume. errno has to be taken before any
 * clean-up call, since that call may overwrite it.
 */
#include "Frameworks/Foundation/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/AtomicFile.h"
#include "Frameworks/Foundation/Volumes.h"

namespace ns {
namespace {

// Returns false so that a caller can report and leave in one statement.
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

// The move's way across file systems. The source is checked through its open descriptor, so the
// file tested is the file read, and it is unlinked only after the commit, so a failure while
// copying leaves it in place.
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
    // A source that has vanished meanwhile counts as removed.
    if (::unlink(source.c_str()) != 0 && errno != ENOENT) {
        // The platform's move fails when it cannot remove its source; the copy then goes too.
        const int err = errno;
        ::unlink(destination.c_str());
        return fail(error, err, source, false);
    }
    return true;
}

// Gives the specific code 516; fileError has no case for EEXIST and would give the general 512.
bool exists(ErrorPtr* error, const std::string& path) {
    setError(error, Error::make(NSCocoaErrorDomain, NSFileWriteFileExistsError,
                                Dictionary{{std::string(NSFilePathErrorKey), Value(path)}}, {Error::posix(EEXIST)}));
    return false;
}

// A copy's source that cannot be read: a missing one is the platform's "no such file" of reading.
bool readFailure(ErrorPtr* error, int err, const std::string& path) {
    // Only a missing source is special here: it gets 260, where fileError would give 4.
    if (err != ENOENT) return fail(error, err, path, true);
    setError(error, Error::make(NSCocoaErrorDomain, NSFileReadNoSuchFileError,
                                Dictionary{{std::string(NSFilePathErrorKey), Value(path)}}, {Error::posix(err)}));
    return false;
}

// stat follows links, so a link to a folder counts as a folder.
bool isFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies a local regular file's bytes; 0 or an errno value.
int copyLocal(const std::string& source, int out) {
    Descriptor in{::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (in.fd < 0) return errno;
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return EINVAL;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(in.fd, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (got == 0) return 0;
        // write may take fewer bytes than asked. With 1000 bytes read and 600 taken, the next call
        // starts at byte 600 and asks for 400.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            done += put;
        }
    }
}

}  // namespace

bool FileManager::createDirectoryAtPath(const std::string& path, bool intermediate, std::optional<mode_t> permissions,
                                        ErrorPtr* error) {
    if (path.empty()) return fail(error, ENOENT, path, false);
    if (intermediate) {
        if (isFolder(path)) return true;
        // Parents first, shortest first; one that is there already is fine.
        for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
            // For /a/b/c the search, which starts past the leading slash, yields /a and then /a/b;
            // the last part is left to the mkdir below.
            const std::string parent = path.substr(0, slash);
            if (parent.empty() || isFolder(parent)) continue;
            // EEXIST with a folder in place means that somebody made it after the check, which is
            // as good as making it here.
            if (::mkdir(parent.c_str(), 0777) != 0 && !(errno == EEXIST && isFolder(parent))) {
                return errno == EEXIST ? exists(error, parent) : fail(error, errno, parent, false);
            }
        }
    }
    if (::mkdir(path.c_str(), permissions.value_or(0777)) != 0) {
        if (errno == EEXIST) return intermediate && isFolder(path) ? true : exists(error, path);
        return fail(error, errno, path, false);
    }
    // The umask never narrows an asked mode.
    if (permissions && ::chmod(path.c_str(), *permissions) != 0) {
        // A folder that cannot get its mode is removed again; errno is saved first because rmdir
        // may change it.
        const int err = errno;
        ::rmdir(path.c_str());
        return fail(error, err, path, false);
    }
    return true;
}

bool FileManager::copyItemAtPath(const std::string& source, const std::string& destination, ErrorPtr* error) {
    std::string relative;
    const auto volume = volumes::find(source, &relative);
    // Only a local source is examined here. lstat does not follow a link, so a link fails the
    // regular-file test.
    if (!volume) {
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) return readFailure(error, errno, source);
        if (!S_ISREG(st.st_mode)) return fail(error, EINVAL, source, true);
    }
    // O_EXCL makes the existence test and the creation one step, so the bytes go only into a file
    // that this call created.
    Descriptor out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) return errno == EEXIST ? exists(error, destination) : fail(error, errno, destination, false);
    // The first failure wins: the close below sets err only while it is still 0. It also takes the
    // descriptor out of the guard, which would otherwise close it a second time.
    int err = volume ? volume->copyFile(relative, out.fd) : copyLocal(source, out.fd);
    // A full disk or a lost write may show only at the close.
    if (::close(std::exchange(out.fd, -1)) != 0 && err == 0) err = errno;
    if (err == 0) return true;
    ::unlink(destination.c_str());
    // Running out of space is laid on the destination; any other value is reported as a failure to
    // read the source.
    if (err == ENOSPC || err == EDQUOT) return fail(error, err, destination, false);
    return readFailure(error, err, source);
}

void FileManager::unmountVolumeAtURL(const URL& url, uint64_t, std::function<void(ErrorPtr)> completion) {
    const std::string folder = url.path();
    ErrorPtr error;
    if (const auto volume = volumes::take(folder)) {
        if (const int err = volume->unmount(); err != 0) error = fileError(err, folder, false);
    } else {
        error = fileError(EINVAL, folder, false);
    }
    // The unmount has already run on the caller's thread. Only the completion goes through the
    // queue, even after an immediate failure, so it does not run inside this call.
    dispatch::Queue::global()->async([completion = std::move(completion), error] {
        if (completion) completion(error);
    });
}

// `reading` decides only the permission cases: EACCES gives 257 when reading and 513 otherwise.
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
    // remove unlinks a file or link and calls rmdir on a folder, which fails unless the folder is
    // empty.
    if (::remove(path.c_str()) == 0) return true;
    return fail(error, errno, path, false);
}

bool FileManager::moveItemAtPath(const std::string& source, const std::string& destination, ErrorPtr* error) {
    // The kernel refuses an existing destination in the same step as the rename, so nothing can
    // appear there between a test and the move.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EINVAL) {
        // A file system without the no-replace flag: the same rule, checked first.
        if (itemExistsAtPath(destination)) return fail(error, EEXIST, destination, false);
        if (::rename(source.c_str(), destination.c_str()) == 0) return true;
        err = errno;
    }
    // Tested after the fallback above, because the plain rename can end in EXDEV as well.
    if (err == EXDEV) return copyAcross(source, destination, error);
    // A missing source names the source; every other failure is the destination's.
    struct stat st {};
    const bool sourceMissing = ::lstat(source.c_str(), &st) != 0;
    return fail(error, err, sourceMissing ? source : destination, false);
}

}  // namespace ns
