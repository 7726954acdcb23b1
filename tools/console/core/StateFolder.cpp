/*
 * Reads, replaces and appends files in one folder that must belong to the effective user and be
 * closed to everyone else. The constructor makes or checks the folder, so the methods can build on
 * that. Files are opened without following a final link, and read and append then check the open
 * descriptor, so the file checked is the file used. Failures surface as StateError, while a
 * missing file is an ordinary case for read.
 */
#include "tools/console/core/StateFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace console {

namespace {

// Call this right after the failing system call, before another one can change errno.
std::string errnoText(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

void checkPrivate(const struct stat& st, const std::filesystem::path& path) {
    if (st.st_uid != ::geteuid()) throw StateError(path.string() + " belongs to another user");
    // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600 and 0700
    // leave 0.
    if ((st.st_mode & 077) != 0) throw StateError(path.string() + " is open to group or others");
}

// A write may take only part of the bytes or be interrupted by a signal, so it goes on from
// `done`. A return of zero counts as failure, which keeps the loop from spinning.
void writeAll(int fd, const std::string& bytes, const std::filesystem::path& path) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw StateError(errnoText("cannot write", path));
        done += static_cast<size_t>(n);
    }
}

}  // namespace

StateFolder::StateFolder(std::filesystem::path path) : m_path(std::move(path)) {
    if (::mkdir(m_path.c_str(), 0700) != 0 && errno != EEXIST) throw StateError(errnoText("cannot make", m_path));
    struct stat st {};
    // lstat does not follow links, so a link to a folder fails the folder test below.
    if (::lstat(m_path.c_str(), &st) != 0) throw StateError(errnoText("cannot read", m_path));
    if (!S_ISDIR(st.st_mode)) throw StateError(m_path.string() + " is not a folder");
    checkPrivate(st, m_path);
}

std::optional<std::string> StateFolder::read(const std::string& name, size_t maxSize) const {
    const auto path = file(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
    // refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw StateError(errnoText("cannot open", path));
    }
    struct stat st {};
    std::string bytes;
    try {
        if (::fstat(fd, &st) != 0) throw StateError(errnoText("cannot read", path));
        if (!S_ISREG(st.st_mode)) throw StateError(path.string() + " is not a regular file");
        checkPrivate(st, path);
        if (static_cast<uint64_t>(st.st_size) > maxSize) throw StateError(path.string() + " is too large");
        bytes.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw StateError(errnoText("cannot read", path));
            // The file shrank after fstat; the resize below drops the unread tail.
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        bytes.resize(done);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    return bytes;
}

void StateFolder::write(const std::string& name, const std::string& bytes) const {
    std::random_device random;
    const auto temporary = file("." + name + "." + std::to_string(random()) + ".new");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw StateError(errnoText("cannot create", temporary));
    try {
        writeAll(fd, bytes, temporary);
        // Flushed before the rename, so that a crash does not leave the target name on data that
        // never reached the disk.
        if (::fsync(fd) != 0) throw StateError(errnoText("cannot flush", temporary));
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // The temporary file lies in the same folder, so rename swaps it in as one step and readers
    // see the old or the new content. If close fails, the rename is not tried.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), file(name).c_str()) != 0) {
        // Built before unlink, which could overwrite errno.
        const std::string text = errnoText("cannot replace", file(name));
        ::unlink(temporary.c_str());
        throw StateError(text);
    }
}

void StateFolder::append(const std::string& name, const std::string& line) const {
    const auto path = file(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw StateError(errnoText("cannot open", path));
    struct stat st {};
    try {
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw StateError(path.string() + " is not a regular file");
        // The 0600 at open applies only to a newly created file, so an existing one needs this
        // check.
        checkPrivate(st, path);
        writeAll(fd, line + "\n", path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

void StateFolder::removeStaleSocket(const std::string& name) const {
    const auto path = file(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        throw StateError(path.string() + " is in the way and is not a socket of ours");
    ::unlink(path.c_str());
}

}  // namespace console
