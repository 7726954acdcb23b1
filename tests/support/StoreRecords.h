#pragma once
// The records of a unified-log store (by default the one this test program writes to, which every test
// program of the build shares): both generations of every user's file, read as the log tool reads them, so
// that a rotation by another program while a test reads loses none of its records.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Log/Show.h"

namespace bxtest {

// The records the filter picks, oldest first.
inline std::vector<oslog::Record> storeRecords(const std::function<bool(const oslog::Record&)>& pick,
                                               const std::filesystem::path& folder = oslog::Store::shared().folder()) {
    std::vector<oslog::Record> picked;
    oslog::visitStoreRecords(folder, [&](const oslog::Record& record) {
        if (pick(record)) picked.push_back(record);
        return true;
    });
    return picked;
}

// Where this user's files of a store end now. Reading the whole store costs a sanitized test program up to
// a second (two files of Store::kDefaultMaxFileBytes a user, every test program's lines); a test that only
// needs what was written after a point of its own reads on from a mark instead. The mark holds both
// generations open, so that they stay readable and their inodes are not taken by newer files however often
// the store rotates. The older one too: a writer notices a rotation only when its own line no longer fits
// the file it holds, so a line that still fits goes to the file just renamed to the older name.
class StoreMark {
public:
    // Every record goes to the file with one write when it is logged, so a reader sees it at once: nothing
    // to flush (which would only sync the file to the disk).
    explicit StoreMark(std::filesystem::path folder = oslog::Store::shared().folder()) : folder_(std::move(folder)) {
        // The current file first: a rotation in between then shows as the same file under both names.
        current_ = mark(false);
        previous_ = mark(true);
        if (previous_.fd >= 0 && current_.fd >= 0 && previous_.device == current_.device &&
            previous_.inode == current_.inode) {
            ::close(previous_.fd);
            previous_ = {};
        }
    }
    ~StoreMark() {
        if (current_.fd >= 0) ::close(current_.fd);
        if (previous_.fd >= 0) ::close(previous_.fd);
    }
    StoreMark(const StoreMark&) = delete;
    StoreMark& operator=(const StoreMark&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    // The marked current file (-1 when this user had none then) and where it ended.
    int file() const { return current_.fd; }
    off_t size() const { return current_.size; }

    // The records the filter picks that this user wrote to the store after the mark, each writer's oldest
    // first: both marked files from the mark on, then the generations that followed them (after more than
    // two rotations the store itself has dropped the oldest of them).
    std::vector<oslog::Record> recordsSince(const std::function<bool(const oslog::Record&)>& pick) const {
        std::vector<oslog::Record> picked;
        for (const Generation* marked : {&previous_, &current_}) {
            struct stat st {};
            if (marked->fd >= 0 && ::fstat(marked->fd, &st) == 0)
                read(marked->fd, st.st_uid, marked->size, pick, picked);
        }
        struct stat current {
        }, previous{};
        const int currentFd = open(false, &current);
        const int previousFd = open(true, &previous);
        auto isMarked = [&](const struct stat& st) { return current_.is(st) || previous_.is(st); };
        if (previousFd >= 0 && !isMarked(previous)) read(previousFd, previous.st_uid, 0, pick, picked);
        if (currentFd >= 0 && !isMarked(current)) read(currentFd, current.st_uid, 0, pick, picked);
        if (currentFd >= 0) ::close(currentFd);
        if (previousFd >= 0) ::close(previousFd);
        return picked;
    }

private:
    struct Generation {
        int fd = -1;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        bool is(const struct stat& st) const { return fd >= 0 && st.st_dev == device && st.st_ino == inode; }
    };

    static std::string fileName(bool previous) { return std::to_string(::geteuid()) + (previous ? ".1.log" : ".log"); }

    Generation mark(bool previous) const {
        struct stat st {};
        Generation marked;
        marked.fd = open(previous, &st);
        if (marked.fd >= 0) {
            marked.device = st.st_dev;
            marked.inode = st.st_ino;
            marked.size = st.st_size;
        }
        return marked;
    }

    int open(bool previous, struct stat* st) const {
        const int fd = ::open((folder_ / fileName(previous)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 && (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode))) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The whole records from `offset` on (every record is one line written with one append).
    static void read(int fd, uid_t writer, off_t offset, const std::function<bool(const oslog::Record&)>& pick,
                     std::vector<oslog::Record>& out) {
        std::string bytes;
        char buffer[1 << 16];
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, offset)) > 0; offset += n) bytes.append(buffer, n);
        for (std::size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
            if (auto record = oslog::parseRecord(std::string_view(bytes).substr(start, end - start))) {
                record->writerUid = writer;
                if (pick(*record)) out.push_back(std::move(*record));
            }
        }
    }

    std::filesystem::path folder_;
    Generation current_, previous_;
};

// The messages of every user's files of a store, read on from where the last look stopped: a test that polls
// for a line (up to fifty looks a second for a minute) reads each byte of the store once, not the whole
// store at every look. A file is known by its identity, so a rotation's rename is followed, not read again.
class StoreFollower {
public:
    explicit StoreFollower(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // How many records hold the text in their message.
    std::size_t count(const std::string& text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        readOn();
        std::size_t found = 0;
        for (const auto& [identity, file] : files_)
            for (const std::string& message : file.messages)
                if (message.find(text) != std::string::npos) ++found;
        return found;
    }

private:
    struct File {
        off_t offset = 0;
        std::string firstLine;  // with its line end; tells a new file that took a dropped one's inode number
        std::vector<std::string> messages;
    };

    void readOn() {
        std::map<std::pair<dev_t, ino_t>, File> seen;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec)) {
            // "<uid>.log" and "<uid>.1.log", as the store names them.
            const std::string name = entry.path().filename().string();
            const std::size_t digits = name.find_first_not_of("0123456789");
            if (digits == 0 || digits == std::string::npos ||
                (name.compare(digits, std::string::npos, ".log") != 0 &&
                 name.compare(digits, std::string::npos, ".1.log") != 0))
                continue;
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                const std::pair<dev_t, ino_t> identity(st.st_dev, st.st_ino);
                File file;
                if (auto known = files_.find(identity); known != files_.end() && known->second.offset <= st.st_size &&
                                                        startsWith(fd, known->second.firstLine))
                    file = std::move(known->second);
                readFrom(fd, file);
                seen[identity] = std::move(file);
            }
            ::close(fd);
        }
        files_ = std::move(seen);  // files the store has dropped are forgotten
    }

    // Whole lines only: a line still being written is read at the next look.
    static void readFrom(int fd, File& file) {
        std::string bytes;
        char buffer[1 << 16];
        for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, file.offset + static_cast<off_t>(bytes.size()))) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1)
            if (auto record = oslog::parseRecord(std::string_view(bytes).substr(start, end - start)))
                file.messages.push_back(std::move(record->message));
        if (file.offset == 0 && start > 0) file.firstLine = bytes.substr(0, bytes.find('\n') + 1);
        file.offset += static_cast<off_t>(start);
    }

    // A dropped file's inode number can come back at once for the store's next file: the same identity, but
    // other bytes from the start.
    static bool startsWith(int fd, const std::string& line) {
        if (line.empty()) return true;
        std::string bytes(line.size(), '\0');
        std::size_t got = 0;
        for (ssize_t n; got < bytes.size() && (n = ::pread(fd, &bytes[got], bytes.size() - got, got)) > 0;)
            got += static_cast<std::size_t>(n);
        return got == bytes.size() && bytes == line;
    }

    std::mutex mutex_;
    std::filesystem::path folder_;
    std::map<std::pair<dev_t, ino_t>, File> files_;
};

}  // namespace bxtest
