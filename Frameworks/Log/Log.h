// The unified log, writing side: log handles per (subsystem, category), message types, and the shared
// store every process appends its records to. The record format is documented in docs/design/log-writing.md.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Log/Handle.h"

namespace oslog {

// "Default", "Info", "Debug", "Error", "Fault"; empty for a value that is no type.
std::string_view typeName(Type type);
std::optional<Type> typeFromName(std::string_view name);

Log create(std::string subsystem, std::string category);
const Log& defaultLog();

// Whether messages of this type are kept at all. Debug messages are not: the platform collects them only
// after a configuration change for debugging, and the agent's own settings make a line it must keep a
// "Default" one (its persistence level). The store itself takes records of every type.
bool typeEnabled(const Log& log, Type type);

// Files one message under the handle in the process's store (an empty handle means the default one);
// shows it on standard error too when that is a terminal. Whether it is one is asked at the process's
// first line (and after a fork), not per line. Never fails towards the caller.
void write(const Log& log, Type type, std::string_view message);
// Command-line tools whose terminal output is only their own results turn the echo off. Turning it on asks
// again whether standard error is a terminal (a program that moved its standard error calls it).
void setTerminalEcho(bool enabled);

// One stored record.
struct Record {
    std::chrono::system_clock::time_point time;
    pid_t pid = 0;
    std::string programPath;
    std::string subsystem;
    std::string category;
    Type type = Type::Default;
    std::string message;
    // The account that wrote it: the owner of the store file it was read from, which no writer chooses (not
    // part of the line; kUnknownWriter for a record read from text alone).
    uid_t writerUid = kUnknownWriter;
    static constexpr uid_t kUnknownWriter = static_cast<uid_t>(-1);
};

// The record as one store line (with its final line feed), and back. Messages longer than
// kMaxMessageBytes are cut at a character boundary.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024;
std::string formatRecord(const Record& record);
std::optional<Record> parseRecord(std::string_view line);

// A record's texts as views, for readers that look before they copy.
struct RecordView {
    Type type = Type::Default;
    std::string_view programPath, subsystem, category, message;
};

// One store line split without copying: its time, pid and type read, its texts as they stand in the line
// (still escaped). parseRecord(line) is a record exactly when this is one and every text unescapes.
struct RecordLine {
    std::chrono::system_clock::time_point time;
    pid_t pid = 0;
    Type type = Type::Default;
    std::string_view programPath, subsystem, category, message;
};
std::optional<RecordLine> splitRecordLine(std::string_view line);
// A text as a store line holds it (backslash, tab, line feed and return escaped), and back into `out`
// (false when the escapes are malformed).
std::string escapeField(std::string_view text);
bool unescapeField(std::string_view field, std::string& out);
// The record of a split line; empty when a text's escapes are malformed.
std::optional<Record> recordOf(const RecordLine& line);

// Every well-formed record of one store file, oldest first, its owner as their writer; malformed lines
// are skipped.
std::vector<Record> readRecords(const std::filesystem::path& file);

// The store: a folder of per-user record files. Each user appends to "<uid>.log"; when that would grow past
// maxFileBytes it becomes "<uid>.1.log" (replacing the older one) and a new file starts.
class Store {
public:
    static constexpr std::uintmax_t kDefaultMaxFileBytes = 8 * 1024 * 1024;
    // A line is one write. The file's size is counted from our own writes; the file is asked again (its size,
    // and whether its name still denotes it) when that count would pass the bound, after this share of the
    // bound written since the last asking, or this long after it: other processes append and rotate too.
    static constexpr std::uintmax_t kCheckShare = 256;
    static constexpr std::chrono::milliseconds kCheckInterval{100};
    static constexpr const char* kDefaultFolder = "/var/log/unifiedlog";
    static constexpr const char* kFolderEnvironment = "BX_LOG_STORE";

    explicit Store(std::filesystem::path folder, std::uintmax_t maxFileBytes = kDefaultMaxFileBytes);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // The process's store: the folder named by $BX_LOG_STORE, else kDefaultFolder.
    static Store& shared();

    const std::filesystem::path& folder() const { return folder_; }
    // This user's current file and the one before it.
    std::filesystem::path currentFile() const;
    std::filesystem::path previousFile() const;

    // Appends one record with one write. False when the store cannot be used (the reason in lastError()).
    bool append(const Record& record);
    std::string lastError() const;
    // Gets the records written so far to the disk (the program's end does it for the shared store).
    void flush();

private:
    bool openLocked();
    void closeLocked();
    bool checkLocked(std::size_t pendingBytes);
    bool rotateLocked(std::size_t pendingBytes);
    bool olderNameFreeLocked(const std::string& older);
    void fail(std::string why);
    void reportOnce(const std::string& why);
    bool writeWholeLocked(const std::string& line);

    std::filesystem::path folder_;
    std::uintmax_t maxFileBytes_;
    mutable std::mutex mutex_;
    int dirFd_ = -1;
    int fd_ = -1;
    std::string lastError_;
    bool reported_ = false;
    // Records not written since the last one that was.
    std::uint64_t dropped_ = 0;
    // The open file's size when last asked plus what we wrote since, what we wrote since, and when.
    std::uintmax_t knownSize_ = 0;
    std::uintmax_t uncheckedBytes_ = 0;
    std::chrono::steady_clock::time_point checkedAt_;
};

// The running program's path (from the kernel), as records carry it.
const std::string& programPath();

}  // namespace oslog
