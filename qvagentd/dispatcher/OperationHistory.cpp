/*
 * Keeps one record per task id in memory and on disk, as an XML property list plus a journal of
 * the changes made since that file was written. The constructor reads the file and replays the
 * journal over it. Later changes go through put and remove, which note the touched keys, and
 * save() then appends those keys as one entry or folds all records into a new file. After
 * construction the records are touched on the serial work queue only; the private helpers take no
 * lock and rely on that. Queries copy records out in date order for the formatters.
 */
#include "qvagentd/dispatcher/OperationHistory.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Foundation/Descriptor.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Utility/ReportFormatter.h"

namespace {

constexpr mode_t kFileMode = 0600;  // engine output and descriptions; only the daemon reads the file

// Being in the far future, a missing date sorts after real ones: undated records come last in
// query results, are the last dropped for the size bound, and are never older than the purge
// cutoff.
const ns::Date kNotSet = ns::Date::distantFuture();

// The file's bytes around the records' lines (prolog, root dictionary's tags, epilog), rounded up.
constexpr std::size_t kEnvelopeBytes = 256;

// The texts of a packed record, in the order they are kept.
constexpr std::array<std::string_view, 8> kTextKeys = {
    OperationHistory::kGroupID,           OperationHistory::kEngine, OperationHistory::kEngineID,
    OperationHistory::kOperationID,       OperationHistory::kStatus, OperationHistory::kTaskDescription,
    OperationHistory::kResultDescription, OperationHistory::kTaskID};
// The index of kTaskID in kTextKeys, used by taskIdOf to cut the id out of the joined texts. It
// has to follow any change to that order.
constexpr std::size_t kTaskIDText = 7;

// A journal entry: "BXJ1 <payload bytes> <FNV-1a 64 of the payload, 16 hex digits>\n", then the payload, an
// XML property list {"put": {task id: record}, "remove": [task id]}. A torn or damaged entry ends the journal.
constexpr std::string_view kEntryMagic = "BXJ1 ";
// The longest header is 43 bytes: 5 of magic, 20 length digits, a blank, 16 hash digits and the
// line end. entryAt looks for the line end no further than this, so damaged bytes are not searched
// through to the end.
constexpr std::size_t kMaxEntryHeader = 64;
constexpr std::string_view kPutKey = "put";
constexpr std::string_view kRemoveKey = "remove";

// The exclusive-or comes before the multiplication, as FNV-1a demands. The cast to unsigned char
// keeps bytes above 0x7F from being sign-extended, which would make the hash depend on the
// platform's char.
std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// A payload of 5 bytes gives "BXJ1 5 ", 16 hash digits and a line end, 24 bytes in all. entryAt
// accepts just this layout, so the two have to change together.
std::string entryHeader(std::size_t length, std::uint64_t hash) {
    char header[kMaxEntryHeader];
    const int n =
        std::snprintf(header, sizeof header, "BXJ1 %zu %016llx\n", length, static_cast<unsigned long long>(hash));
    return std::string(header, static_cast<std::size_t>(n));
}

// The payload of the entry at the front of `bytes` and the entry's whole length; nullopt when the entry is
// torn or damaged.
std::optional<std::pair<std::string_view, std::size_t>> entryAt(std::string_view bytes) {
    // The first line end within the header limit closes the header. Without one, or without the
    // magic in front, the bytes are no entry.
    const std::size_t newline = bytes.substr(0, kMaxEntryHeader).find('\n');
    if (newline == std::string_view::npos || !bytes.starts_with(kEntryMagic)) return std::nullopt;
    const std::string header(bytes.substr(kEntryMagic.size(), newline - kEntryMagic.size()));
    std::size_t length = 0;
    unsigned long long hash = 0;
    int used = 0;
    // %n is not counted in the result, so 2 means both numbers were read, and `used` must reach
    // the header's end so that nothing trails them. 18 is the shortest header: one digit, a blank
    // and 16 hash digits. The first character must be a digit because %zu would also take blanks
    // or a sign.
    if (std::sscanf(header.c_str(), "%zu %16llx%n", &length, &hash, &used) != 2 ||
        static_cast<std::size_t>(used) != header.size() || header.size() < 18 || !std::isdigit(header[0]))
        return std::nullopt;
    const std::size_t total = newline + 1 + length;
    // The length is compared by itself first: one near the limit of size_t would wrap `total`
    // round to a small number that passes the second test.
    if (length > bytes.size() || total > bytes.size()) return std::nullopt;
    const std::string_view payload = bytes.substr(newline + 1, length);
    if (fnv1a(payload) != hash) return std::nullopt;
    return std::pair{payload, total};
}

// The members of an XML property list's root dictionary, one at a time, read from the file in chunks: a
// file larger than what memory should hold is read down to the records it keeps. Only the form the writers
// make is taken (prolog, optional document type, no comments); anything else is a fault, and the caller
// reads the file whole instead.
class MemberScanner {
public:
    explicit MemberScanner(int fd) : fd_(fd) {}
    enum class Next { Member, End, Fault };

    // Steps over the prolog and opens the root, leaving the position at the first member. Any
    // other shape returns false, and readFile then reads the file whole.
    bool begin() {
        std::size_t start = 0, end = 0;
        for (;;) {
            if (!tag(false, start, end)) return false;
            const std::string_view t = view(start, end);
            if (t.starts_with("<?xml") || t.starts_with("<!DOCTYPE")) {
                // A document type with an internal subset holds ">" characters of its own, so
                // tag() would end it too early.
                if (t.find('[') != std::string_view::npos) return false;
                continue;
            }
            if (!t.starts_with("<plist") || t.ends_with("/>")) return false;
            break;
        }
        if (!tag(false, start, end)) return false;
        empty_ = view(start, end) == "<dict/>";
        return empty_ || view(start, end) == "<dict>";
    }

    // The next member's text, from its "<key>" to the end of its value.
    Next next(std::string& member) {
        // Consumed text is dropped only once it exceeds a chunk, so small members do not each move
        // the rest of the buffer. It happens before any offset is taken, as erasing shifts them
        // all.
        if (pos_ > kChunk) {
            buffer_.erase(0, pos_);
            pos_ = 0;
        }
        std::size_t start = 0, end = 0;
        // An empty root written as "<dict/>" has no end tag, so only the plist's own end may
        // follow.
        if (empty_) return closing() ? Next::End : Next::Fault;
        if (!tag(false, start, end)) return Next::Fault;
        if (view(start, end) == "</dict>") return closing() ? Next::End : Next::Fault;
        if (view(start, end) != "<key>") return Next::Fault;
        const std::size_t first = start;
        if (!tag(true, start, end) || view(start, end) != "</key>") return Next::Fault;
        // Follows the nesting until the value closes. "<true/>" leaves the depth at 0 and ends at
        // once; "<dict><key>a</key><string>b</string></dict>" goes 1, 2, 1, 2, 1, 0 and ends at
        // the last tag.
        int depth = 0;
        do {
            if (!tag(true, start, end)) return Next::Fault;
            const std::string_view t = view(start, end);
            // Comments, CDATA sections and processing instructions may contain "<" or ">" as plain
            // text, which would upset the count of tags.
            if (t.size() < 3 || t[1] == '!' || t[1] == '?') return Next::Fault;
            if (t[1] == '/')
                --depth;
            else if (t[t.size() - 2] != '/')
                ++depth;
            // An end tag right after the key means that the key has no value.
            if (depth < 0) return Next::Fault;
        } while (depth > 0);
        member.assign(buffer_, first, end - first);
        return Next::Member;
    }

    bool failed() const { return readError_; }

private:
    static constexpr std::size_t kChunk = 1024 * 1024;

    std::string_view view(std::size_t start, std::size_t end) const {
        return std::string_view(buffer_).substr(start, end - start);
    }
    // Appends one more chunk behind what is buffered; false at the end of the file or on a read
    // error, and from then on. The buffer may move, so callers keep offsets and take their views
    // again after each tag() call.
    bool fill() {
        if (eof_) return false;
        const std::size_t had = buffer_.size();
        buffer_.resize(had + kChunk);
        ssize_t n;
        do n = ::read(fd_, buffer_.data() + had, kChunk);
        while (n < 0 && errno == EINTR);
        buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n <= 0) {
            eof_ = true;
            readError_ = n < 0;
            return false;
        }
        return true;
    }
    // The next tag from the position: [start, end) from its "<" to its ">". Before it only blanks, or any
    // text when `text`.
    bool tag(bool text, std::size_t& start, std::size_t& end) {
        // pos_ stops at the "<", and `start` is an index, so it stays valid when fill() enlarges
        // the buffer while the closing ">" is still being looked for.
        for (;; ++pos_) {
            if (pos_ >= buffer_.size() && !fill()) return false;
            const char c = buffer_[pos_];
            if (c == '<') break;
            if (!text && !std::isspace(static_cast<unsigned char>(c))) return false;
        }
        start = pos_;
        std::size_t close;
        while ((close = buffer_.find('>', start)) == std::string::npos)
            if (!fill()) return false;
        end = pos_ = close + 1;
        return true;
    }
    bool closing() {
        std::size_t start = 0, end = 0;
        return tag(false, start, end) && view(start, end) == "</plist>";
    }

    int fd_;
    std::string buffer_;
    std::size_t pos_ = 0;
    bool eof_ = false, readError_ = false, empty_ = false;
};

// The one member a scanned member's text holds, parsed as the reader parses a whole file.
std::optional<std::pair<std::string, ns::Value>> parseMember(const std::string& member) {
    // The member is wrapped in the smallest document the property list parser accepts, so only one
    // member's tree is in memory at a time.
    std::string document = "<plist version=\"1.0\"><dict>";
    document += member;
    document += "</dict></plist>";
    auto value = ns::PropertyListSerialization::propertyListWithBytes(document.data(), document.size());
    ns::Dictionary* root = value ? value->dictionary() : nullptr;
    if (!root || root->size() != 1) return std::nullopt;
    // Extracting the node lets key and value be moved out; a map's key is const while it is in the
    // map.
    auto node = root->extract(root->begin());
    return std::pair{std::move(node.key()), std::move(node.mapped())};
}

std::string errnoText(int error) { return std::strerror(error); }

template <class... A>
void logError(int line, const char* function, const char* format, const A&... args) {
    // Line and function come from the caller, as __LINE__ and __func__ here would name this helper
    // in each message.
    writeToLog(BXLogCategoryHistory, BXLogLevelError, __FILE__, line, function, format, args...);
}

// A record's date under `key`; the "not set" date when it is absent or no date.
ns::Date dateOf(const OperationHistory::Record& record, std::string_view key) {
    auto it = record.find(key);
    const ns::Date* d = it == record.end() ? nullptr : it->second.date();
    return d ? *d : kNotSet;
}

// The date records are ordered by: the start time, else the end time.
ns::Date sortDate(const OperationHistory::Record& record) {
    const ns::Date start = dateOf(record, OperationHistory::kStartTime);
    return start != kNotSet ? start : dateOf(record, OperationHistory::kEndTime);
}

std::string text(const OperationHistory::Record& record, std::string_view key) {
    auto it = record.find(key);
    return OperationHistory::valueOrEmptyString(it == record.end() ? nullptr : &it->second);
}

// The same without a copy (comparisons over thousands of records).
const std::string& textRef(const OperationHistory::Record& record, std::string_view key) {
    // The returned reference has to outlive the call, so an absent or non-string value refers to
    // this static string.
    static const std::string empty;
    auto it = record.find(key);
    const std::string* s = it == record.end() ? nullptr : it->second.string();
    return s ? *s : empty;
}

std::string guidText(const std::optional<ns::UUID>& uuid) { return uuid ? uuid->UUIDString() : std::string(); }

// The first `count` characters (code points) of UTF-8 text; a stray byte counts as one character.
std::string leadingCharacters(const std::string& s, uint64_t count, bool& cut) {
    size_t i = 0;
    for (uint64_t n = 0; n < count && i < s.size(); ++n) {
        const auto lead = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence's length: 0xC3 shifted by 5 is 6, so 2 bytes. A stray
        // 0x80 fits no pattern and counts as 1. The loop below stops early at a byte that is no
        // continuation, so a broken sequence does not swallow the next character.
        size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
        size_t next = i + 1;
        while (next < s.size() && next < i + length && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
        i = next;
    }
    cut = i < s.size();
    return s.substr(0, i);
}

std::string descriptionCell(const OperationHistory::Record& record, uint64_t maxLength) {
    std::string description = text(record, OperationHistory::kTaskDescription);
    if (description.empty()) description = text(record, OperationHistory::kEngine);
    // A maximum of 0 means no limit. This return also keeps maxLength - 1 below from wrapping
    // round.
    if (maxLength == 0) return description;
    bool longer = false;
    leadingCharacters(description, maxLength, longer);
    if (!longer) return description;
    // The ellipsis takes one of the allowed characters: with a maximum of 5, "abcdefg" becomes
    // "abcd" and the ellipsis, while "abcde" has already been returned whole.
    return leadingCharacters(description, maxLength - 1, longer) + "\xE2\x80\xA6";  // U+2026
}

std::string dateCell(const ns::Date& date) {
    return date == kNotSet ? std::string() : OperationHistory::tableDate(date);
}

std::string jsonText(const ns::Value& value) {
    // Strings are taken as they are and other kinds as their description, so each value in the
    // JSON output is a string.
    if (const std::string* s = value.string()) return *s;
    if (const ns::Date* d = value.date()) return d->description();
    return value.description();
}

}  // namespace

// The journal path is built from the member storage_, since the parameter has been moved from by
// then; storage_ therefore has to be declared before journalPath_.
OperationHistory::OperationHistory(std::filesystem::path storage, std::size_t maxFileBytes,
                                   std::optional<std::size_t> foldBytes, std::function<void(Step)> atStep)
    : storage_(std::move(storage)),
      journalPath_(storage_.string() + std::string(kJournalSuffix)),
      maxFileBytes_(maxFileBytes),
      foldBytes_(foldBytes),
      atStep_(std::move(atStep)),
      workQueue_(dispatch::Queue::createSerial("com.brellix.agent.operation-history")) {
    // Runs on the constructing thread without the work queue, which is sound because no one else
    // can reach the object yet.
    read();
    // The reader's text and trees were several times the records: their pages go back, the daemon keeps running.
    ::malloc_trim(0);
}

OperationHistory::~OperationHistory() {
    // Closing on the work queue makes it wait behind work already queued there that may use the
    // descriptor.
    workQueue_->sync([&] {
        if (journalFd_ >= 0) ::close(journalFd_);
        journalFd_ = -1;
    });
}

// Joins a record's eight texts into one string and notes where each ends: the texts "AB", "" and
// "C" give "ABC" with ends 2, 2 and 3. A record of another shape is kept whole in `other`, so
// nothing a foreign file held is lost.
OperationHistory::Stored OperationHistory::pack(Record record) {
    Stored stored;
    // Eight texts and two dates. With exactly ten entries and all ten keys found below, there can
    // be no further key that packing would drop.
    bool usual = record.size() == 10;
    for (std::size_t i = 0; usual && i < kTextKeys.size(); ++i) {
        auto it = record.find(kTextKeys[i]);
        const std::string* text = it == record.end() ? nullptr : it->second.string();
        // The ends are 32-bit offsets, so the joined texts must not outgrow them.
        usual = text && stored.texts.size() + text->size() <= UINT32_MAX;
        if (!usual) break;
        stored.texts += *text;
        stored.ends[i] = static_cast<std::uint32_t>(stored.texts.size());
    }
    auto start = record.find(kStartTime), end = record.find(kEndTime);
    usual = usual && start != record.end() && start->second.date() && end != record.end() && end->second.date();
    if (!usual) {
        // The loop may have joined some texts before it met the odd one. From here on `other`
        // decides, and the ends are not read.
        stored.texts.clear();
        stored.other = std::make_unique<const Record>(std::move(record));
        return stored;
    }
    stored.start = *start->second.date();
    stored.end = *end->second.date();
    stored.texts.shrink_to_fit();
    return stored;
}

OperationHistory::Record OperationHistory::unpack(const Stored& stored) {
    if (stored.other) return *stored.other;
    Record record;
    // Each text runs from the end of the one before it, so the keys must be walked in the order
    // pack used.
    std::uint32_t from = 0;
    for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
        record.emplace_hint(record.end(), kTextKeys[i], ns::Value(stored.texts.substr(from, stored.ends[i] - from)));
        from = stored.ends[i];
    }
    record.emplace(kStartTime, stored.start);
    record.emplace(kEndTime, stored.end);
    return record;
}

ns::Date OperationHistory::sortDate(const Stored& stored) {
    // The leading colons pick the free function for whole records; inside the class the plain name
    // finds the member functions.
    if (stored.other) return ::sortDate(*stored.other);
    return stored.start != kNotSet ? stored.start : stored.end;
}

ns::Date OperationHistory::startDate(const Stored& stored) {
    // Purging goes by the start time alone. addHistory already puts the end time there for a task
    // that never started.
    return stored.other ? dateOf(*stored.other, kStartTime) : stored.start;
}

// The record's own task id; `key` for a record without one.
std::string_view OperationHistory::taskIdOf(const Stored& stored, std::string_view key) {
    if (stored.other) {
        auto id = stored.other->find(kTaskID);
        const std::string* text = id == stored.other->end() ? nullptr : id->second.string();
        return text ? std::string_view(*text) : key;
    }
    // The end of the text before the id is where the id begins. The view points into the stored
    // record and is valid only while that record stays unchanged.
    const std::uint32_t from = stored.ends[kTaskIDText - 1];
    return std::string_view(stored.texts).substr(from, stored.ends[kTaskIDText] - from);
}

void OperationHistory::setAside(const std::filesystem::path& path, const std::string& why, bool isFile) {
    // Writing now would replace records that may still be there: the file is kept aside for a person to see.
    std::filesystem::path aside = path;
    // += appends to the file name, where /= would add a path component.
    aside += kSetAsideSuffix;
    std::error_code renameError;
    std::filesystem::rename(path, aside, renameError);
    if (!renameError) {
        if (isFile)
            logError(__LINE__, __func__, "Dispatch history could not be read (%@); kept as %@, a new history begins",
                     why, aside.string());
        else
            logError(__LINE__, __func__, "Dispatch history journal could not be read (%@); kept as %@", why,
                     aside.string());
        return;
    }
    if (!isFile) {
        // A journal that stays where it is is never appended to: every save rewrites the file.
        journalUnusable_ = true;
        logError(__LINE__, __func__, "Dispatch history journal could not be read (%@) nor kept aside (%@)", why,
                 renameError.message());
        return;
    }
    // From now on save() refuses to write, and reset() does not lift this, so the unreadable file
    // is never replaced by this object.
    setAsideFailed_ = true;
    logError(__LINE__, __func__, "Dispatch history could not be read (%@) nor kept aside (%@); it is not written", why,
             renameError.message());
}

// The file first, then the journal over it, then the bound: the journal holds the later changes,
// and its removals may already bring the size down.
void OperationHistory::read() {
    bool trimmed = false;
    if (!readFile(trimmed)) {
        // A failed read must leave nothing half taken over. The next save has to write a complete
        // file, since a journal alone would have no base.
        records_.clear();
        xmlBytes_ = 0;
        unwritable_.clear();
        foldNeeded_ = true;
    }
    // When the unreadable file is stuck in place nothing will be written, so the journal beside it
    // is left untouched as well.
    if (!setAsideFailed_) readJournal();
    std::optional<ns::Date> newestDropped;
    if (keepWithinBound(newestDropped) != 0) trimmed = true;
    if (trimmed) {
        logError(__LINE__, __func__,
                 "Dispatch history is larger than its bound of %@ bytes; its newest records were read, %@ of them",
                 std::to_string(maxFileBytes_), std::to_string(records_.size()));
        foldNeeded_ = true;
    }
    // Replaying went through put and remove, which mark keys as unsaved. Those changes are on disk
    // already, and records dropped for the bound are covered by the fold requested above.
    unsavedPuts_.clear();
    unsavedRemovals_.clear();
}

// The file, read member by member; false when it cannot be read (it is set aside then).
bool OperationHistory::readFile(bool& trimmed) {
    // O_NOFOLLOW refuses a symbolic link at the final name, and O_NONBLOCK keeps the open from
    // hanging on a pipe, which the file type check below then turns away.
    const int fd = ::open(storage_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
        foldNeeded_ = true;  // a first start: the next save makes the file
        // A missing file is no failure: the journal is still read, as entries may have been saved
        // before the first fold.
        return true;
    }
    struct stat st {};
    std::string why;
    if (fd < 0)
        why = errnoText(errno);
    else if (::fstat(fd, &st) != 0)
        why = errnoText(errno);
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    if (!why.empty()) {
        if (fd >= 0) ::close(fd);
        setAside(storage_, why, true);
        return false;
    }
    // save() measures the journal against this size to decide when folding pays.
    fileBytes_ = static_cast<std::uint64_t>(st.st_size);
    // Records found older than one already dropped for the bound are dropped at once, so that what is kept
    // is the newest records whatever their order in the file.
    std::optional<ns::Date> dropBefore;
    // Takes over one member of the file, whichever way it was read; `bytes` is the room it fills
    // as XML and counts towards the bound.
    auto take = [&](std::string key, ns::Value value, std::size_t bytes) {
        Record* record = value.dictionary();
        if (!record) return;  // entries that are no records are dropped
        Stored stored = pack(std::move(*record));
        if (dropBefore && sortDate(stored) < *dropBefore) {
            trimmed = true;
            return;
        }
        stored.xmlBytes = static_cast<std::uint32_t>(std::min<std::size_t>(bytes, UINT32_MAX));
        keep(std::move(key), std::move(stored));
        // Trimming waits until the records exceed one and a half times the bound, so they are not
        // sorted for each one read. With a bound of 16 MiB it starts above 24 MiB and goes down to
        // 15 MiB.
        if (kEnvelopeBytes + xmlBytes_ > maxFileBytes_ + maxFileBytes_ / 2) {
            std::optional<ns::Date> dropped;
            if (keepWithinBound(dropped) != 0) trimmed = true;
            // The limit only moves forward. A record dated exactly at it is still taken, since
            // only older ones are refused.
            if (dropped && (!dropBefore || *dropBefore < *dropped)) dropBefore = dropped;
        }
    };
    MemberScanner scanner(fd);
    bool scanned = scanner.begin();
    std::string member;
    while (scanned) {
        const auto next = scanner.next(member);
        if (next == MemberScanner::Next::End) break;
        std::optional<std::pair<std::string, ns::Value>> parsed;
        // A member that scans but does not parse is treated like a scanning fault: the loop ends
        // and the whole-file reading below decides.
        if (next == MemberScanner::Next::Member) parsed = parseMember(member);
        if (!parsed) {
            scanned = false;
            break;
        }
        take(std::move(parsed->first), std::move(parsed->second), member.size() + 2);  // its indent and line end
    }
    ::close(fd);
    if (scanned) return true;
    // Not in the writers' form (another writer's, binary, damaged): read whole, as far as the bound allows.
    records_.clear();
    // The scanner may have taken members before it stopped. The whole file is read again from its
    // start, so they must not be counted twice.
    xmlBytes_ = 0;
    trimmed = false;
    ns::ErrorPtr error;
    std::optional<ns::Value> root;
    if (auto bytes = ns::dataWithContentsOfFile(storage_, &error, maxFileBytes_))
        root = ns::PropertyListSerialization::propertyListWithData(*bytes, &error);
    if (!root || !root->isDictionary()) {
        setAside(storage_, error ? error->localizedDescription() : std::string("the root is no dictionary"), true);
        return false;
    }
    for (auto& [key, value] : *root->dictionary()) {
        if (!value.isDictionary()) continue;
        ns::ErrorPtr ignored;
        // The file's own bytes say nothing about a record's size as XML here, so the record is
        // rendered once to measure it. This has to come before the value is moved into take().
        const auto lines = ns::xmlDictionaryMember(key, value, &ignored);
        take(key, std::move(value), lines ? lines->size() : 0);
    }
    return true;
}

void OperationHistory::readJournal() {
    // A missing journal is the normal state before the first append. The flags guard the open as
    // they do in readFile.
    const int fd = ::open(journalPath_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return;
    struct stat st {};
    std::string why;
    if (fd < 0)
        why = errnoText(errno);
    else if (::fstat(fd, &st) != 0)
        why = errnoText(errno);
    else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        why = "not a regular file of this account";
    else if (static_cast<std::uint64_t>(st.st_size) > ns::kMaxPropertyListSize)
        why = "larger than " + std::to_string(ns::kMaxPropertyListSize) + " bytes";
    std::string bytes;
    if (why.empty()) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // A read may return less than asked or be interrupted. If the file ends early, the buffer
        // is cut to what arrived and the entry checks deal with the rest.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    if (fd >= 0) ::close(fd);
    if (!why.empty()) {
        setAside(journalPath_, why, false);
        return;
    }
    std::string_view rest = bytes;
    std::optional<ns::Date> ignored;
    // Entries are applied in the order they were written, so the last change to a task wins.
    // Replay stops at the first entry that is torn, fails its hash or holds no dictionary, because
    // the start of the next one cannot be relied on.
    while (!rest.empty()) {
        const auto entry = entryAt(rest);
        std::optional<ns::Value> payload;
        if (entry)
            payload = ns::PropertyListSerialization::propertyListWithBytes(entry->first.data(), entry->first.size());
        const ns::Dictionary* changes = payload ? payload->dictionary() : nullptr;
        if (!changes) break;
        // The order of puts and removals inside an entry does not matter: put and remove keep the
        // two key sets apart, so no key is in both.
        if (auto puts = changes->find(kPutKey); puts != changes->end() && puts->second.dictionary())
            for (const auto& [key, value] : *puts->second.dictionary())
                if (const Record* record = value.dictionary()) put(key, *record);
        if (auto removals = changes->find(kRemoveKey); removals != changes->end() && removals->second.array())
            for (const ns::Value& key : *removals->second.array())
                if (const std::string* text = key.string())
                    if (auto it = records_.find(*text); it != records_.end()) remove(it);
        rest.remove_prefix(entry->second);
        // A journal that kept growing (its folds failing) stays within what memory should hold.
        if (kEnvelopeBytes + xmlBytes_ > maxFileBytes_ + maxFileBytes_ / 2 && keepWithinBound(ignored) != 0)
            foldNeeded_ = true;
    }
    // The length of the whole entries, where the next append writes. Entries of 120 and 100 bytes
    // followed by 80 torn ones give 220, and openJournal cuts the file back to that.
    journalBytes_ = bytes.size() - rest.size();
    // A torn entry at the end is a save that never finished (the writer was ended): it was never answered
    // saved. The next append cuts it off.
    if (!rest.empty())
        logError(__LINE__, __func__, "Dispatch history journal ends in %@ bytes that are no whole entry; dropped",
                 std::to_string(rest.size()));
}

bool OperationHistory::addHistory(const RunnableParameters& parameters, const ns::UUID& taskId) {
    const RunnableParameters::Values v = parameters.snapshot();
    Record record;
    record.emplace(kGroupID, guidText(v.jobId));
    record.emplace(kEngine, v.engineName.value_or(""));
    record.emplace(kEngineID, guidText(v.engineId));
    record.emplace(kOperationID, guidText(v.operationId));
    // A task that ended without starting is dated by its end, so it sorts and ages like the
    // others; with neither date it counts as not set.
    const ns::Date recordStart = v.startTime ? *v.startTime : v.endTime ? *v.endTime : kNotSet;
    record.emplace(kStartTime, recordStart);
    record.emplace(kEndTime, v.endTime.value_or(kNotSet));
    record.emplace(kStatus, RunnableParameters::statusMessage(v.status));
    record.emplace(kTaskDescription, v.taskDescription.value_or(""));
    record.emplace(kResultDescription, v.resultDescription.value_or(""));
    record.emplace(kTaskID, taskId.UUIDString());

    bool written = false;
    // The caller waits for the write, so true means that the record has reached the journal or the
    // file.
    workQueue_->sync([&] {
        // The key is the task id, so a later step of the same task replaces its earlier record
        // instead of adding one.
        put(taskId.UUIDString(), std::move(record));
        // Keeps the remembered date no later than any record's start. While it is unset there is
        // nothing to lower, and the next purge walks all records anyway.
        if (oldestStart_ && recordStart < *oldestStart_) oldestStart_ = recordStart;
        // Age is measured from this task's start and not from the clock, so a task without a start
        // time purges nothing.
        if (v.startTime) purge(*v.startTime);
        written = save();
    });
    return written;
}

// Empties memory only; the disk keeps the old records until the next save, which folds.
void OperationHistory::reset() {
    workQueue_->sync([&] {
        records_.clear();
        xmlBytes_ = 0;
        unwritable_.clear();
        oldestStart_.reset();
        unsavedPuts_.clear();
        unsavedRemovals_.clear();
        foldNeeded_ = true;  // the file and the journal still hold what memory no longer does
    });
}

std::size_t OperationHistory::failRunning(const std::string& reason, const ns::Date& endTime) {
    const std::string running = RunnableParameters::statusMessage(RunnableParameters::kRunning);
    std::size_t ended = 0;
    workQueue_->sync([&] {
        // Changed records are gathered first and put back afterwards, so records_ is not modified
        // while the loop walks it.
        std::vector<std::pair<std::string, Record>> changed;
        for (const auto& [taskId, stored] : records_) {
            Record record = unpack(stored);
            if (textRef(record, kStatus) != running) continue;
            record.insert_or_assign(std::string(kStatus),
                                    ns::Value(RunnableParameters::statusMessage(RunnableParameters::kFailed)));
            record.insert_or_assign(std::string(kEndTime), ns::Value(endTime));
            record.insert_or_assign(std::string(kResultDescription), ns::Value(reason));
            changed.emplace_back(taskId, std::move(record));
        }
        for (auto& [taskId, record] : changed) put(std::move(taskId), std::move(record));
        ended = changed.size();
        // The count is returned even if this write fails. The changed keys then stay marked as
        // unsaved, and a later save carries them.
        if (ended) save();
    });
    return ended;
}

void OperationHistory::put(std::string key, Record record) {
    ns::ErrorPtr error;
    ns::Value value(std::move(record));
    // Rendering the member now gives its exact size in the file and shows at once whether it can
    // be written at all; it must precede pack, which empties the value.
    const auto lines = ns::xmlDictionaryMember(key, value, &error);
    Stored stored = pack(std::move(*value.dictionary()));
    stored.xmlBytes = lines ? static_cast<std::uint32_t>(std::min<std::size_t>(lines->size(), UINT32_MAX)) : 0;
    // A good record clears the mark an earlier one left under the same key; a bad one is
    // remembered with its error and makes save() fail while it is kept.
    if (lines)
        unwritable_.erase(key);
    else
        unwritable_.insert_or_assign(key, std::move(error));
    // A key is either to be put or to be removed, never both. The key itself is moved away last,
    // as the lines before still need it.
    unsavedRemovals_.erase(key);
    unsavedPuts_.insert(key);
    keep(std::move(key), std::move(stored));
}

void OperationHistory::keep(std::string key, Stored stored) {
    auto it = records_.find(key);
    if (it != records_.end()) {
        // xmlBytes_ is the sum over all records, so the replaced size goes out before the new one
        // comes in: from 900, replacing 200 by 250 gives 950.
        xmlBytes_ -= it->second.xmlBytes;
        it->second = std::move(stored);
    } else {
        it = records_.emplace(std::move(key), std::move(stored)).first;
    }
    xmlBytes_ += it->second.xmlBytes;
}

void OperationHistory::remove(Records::iterator it) {
    xmlBytes_ -= it->second.xmlBytes;
    unwritable_.erase(it->first);
    unsavedPuts_.erase(it->first);
    // The removal is noted even if the key never reached the disk, as replay ignores removals of
    // unknown keys. The erase comes last because the lines above still read through the iterator.
    unsavedRemovals_.insert(it->first);
    records_.erase(it);
}

std::size_t OperationHistory::keepWithinBound(std::optional<ns::Date>& newestDropped) {
    if (kEnvelopeBytes + xmlBytes_ <= maxFileBytes_) return 0;
    // Down to 15/16 of the bound, so that a full history sorts its records once per many writes, not at each.
    const std::size_t target = maxFileBytes_ - maxFileBytes_ / 16;
    std::vector<std::pair<ns::Date, Records::iterator>> byAge;
    byAge.reserve(records_.size());
    // Iterators are collected and erased one by one later, which needs a container whose other
    // iterators survive an erase, as those of std::map do.
    for (auto it = records_.begin(); it != records_.end(); ++it) byAge.emplace_back(sortDate(it->second), it);
    std::stable_sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t dropped = 0;
    for (const auto& [date, it] : byAge) {
        if (kEnvelopeBytes + xmlBytes_ <= target) break;
        // Records go oldest first, so the last date stored here is the newest one dropped.
        // readFile uses it to refuse older records that follow.
        newestDropped = date;
        remove(it);
        ++dropped;
    }
    return dropped;
}

void OperationHistory::purge(const ns::Date& startTime) {
    const ns::Date cutoff = startTime.dateByAddingTimeInterval(-kPurgeAge);
    // Most records purge nothing: no walk over every record while none can be old enough.
    if (oldestStart_ && !(*oldestStart_ < cutoff)) return;
    bool rekey = false;
    // Starts in the far future so any real start lowers it. With no record left it stays there,
    // and addHistory lowers it with the next one.
    ns::Date oldest = kNotSet;
    for (auto it = records_.begin(); it != records_.end();) {
        const ns::Date start = startDate(it->second);
        if (start < cutoff) {
            // The iterator advances before the erase makes its old position invalid.
            remove(it++);
            continue;
        }
        if (start < oldest) oldest = start;
        rekey = rekey || taskIdOf(it->second, it->first) != it->first;
        ++it;
    }
    oldestStart_ = oldest;
    if (!rekey) return;
    // Rebuilt under each record's own task id (a record of a foreign file without one keeps its key), and
    // the file rewritten so: the journal names records by their keys.
    std::vector<std::pair<std::string, Record>> all;
    all.reserve(records_.size());
    // Ids and records are copied out before the map is cleared, since the views from taskIdOf
    // point into it. If two records carry the same id, the later one in this order remains.
    for (const auto& [key, stored] : records_) all.emplace_back(std::string(taskIdOf(stored, key)), unpack(stored));
    records_.clear();
    xmlBytes_ = 0;
    unwritable_.clear();
    for (auto& [key, record] : all) put(std::move(key), std::move(record));
    foldNeeded_ = true;
}

bool OperationHistory::save() {
    if (setAsideFailed_) {
        logError(__LINE__, __func__, "Dispatch history not written: the unreadable file at %@ is kept",
                 storage_.string());
        return false;
    }
    // Trimming comes before the write, so the removals it causes go into the same entry.
    std::optional<ns::Date> newestDropped;
    if (const std::size_t dropped = keepWithinBound(newestDropped))
        logError(__LINE__, __func__, "Dispatch history reached its bound of %@ bytes; dropped the %@ oldest records",
                 std::to_string(maxFileBytes_), std::to_string(dropped));
    // A record that cannot be written fails every save while it is kept, as a whole-file write would.
    if (!unwritable_.empty()) {
        logError(__LINE__, __func__, "Failed to write dispatch history: %@",
                 unwritable_.begin()->second ? unwritable_.begin()->second->localizedDescription() : std::string());
        return false;
    }
    // A requested fold means that the changed keys do not tell the whole difference from the disk,
    // so appending only them would leave the files wrong.
    if (foldNeeded_ || journalUnusable_) return fold();
    if (!append()) return false;
    // Folded once the journal outgrows the file: the rewrite's cost, shared by as many appends as the file
    // has records' worth of bytes, stays the same per record whatever the history's size.
    const std::uint64_t foldAt =
        foldBytes_ ? *foldBytes_ : std::max<std::uint64_t>(fileBytes_, std::min(kJournalFoldBytes, maxFileBytes_));
    // For a small file the floor is kJournalFoldBytes, itself capped by the bound, so that a young
    // history is not rewritten at almost every save.
    if (journalBytes_ > foldAt) fold();  // the record is saved already; a failed fold is tried at the next save
    return true;
}

bool OperationHistory::openJournal() {
    // Opened and checked once, then kept open until the destructor or a failed clean-up in
    // append() closes it.
    if (journalFd_ >= 0) return true;
    const int fd = ::open(journalPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, kFileMode);
    struct stat st {};
    std::string why;
    // Each test runs only if those before it passed. The journal must have a single name and no
    // permission bits for group or others: 0600 passes, while 0640 leaves 040 under the mask and
    // is refused.
    if (fd < 0)
        why = errnoText(errno);
    else if (::fstat(fd, &st) != 0)
        why = errnoText(errno);
    else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 || (st.st_mode & 077) != 0)
        why = "not a private regular file of this account";
    // A torn entry a killed writer left is cut off before the next one follows it.
    else if (static_cast<std::uint64_t>(st.st_size) != journalBytes_ &&
             ::ftruncate(fd, static_cast<off_t>(journalBytes_)) != 0)
        why = errnoText(errno);
    if (why.empty()) {
        // The journal's name must last as its entries do.
        const int folder = ::open(journalPath_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder < 0 || ::fsync(folder) != 0) why = errnoText(errno);
        if (folder >= 0) ::close(folder);
    }
    if (!why.empty()) {
        if (fd >= 0) ::close(fd);
        logError(__LINE__, __func__, "Dispatch history journal %@ cannot be used (%@)", journalPath_.string(), why);
        return false;
    }
    // The member takes the descriptor only after all checks; on the failure path it has been
    // closed here.
    journalFd_ = fd;
    return true;
}

bool OperationHistory::append() {
    if (unsavedPuts_.empty() && unsavedRemovals_.empty()) return true;
    // Without a usable journal the change is still saved, by rewriting the whole file.
    if (!openJournal()) return fold();
    ns::Dictionary puts;
    for (const auto& key : unsavedPuts_)
        if (auto it = records_.find(key); it != records_.end()) puts.emplace(key, unpack(it->second));
    ns::Array removals;
    removals.reserve(unsavedRemovals_.size());
    for (const auto& key : unsavedRemovals_) removals.emplace_back(key);
    ns::ErrorPtr error;
    const auto payload = ns::PropertyListSerialization::dataWithPropertyList(
        ns::Value(ns::Dictionary{{std::string(kPutKey), ns::Value(std::move(puts))},
                                 {std::string(kRemoveKey), ns::Value(std::move(removals))}}),
        ns::PropertyListFormat::XML, &error);
    if (!payload) {
        logError(__LINE__, __func__, "Failed to write dispatch history: %@",
                 error ? error->localizedDescription() : std::string());
        return false;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(payload->data()), payload->size());
    // Length and hash are taken from the very bytes that follow the header, as entryAt checks both
    // against them.
    std::string entry = entryHeader(bytes.size(), fnv1a(bytes));
    entry += bytes;
    // Writes at the end of the last whole entry and not at the end of the file, so leftovers of a
    // failed entry are written over.
    bool ok = ns::writeAllAt(journalFd_, entry, static_cast<off_t>(journalBytes_));
    if (ok) step(Step::EntryWritten);
    // The entry counts as saved only once it is synced; until then the key sets and journalBytes_
    // stay as they were.
    ok = ok && ::fdatasync(journalFd_) == 0;
    if (!ok) {
        // Kept before the truncation below can overwrite errno.
        const int why = errno;
        // Nothing of a failed entry stays to be read; memory keeps its records and the next save carries them.
        if (::ftruncate(journalFd_, static_cast<off_t>(journalBytes_)) != 0) {
            ::close(journalFd_);
            // If the partial entry cannot be cut off, the journal is closed, and the next
            // openJournal compares its size with journalBytes_ and tries the cut again.
            journalFd_ = -1;
        }
        logError(__LINE__, __func__, "Failed to write dispatch history: %@", errnoText(why));
        return false;
    }
    journalBytes_ += entry.size();
    unsavedPuts_.clear();
    unsavedRemovals_.clear();
    step(Step::EntrySynced);
    return true;
}

bool OperationHistory::fold() {
    ns::ErrorPtr error;
    // Records are unpacked and handed to the writer one at a time, so the full set never exists a
    // second time in memory.
    const auto members = [&](const ns::XMLMemberSink& sink) {
        for (const auto& [key, stored] : records_) sink(key, ns::Value(unpack(stored)));
    };
    // The new file must be in place before the journal is emptied: were the process ended between
    // the two, the journal would still be there to replay. On failure the journal and the unsaved
    // keys are left as they are.
    if (!ns::writePropertyListToFile(members, storage_, &error, kFileMode)) {
        logError(__LINE__, __func__, "Failed to write dispatch history: %@",
                 error ? error->localizedDescription() : std::string());
        return false;
    }
    step(Step::FileReplaced);
    std::error_code sizeError;
    fileBytes_ = std::filesystem::file_size(storage_, sizeError);
    foldNeeded_ = false;
    unsavedPuts_.clear();
    unsavedRemovals_.clear();
    // The journal's entries are in the file now. Should emptying it fail, they are read again over the
    // file, which they leave as it is: each entry sets or removes whole records, the file holds their end.
    if (journalBytes_ != 0 || std::filesystem::exists(journalPath_)) {
        // journalBytes_ returns to 0 only after the truncation is synced. If that fails, later
        // entries follow the old ones, and the fold still succeeds because the file holds all
        // records.
        if (!journalUnusable_ && openJournal() && ::ftruncate(journalFd_, 0) == 0 && ::fdatasync(journalFd_) == 0)
            journalBytes_ = 0;
        else if (!journalUnusable_)
            logError(__LINE__, __func__, "Dispatch history journal %@ not emptied (%@)", journalPath_.string(),
                     errnoText(errno));
    }
    step(Step::JournalEmptied);
    return true;
}

// The pointers returned refer into records_, so this has to run on the work queue and its result
// be used up before the block ends.
std::vector<const OperationHistory::Stored*> OperationHistory::matching(const Predicate& predicate) const {
    // Each record's date is looked up once, not at every comparison. The predicate sees each record through
    // one dictionary refilled in place, so a query allocates for what it answers, not for every record.
    std::vector<std::pair<ns::Date, const Stored*>> keyed;
    Record scratch;
    for (const auto& [key, stored] : records_) {
        if (predicate) {
            const Record* seen = stored.other.get();
            if (!seen) {
                // The first packed record builds the dictionary, and later ones overwrite its
                // values. Packed records all have the same ten keys, so the lookups below cannot
                // miss. A predicate must not keep a reference to what it is shown.
                if (scratch.empty()) {
                    scratch = unpack(stored);
                } else {
                    std::uint32_t from = 0;
                    for (std::size_t i = 0; i < kTextKeys.size(); ++i) {
                        scratch.find(kTextKeys[i])->second.string()->assign(stored.texts, from, stored.ends[i] - from);
                        from = stored.ends[i];
                    }
                    scratch.find(kStartTime)->second = ns::Value(stored.start);
                    scratch.find(kEndTime)->second = ns::Value(stored.end);
                }
                seen = &scratch;
            }
            if (!predicate(*seen)) continue;
        }
        keyed.emplace_back(sortDate(stored), &stored);
    }
    // Records with equal dates stay in the order of their keys in records_, so repeated queries
    // answer alike.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Stored*> ordered;
    ordered.reserve(keyed.size());
    for (const auto& [date, stored] : keyed) ordered.push_back(stored);
    return ordered;
}

std::vector<OperationHistory::Record> OperationHistory::getHistoriesMatching(const Predicate& predicate) const {
    std::vector<Record> records;
    workQueue_->sync([&] {
        const auto ordered = matching(predicate);
        records.reserve(ordered.size());
        // Copies are made inside the block, so the answer stays valid when records change later.
        for (const Stored* stored : ordered) records.push_back(unpack(*stored));
    });
    return records;
}

std::vector<OperationHistory::Record> OperationHistory::getJobHistory(const ns::UUID& jobId) const {
    const std::string job = jobId.UUIDString();
    // The comparison is exact, which works because addHistory stores the job id in the same
    // UUIDString form.
    return getHistoriesMatching([&](const Record& r) { return textRef(r, kGroupID) == job; });
}

std::vector<OperationHistory::Record> OperationHistory::getCoalescedHistoriesMatching(
    const Predicate& predicate) const {
    // Only neighbours in date order are merged. With the same engine and operation, statuses A, A,
    // B, A give three rows with counts 2, 1 and 1.
    auto sameRun = [](const Record& a, const Record& b) {
        return textRef(a, kEngineID) == textRef(b, kEngineID) && textRef(a, kOperationID) == textRef(b, kOperationID) &&
               textRef(a, kStatus) == textRef(b, kStatus);
    };
    std::vector<Record> collapsed;
    workQueue_->sync([&] {
        std::vector<Record> records;
        for (const Stored* stored : matching(predicate)) records.push_back(unpack(*stored));
        for (size_t first = 0; first < records.size();) {
            size_t last = first;
            while (last + 1 < records.size() && sameRun(records[first], records[last + 1])) ++last;
            // Read before the move below, because in a run of one the first and the last record
            // are the same object.
            const ns::Date lastEnd = dateOf(records[last], kEndTime);
            Record run = std::move(records[first]);
            const ns::Date firstEnd = dateOf(run, kEndTime);
            run.insert_or_assign(std::string(kEndTime), ns::Value(lastEnd));
            // The end time was just replaced by the run's last one, so a run without a start takes
            // the first record's end as its beginning.
            if (dateOf(run, kStartTime) == kNotSet && firstEnd != kNotSet)
                run.insert_or_assign(std::string(kStartTime), ns::Value(firstEnd));
            // Both indexes are inclusive: first 0 and last 2 make "3". The count is text, like the
            // other cells.
            run.insert_or_assign(std::string(kCount), ns::Value(std::to_string(last - first + 1)));
            collapsed.push_back(std::move(run));
            first = last + 1;
        }
    });
    return collapsed;
}

const ns::Value& OperationHistory::valueOrDefault(const ns::Value* value, const ns::Value& fallback) {
    // Returns a reference to one of the two arguments, so both have to outlive its use.
    return value && !value->isEmpty() && !value->isNull() ? *value : fallback;
}

std::string OperationHistory::valueOrEmptyString(const ns::Value* value) {
    const std::string* s = value ? value->string() : nullptr;
    return s ? *s : std::string();
}

std::string OperationHistory::tableDate(const ns::Date& date) {
    // Rounding down keeps times before 1970 in the right second: -0.5 becomes -1, where a plain
    // cast would give 0.
    const double seconds = std::floor(date.timeIntervalSince1970());
    // Converting a double that time_t cannot hold is undefined, so infinite and huge values give
    // an empty text first.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return std::string();
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return std::string();
    // Twelve-hour clock: 0 and 12 both show 12, and 13 shows 1. The 7th of March 2025 at 13:05:09
    // local time becomes "3/7/25, 1:05:09 PM".
    const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%d/%02d, %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday, (tm.tm_year + 1900) % 100,
                  hour, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
    return buf;
}

std::string OperationHistory::formatAsJSON(const std::vector<Record>& records) {
    // dump() throws on text that is not valid UTF-8, which engine output may contain. The caller
    // then receives the error's message in place of a JSON list.
    try {
        nlohmann::json list = nlohmann::json::array();
        for (const Record& record : records) {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, value] : record) object[key] = jsonText(value);
            list.push_back(std::move(object));
        }
        return list.dump(2);
    } catch (const nlohmann::json::exception& e) {
        writeToLog(BXLogCategoryHistory, BXLogLevelError, __FILE__, __LINE__, __func__,
                   "Failed to serialize dispatch history: %@", std::string(e.what()));
        return e.what();
    } catch (...) {
        return "An error occurred.";
    }
}

std::string OperationHistory::formatAsText(const std::vector<Record>& records, uint64_t maxDescriptionLength) {
    if (records.empty()) return "No Tasks";
    // The count column appears if at least one record was coalesced; in such a table a record
    // without a count shows 1.
    const bool withCount =
        std::any_of(records.begin(), records.end(), [](const Record& r) { return r.contains(kCount); });
    ReportFormatter formatter;
    ReportFormatter::Row headers = {"Job Id",     "Operation Id", "Engine Id", "Description",
                                    "Start Time", "End Time",     "Status"};
    if (withCount) headers.push_back("Count");
    formatter.addHeaders(headers);
    for (const Record& record : records) {
        const ns::Date start = dateOf(record, kStartTime), end = dateOf(record, kEndTime);
        // The cells follow the order of the headers above, and both have to change together. A
        // missing start shows the end time, the date such a record is sorted by.
        ReportFormatter::Row row = {text(record, kGroupID),
                                    text(record, kOperationID),
                                    text(record, kEngineID),
                                    descriptionCell(record, maxDescriptionLength),
                                    dateCell(start != kNotSet ? start : end),
                                    dateCell(end),
                                    text(record, kStatus)};
        if (withCount) row.push_back(record.contains(kCount) ? text(record, kCount) : std::string("1"));
        formatter.addLine(row);
    }
    return formatter.generateReport();
}
