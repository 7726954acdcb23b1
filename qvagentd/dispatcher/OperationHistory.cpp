#include "qvagentd/dispatcher/OperationHistory.h"

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Utility/ReportFormatter.h"

namespace {

constexpr mode_t kFileMode = 0600;  // engine output and descriptions; only the daemon reads the file

const ns::Date kNotSet = ns::Date::distantFuture();

// The file's bytes around the records' lines (prolog, root dictionary's tags, epilog), rounded up.
constexpr std::size_t kEnvelopeBytes = 256;

template <class... A>
void logError(int line, const char* function, const char* format, const A&... args) {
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
    if (maxLength == 0) return description;
    bool longer = false;
    leadingCharacters(description, maxLength, longer);
    if (!longer) return description;
    return leadingCharacters(description, maxLength - 1, longer) + "\xE2\x80\xA6";  // U+2026
}

std::string dateCell(const ns::Date& date) {
    return date == kNotSet ? std::string() : OperationHistory::tableDate(date);
}

std::string jsonText(const ns::Value& value) {
    if (const std::string* s = value.string()) return *s;
    if (const ns::Date* d = value.date()) return d->description();
    return value.description();
}

}  // namespace

OperationHistory::OperationHistory(std::filesystem::path storage, std::size_t maxFileBytes)
    : storage_(std::move(storage)),
      maxFileBytes_(maxFileBytes),
      workQueue_(dispatch::Queue::createSerial("com.brellix.agent.operation-history")) {
    read();
    // Encoded now, so that no write but one after a re-key grows the memory by the records' XML.
    encodeAll();
    // The reader's text and tree were several times the file: give their pages back, the daemon keeps running.
    ::malloc_trim(0);
}

void OperationHistory::read() {
    ns::ErrorPtr error;
    std::optional<ns::Value> root;
    if (auto bytes = ns::dataWithContentsOfFile(storage_, &error, maxFileBytes_)) {
        root = ns::PropertyListSerialization::propertyListWithData(*bytes, &error);
    } else if (error && error->code() == ns::NSFileReadNoSuchFileError) {
        return;  // a first start
    }
    if (root && root->isDictionary()) {
        for (auto& [taskId, record] : *root->dictionary())
            if (record.isDictionary()) historyDictionary_.emplace(taskId, std::move(record));
        return;
    }
    // Writing now would replace records that may still be there: the file is kept aside for a person to see.
    const std::string why = error ? error->localizedDescription() : std::string("the root is no dictionary");
    std::filesystem::path aside = storage_;
    aside += kSetAsideSuffix;
    std::error_code renameError;
    std::filesystem::rename(storage_, aside, renameError);
    if (!renameError) {
        logError(__LINE__, __func__, "Dispatch history could not be read (%@); kept as %@, a new history begins", why,
                 aside.string());
        return;
    }
    setAsideFailed_ = true;
    logError(__LINE__, __func__, "Dispatch history could not be read (%@) nor kept aside (%@); it is not written", why,
             renameError.message());
}

bool OperationHistory::addHistory(const RunnableParameters& parameters, const ns::UUID& taskId) {
    const RunnableParameters::Values v = parameters.snapshot();
    Record record;
    record.emplace(kGroupID, guidText(v.jobId));
    record.emplace(kEngine, v.engineName.value_or(""));
    record.emplace(kEngineID, guidText(v.engineId));
    record.emplace(kOperationID, guidText(v.operationId));
    const ns::Date recordStart = v.startTime ? *v.startTime : v.endTime ? *v.endTime : kNotSet;
    record.emplace(kStartTime, recordStart);
    record.emplace(kEndTime, v.endTime.value_or(kNotSet));
    record.emplace(kStatus, RunnableParameters::statusMessage(v.status));
    record.emplace(kTaskDescription, v.taskDescription.value_or(""));
    record.emplace(kResultDescription, v.resultDescription.value_or(""));
    record.emplace(kTaskID, taskId.UUIDString());

    bool written = false;
    workQueue_->sync([&] {
        std::string key = taskId.UUIDString();
        auto [it, added] = historyDictionary_.insert_or_assign(std::move(key), ns::Value(std::move(record)));
        if (!xmlStale_) encode(it->first, it->second);
        if (oldestStart_ && recordStart < *oldestStart_) oldestStart_ = recordStart;
        if (v.startTime) purge(*v.startTime);
        written = write();
    });
    return written;
}

void OperationHistory::reset() {
    workQueue_->sync([&] {
        historyDictionary_.clear();
        recordXML_.clear();
        xmlBytes_ = 0;
        unwritable_.clear();
        xmlStale_ = false;
        oldestStart_.reset();
    });
}

std::size_t OperationHistory::failRunning(const std::string& reason, const ns::Date& endTime) {
    const std::string running = RunnableParameters::statusMessage(RunnableParameters::kRunning);
    std::size_t ended = 0;
    workQueue_->sync([&] {
        for (auto& [taskId, value] : historyDictionary_) {
            const ns::Dictionary* record = value.dictionary();
            if (!record || textRef(*record, kStatus) != running) continue;
            ns::Dictionary changed = *record;
            changed.insert_or_assign(std::string(kStatus),
                                     ns::Value(RunnableParameters::statusMessage(RunnableParameters::kFailed)));
            changed.insert_or_assign(std::string(kEndTime), ns::Value(endTime));
            changed.insert_or_assign(std::string(kResultDescription), ns::Value(reason));
            value = ns::Value(std::move(changed));
            if (!xmlStale_) encode(taskId, value);
            ++ended;
        }
        if (ended) write();
    });
    return ended;
}

void OperationHistory::encode(const std::string& key, const ns::Value& record) {
    ns::ErrorPtr error;
    auto lines = ns::xmlDictionaryMember(key, record, &error);
    forget(key);
    if (lines) {
        xmlBytes_ += lines->size();
        recordXML_.emplace(key, std::move(*lines));
    } else {
        unwritable_.insert_or_assign(key, std::move(error));
    }
}

void OperationHistory::encodeAll() {
    recordXML_.clear();
    xmlBytes_ = 0;
    unwritable_.clear();
    for (const auto& [key, value] : historyDictionary_) encode(key, value);
    xmlStale_ = false;
}

void OperationHistory::forget(const std::string& key) {
    if (auto it = recordXML_.find(key); it != recordXML_.end()) {
        xmlBytes_ -= it->second.size();
        recordXML_.erase(it);
    }
    unwritable_.erase(key);
}

void OperationHistory::keepWithinBound() {
    if (kEnvelopeBytes + xmlBytes_ <= maxFileBytes_) return;
    // Down to 15/16 of the bound, so that a full history sorts its records once per many writes, not at each.
    const std::size_t target = maxFileBytes_ - maxFileBytes_ / 16;
    std::vector<std::pair<ns::Date, const std::string*>> byAge;
    byAge.reserve(historyDictionary_.size());
    for (const auto& [key, value] : historyDictionary_) byAge.emplace_back(sortDate(*value.dictionary()), &key);
    std::stable_sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t dropped = 0;
    for (const auto& [date, key] : byAge) {
        if (kEnvelopeBytes + xmlBytes_ <= target) break;
        const std::string gone = *key;  // the key dies with its entry
        forget(gone);
        historyDictionary_.erase(gone);
        ++dropped;
    }
    logError(__LINE__, __func__, "Dispatch history reached its bound of %@ bytes; dropped the %@ oldest records",
             std::to_string(maxFileBytes_), std::to_string(dropped));
}

void OperationHistory::purge(const ns::Date& startTime) {
    const ns::Date cutoff = startTime.dateByAddingTimeInterval(-kPurgeAge);
    // Most records purge nothing: no walk over every record while none can be old enough.
    if (oldestStart_ && !(*oldestStart_ < cutoff)) return;
    auto ownId = [](const Record& record) {
        auto id = record.find(kTaskID);
        return id == record.end() ? nullptr : id->second.string();
    };
    // In place: the usual history is already keyed by its task ids.
    bool rekey = false;
    ns::Date oldest = kNotSet;
    for (auto it = historyDictionary_.begin(); it != historyDictionary_.end();) {
        const Record& record = *it->second.dictionary();
        const ns::Date start = dateOf(record, kStartTime);
        if (start < cutoff) {
            forget(it->first);
            it = historyDictionary_.erase(it);
            continue;
        }
        if (start < oldest) oldest = start;
        const std::string* taskId = ownId(record);
        rekey = rekey || (taskId && *taskId != it->first);
        ++it;
    }
    oldestStart_ = oldest;
    if (!rekey) return;
    // Rebuilt under each record's own task id (a record of a foreign file without one keeps its key).
    ns::Dictionary kept;
    for (auto& [key, value] : historyDictionary_) {
        const std::string* taskId = ownId(*value.dictionary());
        std::string newKey = taskId ? *taskId : key;  // copied before the record moves
        kept.insert_or_assign(std::move(newKey), std::move(value));
    }
    historyDictionary_ = std::move(kept);
    xmlStale_ = true;
}

bool OperationHistory::write() {
    if (setAsideFailed_) {
        logError(__LINE__, __func__, "Dispatch history not written: the unreadable file at %@ is kept",
                 storage_.string());
        return false;
    }
    if (xmlStale_) encodeAll();
    keepWithinBound();
    // A record that cannot be written fails every write while it is kept, as a whole-dictionary write would.
    ns::ErrorPtr error = unwritable_.empty() ? nullptr : unwritable_.begin()->second;
    if (!error && ns::writePropertyListToFile(recordXML_, storage_, &error, kFileMode)) return true;
    writeToLog(BXLogCategoryHistory, BXLogLevelError, __FILE__, __LINE__, __func__,
               "Failed to write dispatch history: %@", error ? error->localizedDescription() : std::string());
    return false;
}

std::vector<const OperationHistory::Record*> OperationHistory::matching(const Predicate& predicate) const {
    // Each record's date is looked up once, not at every comparison.
    std::vector<std::pair<ns::Date, const Record*>> keyed;
    for (const auto& [key, value] : historyDictionary_) {
        const Record& record = *value.dictionary();
        if (!predicate || predicate(record)) keyed.emplace_back(sortDate(record), &record);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const Record*> ordered;
    ordered.reserve(keyed.size());
    for (const auto& [date, record] : keyed) ordered.push_back(record);
    return ordered;
}

std::vector<OperationHistory::Record> OperationHistory::getHistoriesMatching(const Predicate& predicate) const {
    std::vector<Record> records;
    workQueue_->sync([&] {
        const auto ordered = matching(predicate);
        records.reserve(ordered.size());
        for (const Record* record : ordered) records.push_back(*record);
    });
    return records;
}

std::vector<OperationHistory::Record> OperationHistory::getJobHistory(const ns::UUID& jobId) const {
    const std::string job = jobId.UUIDString();
    return getHistoriesMatching([&](const Record& r) { return textRef(r, kGroupID) == job; });
}

std::vector<OperationHistory::Record> OperationHistory::getCoalescedHistoriesMatching(
    const Predicate& predicate) const {
    auto sameRun = [](const Record& a, const Record& b) {
        return textRef(a, kEngineID) == textRef(b, kEngineID) && textRef(a, kOperationID) == textRef(b, kOperationID) &&
               textRef(a, kStatus) == textRef(b, kStatus);
    };
    std::vector<Record> collapsed;
    workQueue_->sync([&] {
        const auto records = matching(predicate);
        for (size_t first = 0; first < records.size();) {
            size_t last = first;
            while (last + 1 < records.size() && sameRun(*records[first], *records[last + 1])) ++last;
            Record run = *records[first];
            const ns::Date firstEnd = dateOf(*records[first], kEndTime);
            run.insert_or_assign(std::string(kEndTime), ns::Value(dateOf(*records[last], kEndTime)));
            if (dateOf(*records[first], kStartTime) == kNotSet && firstEnd != kNotSet)
                run.insert_or_assign(std::string(kStartTime), ns::Value(firstEnd));
            run.insert_or_assign(std::string(kCount), ns::Value(std::to_string(last - first + 1)));
            collapsed.push_back(std::move(run));
            first = last + 1;
        }
    });
    return collapsed;
}

const ns::Value& OperationHistory::valueOrDefault(const ns::Value* value, const ns::Value& fallback) {
    return value && !value->isEmpty() && !value->isNull() ? *value : fallback;
}

std::string OperationHistory::valueOrEmptyString(const ns::Value* value) {
    const std::string* s = value ? value->string() : nullptr;
    return s ? *s : std::string();
}

std::string OperationHistory::tableDate(const ns::Date& date) {
    const double seconds = std::floor(date.timeIntervalSince1970());
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return std::string();
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return std::string();
    const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d/%d/%02d, %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday, (tm.tm_year + 1900) % 100,
                  hour, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
    return buf;
}

std::string OperationHistory::formatAsJSON(const std::vector<Record>& records) {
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
    const bool withCount =
        std::any_of(records.begin(), records.end(), [](const Record& r) { return r.contains(kCount); });
    ReportFormatter formatter;
    ReportFormatter::Row headers = {"Job Id",     "Operation Id", "Engine Id", "Description",
                                    "Start Time", "End Time",     "Status"};
    if (withCount) headers.push_back("Count");
    formatter.addHeaders(headers);
    for (const Record& record : records) {
        const ns::Date start = dateOf(record, kStartTime), end = dateOf(record, kEndTime);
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
