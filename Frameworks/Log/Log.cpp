#include "Frameworks/Log/Log.h"

#include "Frameworks/Lifetime/Lifetime.h"

#include <date/date.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "Frameworks/Environment/Overrides.h"

namespace oslog {

namespace {

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Fields are tab-separated on one line, so these four characters are escaped. Most fields hold none of
// them: the runs between them go in whole.
void appendEscaped(std::string& out, std::string_view field) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char* escaped;
        switch (field[i]) {
            case '\\':
                escaped = "\\\\";
                break;
            case '\t':
                escaped = "\\t";
                break;
            case '\n':
                escaped = "\\n";
                break;
            case '\r':
                escaped = "\\r";
                break;
            default:
                continue;
        }
        out.append(field.data() + run, i - run);
        out += escaped;
        run = i + 1;
    }
    out.append(field.data() + run, field.size() - run);
}

// Cuts at most max bytes without splitting a UTF-8 sequence.
std::string_view cutUtf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

// "YYYY-MM-DDTHH:MM:SS.ffffffZ", written digit by digit: every record carries one, and the general
// formatter's stream costs more than the rest of the record.
std::string formatTime(std::chrono::system_clock::time_point t) {
    const auto micros = date::floor<std::chrono::microseconds>(t);
    const auto day = date::floor<date::days>(micros);
    const date::year_month_day ymd(day);
    const int year = int(ymd.year());
    if (year < 0 || year > 9999) return date::format("%FT%TZ", micros);
    long long inDay = (micros - day).count();
    char text[27];
    auto put = [&text](std::size_t at, long long value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10) text[at + std::size_t(i)] = char('0' + value % 10);
    };
    put(0, year, 4);
    text[4] = '-';
    put(5, unsigned(ymd.month()), 2);
    text[7] = '-';
    put(8, unsigned(ymd.day()), 2);
    text[10] = 'T';
    put(20, inDay % 1'000'000, 6);
    inDay /= 1'000'000;
    put(11, inDay / 3600, 2);
    text[13] = ':';
    put(14, inDay / 60 % 60, 2);
    text[16] = ':';
    put(17, inDay % 60, 2);
    text[19] = '.';
    text[26] = 'Z';
    return std::string(text, sizeof text);
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z", read field by field: lines come from files any user writes, and a
// general parser's conversions overflow on far years and odd fields. Times the clock cannot hold
// (about 1678 to 2262) are refused.
std::optional<std::chrono::system_clock::time_point> parseTime(std::string_view text) {
    auto number = [&](std::size_t pos, std::size_t count, int& out) {
        out = 0;
        for (std::size_t i = pos; i < pos + count; ++i) {
            if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
            out = out * 10 + (text[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, sec;
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        !number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) || !number(11, 2, h) || !number(14, 2, mi) ||
        !number(17, 2, sec) || h > 23 || mi > 59 || sec > 59)
        return std::nullopt;
    std::size_t pos = 19;
    long long micros = 0;
    if (text[pos] == '.') {
        std::size_t digits = 0;
        for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits)
            if (digits < 6) micros = micros * 10 + (text[pos] - '0');
        if (digits == 0 || digits > 9) return std::nullopt;
        for (; digits < 6; ++digits) micros *= 10;
    }
    if (pos + 1 != text.size() || text[pos] != 'Z') return std::nullopt;
    const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                   date::day{static_cast<unsigned>(d)}};
    if (!ymd.ok()) return std::nullopt;
    const long long seconds =
        static_cast<long long>(date::sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + sec;
    using Clock = std::chrono::system_clock;
    constexpr long long kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(seconds) + std::chrono::microseconds(micros)));
}

// What every line would otherwise ask the kernel again: the process id, and whether standard error is a
// terminal (-1: not asked yet). Asked once per process; a forked child asks again, and turning the echo on
// asks again whether there is a terminal.
std::atomic<pid_t> knownPid{0};
std::atomic<int> knownTerminal{-1};

bool forgottenInChildren() {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, [] {
                                       knownPid.store(0, std::memory_order_relaxed);
                                       knownTerminal.store(-1, std::memory_order_relaxed);
                                   }) == 0;
    return registered;
}

pid_t processId() {
    pid_t pid = knownPid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    pid = ::getpid();
    if (forgottenInChildren()) knownPid.store(pid, std::memory_order_relaxed);
    return pid;
}

bool standardErrorIsTerminal() {
    const int known = knownTerminal.load(std::memory_order_relaxed);
    if (known >= 0) return known == 1;
    const bool terminal = ::isatty(STDERR_FILENO);
    if (forgottenInChildren()) knownTerminal.store(terminal ? 1 : 0, std::memory_order_relaxed);
    return terminal;
}

// Terminal echo: one readable line per message.
std::atomic<bool> terminalEcho{true};

void echo(const Record& r) {
    std::string line = date::format("%F %T", date::floor<std::chrono::microseconds>(r.time));
    line += ' ';
    std::string_view name = typeName(r.type);
    line += name;
    line.append(name.size() < 8 ? 8 - name.size() : 1, ' ');
    line += std::filesystem::path(r.programPath).filename().string();
    line += '[' + std::to_string(r.pid) + "]: ";
    if (!r.subsystem.empty() || !r.category.empty()) line += '[' + r.subsystem + ':' + r.category + "] ";
    line += r.message;
    line += '\n';
    // Best effort: a failing terminal must not disturb the program.
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string_view typeName(Type type) {
    switch (type) {
        case Type::Default:
            return "Default";
        case Type::Info:
            return "Info";
        case Type::Debug:
            return "Debug";
        case Type::Error:
            return "Error";
        case Type::Fault:
            return "Fault";
    }
    return {};
}

std::optional<Type> typeFromName(std::string_view name) {
    for (Type t : {Type::Default, Type::Info, Type::Debug, Type::Error, Type::Fault}) {
        if (typeName(t) == name) return t;
    }
    return std::nullopt;
}

Log create(std::string subsystem, std::string category) {
    return std::make_shared<const Handle>(std::move(subsystem), std::move(category));
}

const Log& defaultLog() {
    static const Log& log = *new Log(create("", ""));  // never destroyed, like the path below
    return log;
}

bool typeEnabled(const Log&, Type type) { return type != Type::Debug && !typeName(type).empty(); }

const std::string& programPath() {
    // Never destroyed: threads that are still running while the process exits (notification observers,
    // XPC queues) keep logging after static destructors have run.
    static const std::string& path = *new std::string([] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::string() : p.string();
    }());
    return path;
}

void setTerminalEcho(bool enabled) {
    terminalEcho.store(enabled, std::memory_order_relaxed);
    if (enabled) knownTerminal.store(-1, std::memory_order_relaxed);
}

void write(const Log& log, Type type, std::string_view message) {
    if (!typeEnabled(log, type)) return;
    try {
        const Log& handle = log ? log : defaultLog();
        Record r{std::chrono::system_clock::now(),
                 processId(),
                 programPath(),
                 handle->subsystem(),
                 handle->category(),
                 type,
                 std::string(cutUtf8(message, kMaxMessageBytes))};
        Store::shared().append(r);
        if (terminalEcho.load(std::memory_order_relaxed) && standardErrorIsTerminal()) echo(r);
    } catch (...) {
        // Logging never fails its caller; an allocation failure loses the line.
    }
}

std::string formatRecord(const Record& r) {
    std::string line = formatTime(r.time);
    // Room for the fields as they are (escapes may add a little): one allocation for most records.
    line.reserve(line.size() + 32 + r.programPath.size() + r.subsystem.size() + r.category.size() +
                 std::min(r.message.size(), kMaxMessageBytes));
    line += '\t';
    line += std::to_string(r.pid);
    line += '\t';
    appendEscaped(line, r.programPath);
    line += '\t';
    appendEscaped(line, r.subsystem);
    line += '\t';
    appendEscaped(line, r.category);
    line += '\t';
    line += typeName(r.type);
    line += '\t';
    appendEscaped(line, cutUtf8(r.message, kMaxMessageBytes));
    line += '\n';
    return line;
}

std::string escapeField(std::string_view text) {
    std::string out;
    appendEscaped(out, text);
    return out;
}

bool unescapeField(std::string_view field, std::string& out) {
    out.clear();
    // Runs without a backslash are copied whole: most texts have none.
    for (std::size_t i = 0;;) {
        const std::size_t slash = field.find('\\', i);
        out.append(field.data() + i, (slash == std::string_view::npos ? field.size() : slash) - i);
        if (slash == std::string_view::npos) return true;
        if (slash + 1 == field.size()) return false;
        switch (field[slash + 1]) {
            case '\\':
                out += '\\';
                break;
            case 't':
                out += '\t';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                return false;
        }
        i = slash + 2;
    }
}

std::optional<RecordLine> splitRecordLine(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::string_view f[7];
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        std::size_t tab = line.find('\t', start);
        if (count == 7) return std::nullopt;
        f[count++] = line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (count != 7) return std::nullopt;
    RecordLine r;
    auto time = parseTime(f[0]);
    if (!time) return std::nullopt;
    r.time = *time;
    if (f[1].empty() || f[1].size() > 10 || f[1].find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    long long pid = 0;
    for (char c : f[1]) pid = pid * 10 + (c - '0');
    if (pid > 0x7fffffff) return std::nullopt;
    r.pid = static_cast<pid_t>(pid);
    auto type = typeFromName(f[5]);
    if (!type) return std::nullopt;
    r.type = *type;
    r.programPath = f[2];
    r.subsystem = f[3];
    r.category = f[4];
    r.message = f[6];
    return r;
}

std::optional<Record> recordOf(const RecordLine& line) {
    Record r;
    r.time = line.time;
    r.pid = line.pid;
    r.type = line.type;
    if (!unescapeField(line.programPath, r.programPath) || !unescapeField(line.subsystem, r.subsystem) ||
        !unescapeField(line.category, r.category) || !unescapeField(line.message, r.message))
        return std::nullopt;
    return r;
}

std::optional<Record> parseRecord(std::string_view line) {
    auto split = splitRecordLine(line);
    if (!split) return std::nullopt;
    return recordOf(*split);
}

std::vector<Record> readRecords(const std::filesystem::path& file) {
    std::vector<Record> out;
    std::ifstream in(file, std::ios::binary);
    struct stat st {};
    const uid_t writer = ::stat(file.c_str(), &st) == 0 ? st.st_uid : Record::kUnknownWriter;
    std::string line;
    while (std::getline(in, line)) {
        if (auto r = parseRecord(line)) {
            r->writerUid = writer;
            out.push_back(std::move(*r));
        }
    }
    return out;
}

// ---- Store ----

Store::Store(std::filesystem::path folder, std::uintmax_t maxFileBytes)
    : folder_(std::move(folder)), maxFileBytes_(maxFileBytes) {}

Store::~Store() {
    std::lock_guard lock(mutex_);
    closeLocked();
}

Store& Store::shared() {
    // Never destroyed: other static destructors may still log.
    static Store* store = [] {
        const char* env = bxenv::get(kFolderEnvironment);
        auto* s = new Store(env && *env ? env : kDefaultFolder);
        lifetime::atEnd(lifetime::Stage::log, [s] { s->flush(); });
        return s;
    }();
    return *store;
}

void Store::flush() {
    std::lock_guard lock(mutex_);
    // Each record went out with one write; what is left is getting it to the disk.
    if (fd_ >= 0) ::fdatasync(fd_);
}

std::filesystem::path Store::currentFile() const { return folder_ / (std::to_string(::geteuid()) + ".log"); }
std::filesystem::path Store::previousFile() const { return folder_ / (std::to_string(::geteuid()) + ".1.log"); }

std::string Store::lastError() const {
    std::lock_guard lock(mutex_);
    return lastError_;
}

void Store::fail(std::string why) {
    reportOnce(why);
    lastError_ = std::move(why);
    closeLocked();
}

// The store's own trouble goes to standard error, once per process: it cannot be logged.
void Store::reportOnce(const std::string& why) {
    if (reported_) return;
    reported_ = true;
    const std::string line = "log: records are not stored: " + why + "\n";
    ssize_t n;
    do n = ::write(STDERR_FILENO, line.data(), line.size());
    while (n < 0 && errno == EINTR);
}

void Store::closeLocked() {
    if (fd_ >= 0) ::close(fd_);
    if (dirFd_ >= 0) ::close(dirFd_);
    fd_ = dirFd_ = -1;
}

// Opens the folder (creating it sticky and world-writable when missing) and this user's file in it.
// A folder or file that another user controls is refused: that user could alter or remove our records.
bool Store::openLocked() {
    const uid_t me = ::geteuid();
    if (dirFd_ < 0) {
        if (::mkdir(folder_.c_str(), 01777) == 0) {
            ::chmod(folder_.c_str(), 01777);  // the umask must not narrow it
        } else if (errno != EEXIST) {
            fail(errnoText(("cannot create " + folder_.string()).c_str()));
            return false;
        }
        dirFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd_ < 0) {
            fail(errnoText(("cannot open " + folder_.string()).c_str()));
            return false;
        }
        struct stat st {};
        if (::fstat(dirFd_, &st) != 0) {
            fail(errnoText("fstat"));
            return false;
        }
        if (st.st_uid != 0 && st.st_uid != me) {
            fail(folder_.string() + " belongs to another user");
            return false;
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX)) {
            fail(folder_.string() + " is writable by others but not sticky");
            return false;
        }
    }
    const std::string name = std::to_string(me) + ".log";
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Non-blocking: a FIFO planted under our name must not hang the first log line.
        fd_ = ::openat(dirFd_, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            // Another user's file under our name (a sticky folder refuses to open it): root takes the name back.
            if (me == 0 && attempt == 0 && ::unlinkat(dirFd_, name.c_str(), 0) == 0) continue;
            fail(errnoText(("cannot open " + (folder_ / name).string()).c_str()));
            return false;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0) {
            fail(errnoText("fstat"));
            return false;
        }
        // A second link would let another name (another user's file, a system file) receive our records.
        if (S_ISREG(st.st_mode) && st.st_uid == me && st.st_nlink == 1) {
            knownSize_ = static_cast<std::uintmax_t>(st.st_size);
            uncheckedBytes_ = 0;
            checkedAt_ = std::chrono::steady_clock::now();
            return true;
        }
        ::close(fd_);
        fd_ = -1;
        if (me == 0 && attempt == 0 && ::unlinkat(dirFd_, name.c_str(), 0) == 0) continue;
        fail((folder_ / name).string() + " is not this user's regular file with a single link");
        return false;
    }
    return false;
}

// The older generation's name may be replaced when it is absent or our own regular file; root removes
// whatever else another user left there (an empty folder included).
bool Store::olderNameFreeLocked(const std::string& older) {
    const uid_t me = ::geteuid();
    struct stat st {};
    if (::fstatat(dirFd_, older.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISREG(st.st_mode) && st.st_uid == me) return true;
    if (me != 0) return false;
    return ::unlinkat(dirFd_, older.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT;
}

// Called with the file grown past its bound. The file lock makes one process of this user rotate; the
// others find that the name no longer denotes their open file and reopen it.
bool Store::rotateLocked(std::size_t pendingBytes) {
    const std::string name = std::to_string(::geteuid()) + ".log";
    const std::string older = std::to_string(::geteuid()) + ".1.log";
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) break;
    }
    struct stat mine {
    }, named{};
    bool current = ::fstat(fd_, &mine) == 0 && ::fstatat(dirFd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                   mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
    // A record larger than the bound does not rotate away a file that is still mostly empty.
    if (current && static_cast<std::uintmax_t>(mine.st_size) >= maxFileBytes_ / 2) {
        // Only our own regular file moves, and only onto a name that holds nothing of another user's. When the
        // older name is taken by what we may not remove, the records are kept: the file grows to twice the
        // bound (what readers read of it), then new records are dropped.
        if (!S_ISREG(mine.st_mode) || mine.st_uid != ::geteuid() || !olderNameFreeLocked(older) ||
            ::renameat(dirFd_, name.c_str(), dirFd_, older.c_str()) != 0) {
            ::flock(fd_, LOCK_UN);
            if (static_cast<std::uintmax_t>(mine.st_size) + pendingBytes > 2 * maxFileBytes_) {
                reportOnce("the log file cannot be rotated: " + (folder_ / older).string() +
                           " is taken by another user; records are dropped");
                lastError_ = "the log file cannot be rotated";
                return false;
            }
            return true;
        }
    }
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    return openLocked();
}

// Asks what our own count of the file's size cannot know: what other processes appended, and whether our
// name still denotes the open file (another process rotated it, or it was removed or replaced); a file that
// is no longer at our name is left for the one there now. Rotates when the bound says so.
bool Store::checkLocked(std::size_t pendingBytes) {
    struct stat mine {
    }, named{};
    if (::fstat(fd_, &mine) != 0) {
        fail(errnoText("fstat"));
        return false;
    }
    const std::string name = std::to_string(::geteuid()) + ".log";
    if (mine.st_nlink > 0 && ::fstatat(dirFd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
        knownSize_ = static_cast<std::uintmax_t>(mine.st_size);
        uncheckedBytes_ = 0;
        checkedAt_ = std::chrono::steady_clock::now();
    } else {
        ::close(fd_);
        fd_ = -1;
        if (!openLocked()) return false;
    }
    return knownSize_ + pendingBytes <= maxFileBytes_ || rotateLocked(pendingBytes);
}

bool Store::append(const Record& record) {
    const std::string line = formatRecord(record);
    std::lock_guard lock(mutex_);
    if (fd_ < 0 && !openLocked()) return false;
    if ((knownSize_ + line.size() > maxFileBytes_ || uncheckedBytes_ + line.size() > maxFileBytes_ / kCheckShare ||
         std::chrono::steady_clock::now() - checkedAt_ >= kCheckInterval) &&
        !checkLocked(line.size()))
        return false;
    // Records lost while the disk was full are told once space returns, in the same write as the record that
    // found room: both or neither.
    std::string text;
    if (dropped_ > 0) {
        const Record note{record.time,
                          record.pid,
                          record.programPath,
                          "",
                          "",
                          Type::Error,
                          std::to_string(dropped_) + " log records were dropped: the log store could not take them"};
        text = formatRecord(note) + line;
    }
    const std::string& written = text.empty() ? line : text;
    if (!writeWholeLocked(written)) {
        ++dropped_;
        return false;
    }
    knownSize_ += written.size();
    uncheckedBytes_ += written.size();
    dropped_ = 0;
    lastError_.clear();
    return true;
}

// One write with O_APPEND: concurrent writers' records never interleave inside a line. A short write (a full
// disk) is cut off again, so the next record does not continue a torn one.
bool Store::writeWholeLocked(const std::string& line) {
    ssize_t n;
    do {
        n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(line.size())) return true;
    lastError_ = n < 0 ? errnoText("write") : "short write";
    if (n > 0) {
        // The offset after an appending write is the end of what it wrote.
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if (end >= n) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
            if (::ftruncate(fd_, end - n) != 0) lastError_ = errnoText("ftruncate after a short write");
            ::flock(fd_, LOCK_UN);
        }
    }
    return false;
}

}  // namespace oslog
