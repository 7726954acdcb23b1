// OperationHistory: one record per dispatched task (and per run of the daemon), kept in
// "dispatchHistory.plist" in the data folder. The dispatcher writes a task's record when it starts and
// again when it ends; the control protocol reads records and formats them as a table or as JSON.
//
// Memory is the truth and the files its copy, read once, at creation. A record is saved by one append to
// the journal beside the file ("dispatchHistory.plist.journal": checksummed entries, each synced), so a
// write costs the same whatever the history's size; the journal is folded into the file (rewritten whole,
// atomically, 0600) once it outgrows the file, and readers take the file and then the journal. Records
// older than 90 days before the newest recorded start are purged as records arrive. The file has one bound,
// for its reader and its writer: records past it are dropped oldest first (a larger file left by an
// earlier version is read down to its newest records). A file that cannot be read at all is renamed aside
// and never written over.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"

class OperationHistory {
public:
    using Record = ns::Dictionary;
    using Predicate = std::function<bool(const Record&)>;

    // Record keys.
    static constexpr std::string_view kGroupID = "groupID";
    static constexpr std::string_view kEngine = "engine";
    static constexpr std::string_view kEngineID = "engineID";
    static constexpr std::string_view kOperationID = "operationID";
    static constexpr std::string_view kStartTime = "startTime";
    static constexpr std::string_view kEndTime = "endTime";
    static constexpr std::string_view kStatus = "status";
    static constexpr std::string_view kTaskDescription = "taskDescription";
    static constexpr std::string_view kResultDescription = "resultDescription";
    static constexpr std::string_view kTaskID = "taskID";
    static constexpr std::string_view kCount = "count";  // collapsed records only

    static constexpr std::string_view kFileName = "dispatchHistory.plist";
    static constexpr double kPurgeAge = 7776000;  // 90 days
    // About 11,000 records of the usual size (five hourly tasks' 90 days).
    static constexpr std::size_t kMaxFileBytes = 8u * 1024 * 1024;
    // An unreadable file is kept under its name with this suffix (replacing an earlier one).
    static constexpr std::string_view kSetAsideSuffix = ".unreadable";
    // The journal beside the file: the file's name with this suffix.
    static constexpr std::string_view kJournalSuffix = ".journal";
    // The journal is folded into the file once it is larger than the file and than this (or the bound,
    // when that is smaller).
    static constexpr std::size_t kJournalFoldBytes = 1024 * 1024;

    // Points of a write, where a test ends the process (`atStep`).
    enum class Step { EntryWritten, EntrySynced, FileReplaced, JournalEmptied };

    // Reads the file and then the journal; a missing file gives an empty history. A file past
    // `maxFileBytes` gives its newest records that fit. A file that cannot be read is renamed aside with an
    // error logged, and the history begins empty; should the rename fail, every write fails rather than
    // replace it. `foldBytes` replaces the journal's folding size (0: fold at every write). Nothing is
    // written before the first record.
    explicit OperationHistory(std::filesystem::path storage, std::size_t maxFileBytes = kMaxFileBytes,
                              std::optional<std::size_t> foldBytes = std::nullopt,
                              std::function<void(Step)> atStep = {});
    ~OperationHistory();
    OperationHistory(const OperationHistory&) = delete;
    OperationHistory& operator=(const OperationHistory&) = delete;

    // Stores the task's record under `taskId` (replacing that task's earlier record), purges, keeps the
    // history within the bound (oldest records dropped first) and saves it. False when the save failed; the
    // record stays in memory and the next save carries it.
    bool addHistory(const RunnableParameters& parameters, const ns::UUID& taskId);
    // Empties the history in memory; the next record rewrites the file.
    void reset();
    // Ends every record still "Running" as "Failed" at `endTime` with `reason` as its result: at start-up
    // they belong to a run that was killed. Writes the file when any changed; returns how many.
    std::size_t failRunning(const std::string& reason, const ns::Date& endTime);

    std::vector<Record> getJobHistory(const ns::UUID& jobId) const;
    // Matching records, oldest first (by start time, or end time when there is none).
    std::vector<Record> getHistoriesMatching(const Predicate& predicate) const;
    // The same, with runs of records of equal engine, operation and status collapsed into one with "count".
    std::vector<Record> getCoalescedHistoriesMatching(const Predicate& predicate) const;

    // Pretty-printed JSON array; every value as text, dates in UTC ("4001-01-01 00:00:00 +0000").
    static std::string formatAsJSON(const std::vector<Record>& records);
    // The fixed-column table; "No Tasks" when there are no records. A description longer than
    // `maxDescriptionLength` (0: no limit) characters is cut to one less and ended with "…".
    static std::string formatAsText(const std::vector<Record>& records, uint64_t maxDescriptionLength);

    // The value, or `fallback` when it is absent (null).
    static const ns::Value& valueOrDefault(const ns::Value* value, const ns::Value& fallback);
    // The value's text, or "" when it is absent or no text.
    static std::string valueOrEmptyString(const ns::Value* value);
    // A date as the table writes it: "M/d/yy, h:mm:ss a" in local time ("9/14/21, 10:03:49 AM").
    static std::string tableDate(const ns::Date& date);

    const std::filesystem::path& storage() const { return storage_; }

private:
    // A record as kept: the usual ten keys packed (a third of a dictionary's memory); a record of any other
    // shape (a foreign file's) as it is.
    struct Stored {
        ns::Date start, end;
        std::string texts;                    // the eight texts one after the other
        std::array<std::uint32_t, 8> ends{};  // where each text ends in `texts`
        std::uint32_t xmlBytes = 0;           // of its lines in the file
        std::unique_ptr<const Record> other;  // a record of another shape
    };
    using Records = std::map<std::string, Stored, std::less<>>;

    static Stored pack(Record record);
    static Record unpack(const Stored& stored);
    static ns::Date sortDate(const Stored& stored);
    static ns::Date startDate(const Stored& stored);
    static std::string_view taskIdOf(const Stored& stored, std::string_view key);

    void read();
    bool readFile(bool& trimmed);
    void readJournal();
    void setAside(const std::filesystem::path& path, const std::string& why, bool isFile);
    void put(std::string key, Record record);  // on the queue
    void remove(Records::iterator it);         // on the queue
    // Keeps `stored` under `key`, replacing a record of that key; the byte count follows.
    void keep(std::string key, Stored stored);
    std::vector<const Stored*> matching(const Predicate& predicate) const;  // ordered; on the queue
    void purge(const ns::Date& startTime);                                  // on the queue
    // Drops the oldest records down to 15/16 of the bound when past it; how many, the newest dropped's date.
    std::size_t keepWithinBound(std::optional<ns::Date>& newestDropped);  // on the queue
    bool save();                                                          // on the queue
    bool append();                                                        // on the queue
    bool fold();                                                          // on the queue
    bool openJournal();                                                   // on the queue
    void step(Step s) const {
        if (atStep_) atStep_(s);
    }

    std::filesystem::path storage_;
    std::filesystem::path journalPath_;
    std::size_t maxFileBytes_;
    std::optional<std::size_t> foldBytes_;
    std::function<void(Step)> atStep_;
    bool setAsideFailed_ = false;  // the file could not be read nor moved aside: it is never replaced
    dispatch::QueuePtr workQueue_;
    Records records_;                                              // task id -> its record
    std::size_t xmlBytes_ = 0;                                     // of the records' lines
    std::map<std::string, ns::ErrorPtr, std::less<>> unwritable_;  // records whose XML could not be made
    std::optional<ns::Date> oldestStart_;  // no record starts earlier; unknown until a purge walked them all
    // What the journal does not hold yet: records put and keys removed since the last save.
    std::set<std::string, std::less<>> unsavedPuts_, unsavedRemovals_;
    bool foldNeeded_ = false;         // the file must be rewritten (after a reset, a re-key, a trimmed read)
    int journalFd_ = -1;              // open for appending once the first entry is written
    bool journalUnusable_ = false;    // no journal could be opened: every save rewrites the file
    std::uint64_t journalBytes_ = 0;  // of whole entries (a torn tail after them is cut at the next append)
    std::uint64_t fileBytes_ = 0;     // of the file as last read or written
};
