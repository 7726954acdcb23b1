// OperationHistory: one record per dispatched task (and per run of the daemon), kept in
// "dispatchHistory.plist" in the data folder. The dispatcher writes a task's record when it starts and
// again when it ends; the control protocol reads records and formats them as a table or as JSON.
//
// Memory is the truth and the file its copy: the file is read once, at creation, and rewritten whole
// (atomically, 0600) after every record. Records older than 90 days before the newest recorded start are
// purged as records arrive. The file has one bound, for its reader and its writer: a write that would pass
// it drops the oldest records first. A file that cannot be read (over the bound among other faults) is
// renamed aside and never written over.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
    // About 11,000 records of the usual size (five hourly tasks' 90 days); memory holds about four times it.
    static constexpr std::size_t kMaxFileBytes = 8u * 1024 * 1024;
    // An unreadable file is kept under its name with this suffix (replacing an earlier one).
    static constexpr std::string_view kSetAsideSuffix = ".unreadable";

    // Reads the file; a missing file gives an empty history. A file that cannot be read or passes
    // `maxFileBytes` is renamed aside with an error logged, and the history begins empty; should the
    // rename fail, every write fails rather than replace it.
    explicit OperationHistory(std::filesystem::path storage, std::size_t maxFileBytes = kMaxFileBytes);
    OperationHistory(const OperationHistory&) = delete;
    OperationHistory& operator=(const OperationHistory&) = delete;

    // Stores the task's record under `taskId` (replacing that task's earlier record), purges, keeps the
    // history within the bound (oldest records dropped first) and writes the file. False when the write
    // failed; the record stays in memory and the next write carries it.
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
    void read();
    std::vector<const Record*> matching(const Predicate& predicate) const;  // ordered; on the queue
    void purge(const ns::Date& startTime);                                  // on the queue
    bool write();                                                           // on the queue
    void encode(const std::string& key, const ns::Value& record);           // on the queue
    void encodeAll();                                                       // into recordXML_; on the queue
    void forget(const std::string& key);                                    // its XML; on the queue
    void keepWithinBound();                                                 // on the queue

    std::filesystem::path storage_;
    std::size_t maxFileBytes_;
    bool setAsideFailed_ = false;  // the file could not be read nor moved aside: it is never replaced
    dispatch::QueuePtr workQueue_;
    ns::Dictionary historyDictionary_;  // task id -> its record (a dictionary), written as it is
    // Each record's XML, kept between writes: records are written far more often than they change.
    ns::XMLDictionaryMembers recordXML_;
    std::size_t xmlBytes_ = 0;                                     // of recordXML_'s lines
    std::map<std::string, ns::ErrorPtr, std::less<>> unwritable_;  // records whose XML could not be made
    bool xmlStale_ = true;  // the records are not encoded yet (before the first encoding, after a re-key)
    std::optional<ns::Date> oldestStart_;  // no record starts earlier; unknown until a purge walked them all
};
