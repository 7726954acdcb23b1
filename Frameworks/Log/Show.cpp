/*
 * Reads a folder of per-user log files and prints their records as one time-ordered listing.
 * runLogTool turns the arguments into ShowOptions and show applies them; mergeStore opens the
 * files, keeps one UserStream per user and repeatedly takes the earliest head among them. A line
 * goes through a raw byte search, then a split into views, then the type, time and predicate
 * tests, and is copied into a Record only after passing them. Those views point into a reader's
 * buffers, so a head must be used before its stream advances. visitStoreRecords runs the same
 * merge without a filter.
 */
#include "Frameworks/Log/Show.h"

#include <date/date.h>
#include <date/tz.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <locale>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <queue>
#include <sstream>
#include <string_view>

#include "Frameworks/Environment/Overrides.h"
#include "Frameworks/Log/DateFields.h"

namespace oslog {

namespace {

using std::chrono::system_clock;
using Microseconds = std::chrono::microseconds;

// ---- reading the store ----

// One file's lines, read through a fixed buffer; over-long lines are skipped whole. At most `limit` bytes
// are read, from where the file's last `limit` bytes begin (a cut first line is left out), so one user's
// huge or sparse file cannot stall a reader.
class LineReader {
public:
    // Takes ownership of fd. With a limit of 4, a 10-byte file is read from offset 6; the first
    // line is then dropped even if offset 6 happens to start a line, since the reader cannot tell.
    LineReader(int fd, std::uint64_t limit) : fd_(fd), left_(limit) {
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > limit) {
            // If the seek fails, a zero allowance makes fill() report the end, so the file yields
            // no lines rather than its beginning.
            if (::lseek(fd_, st.st_size - static_cast<off_t>(limit), SEEK_SET) < 0) left_ = 0;
            skipFirst_ = true;
        }
    }
    ~LineReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next whole line, without its line feed, valid until the next call; false at the end. A line
    // within the buffer is not copied.
    bool next(std::string_view& line) {
        // The line returned last may be a view of spill_, so this is one of the two places that
        // end its validity; the other is fill(), which overwrites buf_.
        spill_.clear();
        bool spilled = false;
        bool skipping = skipFirst_;
        skipFirst_ = false;
        while (true) {
            if (pos_ == len_ && !fill()) {
                // A last line without its line feed is a record cut by a failed write: left out.
                return false;
            }
            const char* begin = buf_ + pos_;
            const void* nl = std::memchr(begin, '\n', len_ - pos_);
            // Without a line feed, n covers everything left in the buffer: a piece of a line that
            // the next fill() continues.
            std::size_t n = nl ? static_cast<const char*>(nl) - begin : len_ - pos_;
            pos_ += n;
            if (nl) ++pos_;
            if (!skipping) {
                // The bound counts the pieces gathered so far plus this one. Once it is passed,
                // the rest of the line is read and dropped up to its line feed, and the loop goes
                // on with the following line instead of returning.
                if (spill_.size() + n > kMaxRecordLineBytes) {
                    skipping = true;
                    spill_.clear();
                    spill_.shrink_to_fit();
                    spilled = false;
                } else if (nl && !spilled) {
                    line = std::string_view(begin, n);
                    return true;
                } else {
                    // With 10 bytes of a line at the buffer's end and 5 more after the next read,
                    // spill_ grows from 10 to 15 bytes and is what the caller gets.
                    spill_.append(begin, n);
                    spilled = true;
                }
            }
            // Reached with a line feed either when a spilled line is complete or when a skipped
            // one has ended; only the latter continues the loop, now with skipping switched off.
            if (nl) {
                if (!skipping) {
                    line = spill_;
                    return true;
                }
                skipping = false;
            }
        }
    }

private:
    // Replaces the whole buffer, so it may be called only when pos_ has reached len_. A read error
    // ends the file just as its real end does; only an interrupted read is tried again.
    bool fill() {
        if (fd_ < 0 || left_ == 0) return false;
        while (true) {
            ssize_t n = ::read(fd_, buf_, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf_, left_)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            pos_ = 0;
            len_ = static_cast<std::size_t>(n);
            left_ -= len_;
            return true;
        }
    }

    int fd_;
    // Bytes that may still be read. It also stops a reader from following a file that keeps
    // growing while it is being read.
    std::uint64_t left_;
    bool skipFirst_ = false;
    char buf_[64 * 1024];
    std::size_t pos_ = 0;
    std::size_t len_ = 0;
    std::string spill_;  // a line across two reads
};

// Bytes every wanted line holds (as stored, escaped); an empty one is in every line.
class Needle {
public:
    // The searcher keeps iterators into text_, not a copy. So text_ must be declared before
    // searcher_, stay unchanged, and the object must not be copied.
    explicit Needle(std::string text = {}) : text_(std::move(text)), searcher_(text_.begin(), text_.end()) {}
    Needle(const Needle&) = delete;
    Needle& operator=(const Needle&) = delete;
    bool in(std::string_view line) const {
        // The empty case needs its own test: searching an empty line for an empty text gives
        // begin(), which equals end() there and would read as not found.
        return text_.empty() || std::search(line.begin(), line.end(), searcher_) != line.end();
    }

private:
    const std::string text_;
    const std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
};

// One user's records: the previous generation, then the current file. The head is the next well-formed
// line, split in place: nothing is copied out of it until a reader wants the record.
class UserStream {
public:
    explicit UserStream(uid_t uid) : uid_(uid) {}
    // Files are read in the order they are added, so the older generation has to be added first
    // for the stream to stay in time order. The stream closes fd through its reader.
    void add(int fd) { files_.push_back(std::make_unique<LineReader>(fd, kMaxStoreFileReadBytes)); }
    bool empty() const { return files_.empty(); }
    uid_t uid() const { return uid_; }
    const RecordLine& head() const { return head_; }

    // Moves to the next line that splits as a record and holds the needle; false when none is left.
    bool advance(const Needle& needle) {
        // The byte search comes before the split because it is the cheaper test and most useful on
        // lines that will be rejected. Lines that do not split are passed over silently.
        std::string_view line;
        while (index_ < files_.size()) {
            while (files_[index_]->next(line))
                if (needle.in(line))
                    if (auto split = splitRecordLine(line)) {
                        head_ = *split;
                        return true;
                    }
            // Destroying the finished reader closes its file and frees its buffer. head_ still
            // points into it when advance() returns false, so head() may be used only after a true
            // result.
            files_[index_].reset();
            ++index_;
        }
        return false;
    }

private:
    uid_t uid_;
    std::vector<std::unique_ptr<LineReader>> files_;
    std::size_t index_ = 0;
    RecordLine head_;  // views into the current file's reader
};

// "<uid>.log" or "<uid>.1.log": the uid and whether it is the older generation.
std::optional<std::pair<uid_t, bool>> storeFileName(const std::string& name) {
    // "501.1.log" gives 501 and true, "501.log" gives 501 and false. Names without leading digits
    // or with another ending are refused.
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    // Ten digits are enough for a 32-bit uid and keep stoull from overflowing; the range test
    // below then refuses values such as 9999999999.
    if (digits == 0 || digits > 10) return std::nullopt;
    std::string rest = name.substr(digits);
    if (rest != ".log" && rest != ".1.log") return std::nullopt;
    unsigned long long uid = std::stoull(name.substr(0, digits));
    // 0xFFFFFFFF is left out because, as a uid_t, it is -1, which system calls use for "no user".
    if (uid > 0xFFFFFFFEull) return std::nullopt;
    return std::make_pair(static_cast<uid_t>(uid), rest == ".1.log");
}

// The file when it is a regular file of the user its name gives (else -1).
int openStoreFile(int dirFd, const std::string& name, uid_t owner, struct stat* st) {
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // waiting if the name belongs to a FIFO, which the regular-file test then rejects.
    int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    // The checks use the open descriptor rather than the name, so they describe the very file that
    // will be read even if the name is replaced meanwhile. The owner must match because mergeStore
    // later reports this uid as the writer.
    if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_uid != owner) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- time ----

struct Zone {
    const date::time_zone* zone = nullptr;  // null: UTC
};

// An empty name means the machine's local zone. Only a name that was really given can fail; the
// library reports an unknown one by throwing, which is turned into *error here.
std::optional<Zone> zoneNamed(const std::string& name, std::string* error) {
    if (name == "UTC" || name == "utc" || name == "GMT" || name == "Z") return Zone{};
    try {
        if (name.empty()) return Zone{date::current_zone()};
        return Zone{date::locate_zone(name)};
    } catch (const std::exception&) {
        if (name.empty()) return Zone{};  // no local zone configured: UTC
        if (error) *error = "unknown time zone '" + name + "'";
        return std::nullopt;
    }
}

// The precision of the time point decides the digits %T prints: 12:00:00.123456 ends in .123 with
// milliseconds and in .123456 otherwise. Only the longer form carries the offset.
std::string formatTimestamp(system_clock::time_point t, const Zone& zone, bool milliseconds) {
    if (milliseconds) {
        auto ms = date::floor<std::chrono::milliseconds>(t);
        if (!zone.zone) return date::format("%F %T", ms);
        return date::format("%F %T", date::make_zoned(zone.zone, ms));
    }
    auto us = date::floor<Microseconds>(t);
    if (!zone.zone) return date::format("%F %T", us) + "+0000";
    return date::format("%F %T%z", date::make_zoned(zone.zone, us));
}

// The whole text must match: "2024-05-01 10:00x" is refused under "%F %H:%M" because the x is left
// over. fail() has to be asked before peek(), since peek() on a stream already at its end sets the
// fail bit itself.
template <class TimePoint>
bool parseWhole(const std::string& text, const char* format, TimePoint& out) {
    if (!datetext::fieldsReadable(text, format)) return false;
    std::istringstream in(text);
    in >> date::parse(format, out);
    return !in.fail() && in.peek() == std::char_traits<char>::eof();
}

// "2024-05-01T10:00:00Z" becomes "2024-05-01 10:00:00+0000", and "2024-05-01 10:00 +02:00" loses
// its second blank.
std::optional<ShowTime> parseTime(std::string text, const Zone& zone) {
    // One spelling for the parser: a blank between date and time, "+0000" for "Z", no blank before the zone.
    if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) text.replace(text.size() - 1, 1, "+0000");
    // Starts at 11, just after the blank that separates date and time, so that one is never
    // removed.
    for (std::size_t i = 11; i + 1 < text.size(); ++i)
        if (text[i] == ' ' && (text[i + 1] == '+' || text[i + 1] == '-')) text.erase(i, 1);

    date::sys_time<Microseconds> utc;
    // Forms with an offset are tried first and fix the instant by themselves; the zone argument
    // matters only for the forms below. %Ez takes +02:00, %z takes +0200.
    for (const char* f : {"%F %T%Ez", "%F %T%z", "%F %H:%M%Ez", "%F %H:%M%z"})
        if (parseWhole(text, f, utc)) return utc;
    date::local_time<Microseconds> local;
    for (const char* f : {"%F %T", "%F %H:%M", "%F"}) {
        if (!parseWhole(text, f, local)) continue;
        if (!zone.zone) return ShowTime(local.time_since_epoch());
        // A local time that occurs twice when clocks go back means the first occurrence, and one
        // skipped when they go forward means the moment of the change. Without the choose
        // argument, both cases would throw.
        return zone.zone->to_sys(local, date::choose::earliest);
    }
    return std::nullopt;
}

// "15m" gives 900 seconds and a bare "90" gives 90. Nine digits at most keep even days within
// 64-bit seconds: 999999999d is about 8.6e13.
std::optional<std::chrono::seconds> parseLast(const std::string& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == 0 || digits > 9 || text.size() - digits > 1) return std::nullopt;
    long long n = std::stoll(text.substr(0, digits));
    char unit = digits < text.size() ? text[digits] : 's';
    switch (unit) {
        case 's':
            return std::chrono::seconds(n);
        case 'm':
            return std::chrono::minutes(n);
        case 'h':
            return std::chrono::hours(n);
        case 'd':
            return std::chrono::hours(24 * n);
    }
    return std::nullopt;
}

// ---- output ----

// Text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t i = 0, n = static_cast<utf8proc_ssize_t>(text.size());
    while (i < n) {
        utf8proc_int32_t c;
        utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &c);
        // Moves on by one byte only, so decoding resumes at the earliest possible place: a
        // three-byte character cut after two bytes becomes two replacement characters. Advancing
        // here also guarantees that the loop ends.
        if (len <= 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.data() + i, static_cast<std::size_t>(len));
            i += len;
        }
    }
    return out;
}

std::string processName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Pads but never cuts: a longer text pushes the rest of its line to the right.
std::string padded(std::string text, std::size_t width) {
    if (text.size() < width) text.append(width - text.size(), ' ');
    return text;
}

std::string_view compactType(Type type) {
    switch (type) {
        case Type::Default:
            return "Df";
        case Type::Info:
            return "I ";
        case Type::Debug:
            return "Db";
        case Type::Error:
            return "E ";
        case Type::Fault:
            return "F ";
    }
    // Reached only for a value outside the enumerators; two blanks keep the column width.
    return "  ";
}

// The process as shown: a record another account than root wrote says so, so that no user's record passes
// for one of a root process whatever program, pid and subsystem it names.
std::string processText(const Record& r) {
    const std::string name = processName(r.programPath);
    if (r.writerUid == 0) return name;
    if (r.writerUid == Record::kUnknownWriter) return name + " (uid ?)";
    return name + " (uid " + std::to_string(r.writerUid) + ")";
}

// Brings its own trailing blank, so callers append the message directly and a record with neither
// text leaves no gap. With only a subsystem "a" the result is "[a:] ".
std::string placeText(const Record& r) {
    if (r.subsystem.empty() && r.category.empty()) return "";
    return "[" + r.subsystem + ":" + r.category + "] ";
}

std::string hostName() {
    // One byte less than the buffer is offered, so the last zero remains even where a truncated
    // name comes back without a terminator.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    std::string name(buf);
    auto dot = name.find('.');
    if (dot != std::string::npos) name.resize(dot);
    return name.empty() ? "localhost" : name;
}

// The ordered variant keeps the keys in the order they are assigned here, so moving a line changes
// the output.
nlohmann::ordered_json jsonRecord(const Record& r, const Zone& zone) {
    nlohmann::ordered_json j;
    j["timestamp"] = formatTimestamp(r.time, zone, false);
    j["eventType"] = "logEvent";
    j["messageType"] = std::string(typeName(r.type));
    j["processID"] = r.pid;
    // As in the text styles, only a writer other than root is named.
    if (r.writerUid != 0) j["userID"] = r.writerUid == Record::kUnknownWriter ? int64_t{-1} : int64_t{r.writerUid};
    j["processImagePath"] = r.programPath;
    j["senderImagePath"] = r.programPath;
    j["subsystem"] = r.subsystem;
    j["category"] = r.category;
    j["eventMessage"] = r.message;
    return j;
}

// Without the replace handler, dump() throws on invalid UTF-8. This is why the JSON styles do not
// go through validUtf8. A negative indent gives a single line.
std::string dump(const nlohmann::ordered_json& j, int indent) {
    return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Returns nothing so that callers can write `return fail(...), std::nullopt`. Does nothing when no
// error text is wanted.
void fail(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

std::filesystem::path storeFolder() {
    const char* env = bxenv::get(Store::kFolderEnvironment);
    return env && *env ? env : Store::kDefaultFolder;
}

namespace {

// Every record of the store in time order, as visitStoreRecords; `accept` sees each split line first, and
// only a line it accepts is copied into a record for `visit`.
template <class Accept, class Visit>
void mergeStore(const std::filesystem::path& folder, const Needle& needle, Accept&& accept, Visit&& visit) {
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return;
    std::map<uid_t, std::pair<bool, bool>> users;  // uid -> (has previous, has current)
    // closedir() closes the descriptor it was given, so it gets a duplicate and dirFd stays open
    // for the openat calls below.
    if (DIR* dir = ::fdopendir(::dup(dirFd))) {
        while (dirent* entry = ::readdir(dir)) {
            // Only the parsed uid is kept, and the files are later opened under names rebuilt from
            // it. The sorted map also puts the streams in ascending uid order, which decides ties
            // in the merge.
            if (auto parsed = storeFileName(entry->d_name)) {
                auto& seen = users[parsed->first];
                (parsed->second ? seen.first : seen.second) = true;
            }
        }
        ::closedir(dir);
    }

    std::vector<std::unique_ptr<UserStream>> streams;
    for (const auto& [uid, seen] : users) {
        auto stream = std::make_unique<UserStream>(uid);
        // The current file first: should it be rotated in between, the previous generation then opens as that
        // same file and is left out instead of read twice.
        struct stat currentStat = {}, previousStat = {};
        int current = seen.second ? openStoreFile(dirFd, std::to_string(uid) + ".log", uid, &currentStat) : -1;
        int previous = seen.first ? openStoreFile(dirFd, std::to_string(uid) + ".1.log", uid, &previousStat) : -1;
        // Device and inode together identify a file, so equality means that both names led to the
        // same one.
        if (previous >= 0 && current >= 0 && previousStat.st_ino == currentStat.st_ino &&
            previousStat.st_dev == currentStat.st_dev) {
            ::close(previous);
            previous = -1;
        }
        if (previous >= 0) stream->add(previous);
        if (current >= 0) stream->add(current);
        if (!stream->empty()) streams.push_back(std::move(stream));
    }
    ::close(dirFd);

    // Each user's records are in time order; the merge keeps the whole in order (ties by stream).
    using Head = std::pair<std::chrono::system_clock::time_point, std::size_t>;
    // Holds at most one entry per stream, the time of its current head. With streams at times 1, 4
    // and 2, 3 the entries leave as 1, 2, 3, 4. std::greater puts the earliest on top.
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heads;
    for (std::size_t i = 0; i < streams.size(); ++i)
        if (streams[i]->advance(needle)) heads.emplace(streams[i]->head().time, i);
    while (!heads.empty()) {
        const std::size_t index = heads.top().second;
        heads.pop();
        UserStream& stream = *streams[index];
        // The head's views stay valid up to the advance() at the loop's end, so both the test and
        // the copy have to happen before it.
        if (accept(stream.head(), stream.uid())) {
            if (auto record = recordOf(stream.head())) {
                record->writerUid = stream.uid();  // the files' owner, checked when they were opened
                // A false result ends the whole merge, not just this user's stream; the readers
                // close their files as they are destroyed.
                if (!visit(*record)) return;
            }
        }
        if (stream.advance(needle)) heads.emplace(stream.head().time, index);
    }
}

}  // namespace

void visitStoreRecords(const std::filesystem::path& folder, const std::function<bool(const Record&)>& visit) {
    const Needle everything;
    mergeStore(
        folder, everything, [](const RecordLine&, uid_t) { return true; }, visit);
}

std::optional<ShowOptions> parseShowArguments(const std::vector<std::string>& arguments, system_clock::time_point now,
                                              std::string* error) {
    ShowOptions options;
    // Kept as text until all arguments are seen, because --timezone may follow --start or --end
    // and still has to apply to them.
    std::optional<std::string> start, end, last;
    bool timeZoneGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        // Steps i past the value, so a value is never examined as an option itself: in "--start
        // --end", the second word is the start time.
        auto value = [&]() -> const std::string* {
            if (i + 1 >= arguments.size()) return nullptr;
            return &arguments[++i];
        };
        if (a == "--info") {
            options.info = true;
        } else if (a == "--debug") {
            options.debug = true;
        } else if (a == "--predicate" || a == "--timezone" || a == "--start" || a == "--end" || a == "--last" ||
                   a == "--style") {
            const std::string* v = value();
            if (!v) return fail(error, "missing value after " + a), std::nullopt;
            if (a == "--predicate") {
                std::string why;
                auto p = Predicate::parse(*v, &why);
                if (!p) return fail(error, "invalid predicate: " + why), std::nullopt;
                // Repeated predicates must all hold. For the other options that take a value, a
                // later one replaces an earlier one.
                options.predicate = options.predicate ? Predicate::andPredicate({*options.predicate, *p}) : *p;
            } else if (a == "--timezone") {
                options.timeZone = *v;
                timeZoneGiven = true;
            } else if (a == "--start") {
                start = *v;
            } else if (a == "--end") {
                end = *v;
            } else if (a == "--last") {
                last = *v;
            } else {
                static const std::map<std::string, ShowStyle> styles{{"default", ShowStyle::Default},
                                                                     {"compact", ShowStyle::Compact},
                                                                     {"json", ShowStyle::Json},
                                                                     {"ndjson", ShowStyle::Ndjson},
                                                                     {"syslog", ShowStyle::Syslog}};
                auto it = styles.find(*v);
                if (it == styles.end()) return fail(error, "unknown style '" + *v + "'"), std::nullopt;
                options.style = it->second;
            }
        } else {
            return fail(error, "unknown argument '" + a + "'"), std::nullopt;
        }
    }

    std::string why;
    // Without --timezone, the times given are read in the local zone, whatever options.timeZone
    // holds by default.
    auto zone = zoneNamed(timeZoneGiven ? options.timeZone : std::string(), &why);
    if (!zone) return fail(error, why), std::nullopt;
    if (last && (start || end)) return fail(error, "--last cannot be combined with --start or --end"), std::nullopt;
    if (start) {
        options.start = parseTime(*start, *zone);
        if (!options.start) return fail(error, "invalid start time '" + *start + "'"), std::nullopt;
    }
    if (end) {
        options.end = parseTime(*end, *zone);
        if (!options.end) return fail(error, "invalid end time '" + *end + "'"), std::nullopt;
    }
    if (last) {
        auto span = parseLast(*last);
        if (!span) return fail(error, "invalid --last value '" + *last + "'"), std::nullopt;
        // A span reaching back before 1970 starts there (no record is older).
        auto sinceEpoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
        // The comparison in seconds must come before the subtraction: 999999999d is about 8.6e19
        // microseconds, more than 64 bits hold.
        options.start = *span >= sinceEpoch ? ShowTime() : date::floor<Microseconds>(now) - *span;
    }
    return options;
}

void show(const std::filesystem::path& folder, const ShowOptions& options, std::ostream& out) {
    // An unknown zone name in options from another caller falls back to UTC instead of failing.
    const Zone zone = zoneNamed(options.timeZone, nullptr).value_or(Zone{});
    const std::string host = options.style == ShowStyle::Syslog ? hostName() : std::string();
    switch (options.style) {
        case ShowStyle::Default:
            out << "Timestamp                       Type        PID     Process: [Subsystem:Category] Message\n";
            break;
        case ShowStyle::Compact:
            out << "Timestamp               Ty Process[PID] [Subsystem:Category] Message\n";
            break;
        case ShowStyle::Syslog:
            out << "Timestamp                       Host (Process)[PID]: Message\n";
            break;
        case ShowStyle::Json:
            out << "[";
            break;
        case ShowStyle::Ndjson:
            break;
    }
    bool first = true;
    // Lines are judged on their split fields, unescaping only a text that has escapes, so that only what is
    // shown is copied.
    std::string unescaped[4];
    const unsigned textsRead = options.predicate ? options.predicate->textsRead() : 0;
    // The loop below tests bit i for texts[i], so the flag values and the order of that array must
    // agree. A mask of 10, for example, selects subsystem (2) and message (8).
    static_assert(Predicate::kProgramPath == 1 && Predicate::kSubsystem == 2 && Predicate::kCategory == 4 &&
                  Predicate::kMessage == 8);
    const auto accept = [&](const RecordLine& line, uid_t) {
        // These two types need their option even when the predicate asks for them; the other types
        // always pass this step.
        if (line.type == Type::Info && !options.info) return false;
        if (line.type == Type::Debug && !options.debug) return false;
        // Both bounds are inclusive at microsecond precision. With an end of 10:00:00, a record
        // 0.4 microseconds later is floored onto the end and kept.
        const ShowTime time = date::floor<Microseconds>(line.time);
        if (options.start && time < *options.start) return false;
        if (options.end && time > *options.end) return false;
        if (!options.predicate) return true;
        RecordView view{line.type, line.programPath, line.subsystem, line.category, line.message};
        // Pointers into view itself, so replacing a text through them changes what evaluate()
        // sees.
        std::string_view* texts[] = {&view.programPath, &view.subsystem, &view.category, &view.message};
        for (std::size_t i = 0; i < 4; ++i) {
            if (!(textsRead & (1u << i)) || texts[i]->find('\\') == std::string_view::npos) continue;
            // A text that cannot be unescaped rejects the line.
            if (!unescapeField(*texts[i], unescaped[i])) return false;
            *texts[i] = unescaped[i];
        }
        return options.predicate->evaluate(view);
    };
    // The needle is searched for in raw lines, before any unescaping, so the required text must
    // first take its stored form. An empty one lets all lines through to accept.
    const Needle needle(options.predicate ? escapeField(options.predicate->requiredText()) : std::string());
    mergeStore(folder, needle, accept, [&](const Record& r) {
        const std::string process = processText(r);
        switch (options.style) {
            case ShowStyle::Default:
                out << validUtf8(formatTimestamp(r.time, zone, false) + " " +
                                 padded(std::string(typeName(r.type)), 11) + " " + padded(std::to_string(r.pid), 7) +
                                 " " + process + ": " + placeText(r) + r.message)
                    << '\n';
                break;
            case ShowStyle::Compact:
                out << validUtf8(formatTimestamp(r.time, zone, true) + " " + std::string(compactType(r.type)) + " " +
                                 process + "[" + std::to_string(r.pid) + "] " + placeText(r) + r.message)
                    << '\n';
                break;
            case ShowStyle::Syslog:
                out << validUtf8(formatTimestamp(r.time, zone, false) + "  " + host + " " + process + "[" +
                                 std::to_string(r.pid) + "]: " + placeText(r) + r.message)
                    << '\n';
                break;
            case ShowStyle::Json:
                // The separator precedes the element, so no comma follows the last one. Together
                // with the closing below, an empty result prints as "[]".
                out << (first ? "\n" : ",\n") << dump(jsonRecord(r, zone), 2);
                break;
            case ShowStyle::Ndjson:
                out << dump(jsonRecord(r, zone), -1) << '\n';
                break;
        }
        first = false;
        // Stops reading the store once a write has failed, for instance on a closed pipe.
        return static_cast<bool>(out);
    });
    if (options.style == ShowStyle::Json) out << (first ? "]\n" : "\n]\n");
    // Brings out errors of writes still held in the buffer, so that the stream test in runLogTool
    // sees them.
    out.flush();
}

// Expects the arguments without the program name, the command first. Returns 64 for wrong
// arguments, 74 when the output could not be written and 0 otherwise, including when no record
// matched.
int runLogTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    static constexpr const char* kUsage =
        "usage: log show [--predicate <predicate>] [--timezone <zone>] [--info] [--debug]\n"
        "                [--start <time> [--end <time>] | --last <n>[s|m|h|d]]\n"
        "                [--style default|compact|json|ndjson|syslog]\n";
    if (arguments.empty() || arguments.front() != "show") {
        err << (arguments.empty() ? std::string("log: missing command")
                                  : "log: unknown command '" + arguments.front() + "'")
            << '\n'
            << kUsage;
        return 64;
    }
    std::string error;
    auto options = parseShowArguments({arguments.begin() + 1, arguments.end()}, system_clock::now(), &error);
    if (!options) {
        err << "log: " << error << '\n' << kUsage;
        return 64;
    }
    show(storeFolder(), *options, out);
    if (!out) {
        err << "log: cannot write the output\n";
        return 74;
    }
    return 0;
}

}  // namespace oslog
