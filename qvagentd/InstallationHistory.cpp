/*
 * Holds the list of install attempts in memory and mirrors it to a property list on disk.
 * Construction fills the list through loadHistory, which takes the current file or, when that
 * yields nothing, converts the older one and saves the result. Queries then read the list alone,
 * while a change edits it and rewrites the whole file. After construction the list is reached
 * through the serial queue cachedHistoryAccess_; the saveHistory without arguments does not enter
 * that queue itself, so it must be called from a block already running there.
 */
#include "qvagentd/InstallationHistory.h"

#include <time.h>

#include <algorithm>
#include <charconv>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/XPC/NSXPCInterface.h"
#include "Mac/Common/Logging/AgentConfiguration.h"

namespace {

constexpr mode_t kFileMode = 0600;  // descriptions and versions of what was installed; only the daemon reads it
// Converted v1 entries with this manifest key and no display name take the platform description
// given to the constructor.
constexpr std::string_view kPlatformManifestKey = "AGENTMAC64";

// Has to stay a macro: as a function it would log its own file, line and function name instead of
// the caller's.
#define LOG(level, ...) writeToLog(BXLogCategoryUpdate, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Failed records of the key whose version is, as plain text, not lower than the asked one.
bool counts(const InstallationHistoryRecord& r, const std::string& key, const std::string& version) {
    // Characters are compared, not numbers: asking for "5.2" counts failures of "5.2" and "5.3"
    // but not "5.1", and "5.10" sorts below "5.9". A record with an empty version counts only when
    // the asked version is empty too.
    return !r.installed && r.manifestKey == key && r.version >= version;
}

// Reads exactly `width` digits at `pos`; a field running past the end of the text fails instead of
// being read short.
bool parseNumber(std::string_view text, size_t pos, size_t width, int& out) {
    if (pos + width > text.size()) return false;
    // from_chars alone is too lenient here: it takes a leading minus sign, and for "5x" it stops
    // after the 5 and still reports success.
    for (size_t i = pos; i < pos + width; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return std::from_chars(text.data() + pos, text.data() + pos + width, out).ec == std::errc();
}

// "yyyy-MM-dd'T'HH:mm:ss" in the local time zone, with the calendar year (the old writer's "YYYY" was meant
// as the year of the date, and reading it as a week-based year misdates attempts around New Year).
std::optional<ns::Date> parseV1Date(std::string_view text) {
    // The fixed length and separators pin each field to its offset, so "2021-03-07T09:05:00" has
    // its month at 5 and its hour at 11. Fractions or a zone suffix make the text too long and
    // must be cut off by the caller.
    if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!parseNumber(text, 0, 4, year) || !parseNumber(text, 5, 2, month) || !parseNumber(text, 8, 2, day) ||
        !parseNumber(text, 11, 2, hour) || !parseNumber(text, 14, 2, minute) || !parseNumber(text, 17, 2, second))
        return std::nullopt;
    // parseNumber lets no sign through, so hour, minute and second need only an upper bound. The
    // day is checked against 31 here; shorter months are caught after mktime.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0, so March 2021 is stored as 121 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving applied on that date; 0 would
    // state standard time and shift summer dates by an hour in zones that change their clocks.
    tm.tm_isdst = -1;
    // mktime also normalises `tm` in place, which the check below relies on: 2021-02-30 becomes
    // March 2, leaving tm_mon at 2 while month - 1 is 1.
    const time_t t = mktime(&tm);
    // mktime moves a day past the month's end into the next month: such a text is no date. (An hour skipped
    // by a daylight-saving change moves by that hour, as a lenient reader takes it.)
    if (t == time_t(-1) || tm.tm_mon != month - 1) return std::nullopt;
    return ns::Date::dateWithTimeIntervalSince1970(static_cast<double>(t));
}

const ns::Dictionary* dictionaryAt(const ns::Value& value, std::string_view key) {
    const ns::Value* v = value.find(key);
    return v ? v->dictionary() : nullptr;
}

// Accepts a null dictionary so that it can be chained after dictionaryAt: a missing outer
// dictionary, a missing key and a value that is no string all come out as null.
const std::string* stringAt(const ns::Dictionary* dictionary, std::string_view key) {
    if (!dictionary) return nullptr;
    auto it = dictionary->find(key);
    return it == dictionary->end() ? nullptr : it->second.string();
}

}  // namespace

// ---- InstallationHistoryRecord ----

InstallationHistoryRecord InstallationHistoryRecord::recordWithManifestKey(std::string manifestKey, std::string version,
                                                                           bool installed,
                                                                           std::string manifestDescription) {
    return recordWithManifestKey(std::move(manifestKey), std::move(version), ns::Date::now(), installed,
                                 std::move(manifestDescription));
}

InstallationHistoryRecord InstallationHistoryRecord::recordWithManifestKey(std::string manifestKey, std::string version,
                                                                           ns::Date attemptDate, bool installed,
                                                                           std::string manifestDescription) {
    // Aggregate initialisation follows the order of the fields in the struct. Swapping two string
    // fields there would still compile and silently mix up their values, here and in decode.
    return InstallationHistoryRecord{std::move(manifestKey), std::move(version), attemptDate, installed,
                                     std::move(manifestDescription)};
}

std::string InstallationHistoryRecord::description() const {
    return bxformat::format("%@ %@: %@ (v%@) %@", attemptDate.description(), manifestKey, manifestDescription, version,
                            installed ? "Installed" : "Failed");
}

// Keys and value kinds must stay in step with decode, which demands all five; a mismatch would
// make readHistory reject the whole saved file.
ns::Dictionary InstallationHistoryRecord::encode() const {
    return ns::Dictionary{{std::string(kManifestKeyKey), ns::Value(manifestKey)},
                          {std::string(kVersionKey), ns::Value(version)},
                          {std::string(kAttemptDateKey), ns::Value(attemptDate)},
                          {std::string(kInstalledKey), ns::Value(installed)},
                          {std::string(kDescriptionKey), ns::Value(manifestDescription)}};
}

// Strict about the five keys and their kinds, while extra keys are ignored. The kind checks come
// first because the return statement dereferences each result without testing it again.
std::optional<InstallationHistoryRecord> InstallationHistoryRecord::decode(const ns::Value& value) {
    if (!value.isDictionary()) return std::nullopt;
    const ns::Value* key = value.find(kManifestKeyKey);
    const ns::Value* version = value.find(kVersionKey);
    const ns::Value* date = value.find(kAttemptDateKey);
    const ns::Value* installed = value.find(kInstalledKey);
    const ns::Value* description = value.find(kDescriptionKey);
    if (!key || !key->string() || !version || !version->string() || !date || !date->date() || !installed ||
        !installed->isBool() || !description || !description->string())
        return std::nullopt;
    return InstallationHistoryRecord{*key->string(), *version->string(), *date->date(), *installed->boolValue(),
                                     *description->string()};
}

// ---- InstallationHistory ----

InstallationHistory::InstallationHistory(std::filesystem::path dataFolder, std::string platformDescription)
    : historyPath_(dataFolder / kFileName),
      v1Path_(dataFolder / kV1FileName),
      platformDescription_(std::move(platformDescription)),
      cachedHistoryAccess_(dispatch::Queue::createSerial("InstallationHistoryAccess")),
      cachedHistory_(loadHistory()) {}

// An empty root array gives an empty list, which is not the same as nothing: loadHistory falls
// back to the old file only on nothing, so a history that was cleared stays cleared. `why` is left
// untouched when the file can't be read, and loadHistory then logs no error.
std::optional<InstallationHistory::Records> InstallationHistory::readHistory(const std::filesystem::path& path,
                                                                             std::string* why) {
    ns::ErrorPtr error;
    const std::optional<ns::Data> data = ns::dataWithContentsOfFile(path, &error);
    if (!data) return std::nullopt;  // missing or unreadable: nothing was decoded
    auto root = ns::PropertyListSerialization::propertyListWithData(*data, &error);
    if (!root) {
        if (why) *why = "Error decoding installation history: " + (error ? error->description() : std::string());
        return std::nullopt;
    }
    const ns::Array* array = root->array();
    if (!array) {
        if (why) *why = "Error decoding installation history: expected an array, got a " + ns::classNameOfValue(*root);
        return std::nullopt;
    }
    Records records;
    records.reserve(array->size());
    for (size_t i = 0; i < array->size(); ++i) {
        auto record = InstallationHistoryRecord::decode((*array)[i]);
        if (!record) {
            // One record that does not decode fails the whole file, as an archive that does not decode would.
            if (why)
                *why = "Error decoding installation history: " +
                       ns::Error::make("NSCocoaErrorDomain", 4864,
                                       "Entry " + std::to_string(i) + " is not an installation history record.")
                           ->description();
            return std::nullopt;
        }
        records.push_back(std::move(*record));
    }
    return records;
}

InstallationHistory::Records InstallationHistory::upgradeFromV1(const std::filesystem::path& v1Path,
                                                                const std::string& platformDescription) {
    Records records;
    const auto old = ns::dictionaryWithContentsOfFile(v1Path);
    if (!old) return records;
    for (const auto& [key, entry] : *old) {
        // The attempt date sits inside the key. For "X:(2021-03-07T09:05:00.123)" the rest begins
        // after ":(", its last dot is at 19, and the 19 characters before it go to parseV1Date. A
        // key without ":(" is skipped without a log line.
        const size_t marker = key.find(":(");
        if (marker == std::string::npos) continue;
        const std::string_view rest = std::string_view(key).substr(marker + 2);
        const size_t dot = rest.rfind('.');
        std::optional<ns::Date> date;
        if (dot != std::string_view::npos) date = parseV1Date(rest.substr(0, dot));
        const ns::Dictionary* details = dictionaryAt(entry, "DiskImageDetails");
        const std::string* manifestKey = stringAt(details, "ManifestKey");
        if (!manifestKey) {
            LOG(BXLogLevelError, "Error updating installation history entry from v1: no manifest key found in %@ -> %@",
                key, entry.description());
            continue;
        }
        const ns::Value* installed = entry.find("Installed");
        const std::string* displayName = stringAt(details, "DisplayName");
        // A display name wins even when it is an empty string; the platform description is used
        // only when the name is absent.
        std::string description = displayName                            ? *displayName
                                  : *manifestKey == kPlatformManifestKey ? platformDescription
                                                                         : std::string();
        // Only the manifest key is required. A missing version becomes an empty string, a missing
        // or non-boolean result counts as failed, and an unreadable date becomes the time of
        // conversion, from which nextInstallAttempt then reckons.
        const ns::Value* version = entry.find("UpdateVersion");
        records.push_back(InstallationHistoryRecord::recordWithManifestKey(
            *manifestKey, version && version->string() ? *version->string() : std::string(),
            date.value_or(ns::Date::now()), installed && installed->boolValue().value_or(false),
            std::move(description)));
    }
    return records;
}

// The list is serialised completely before the file is touched, so an encoding error leaves the
// file on disk as it was.
bool InstallationHistory::saveHistory(const Records& records, const std::filesystem::path& path) {
    ns::Array array;
    array.reserve(records.size());
    for (const auto& record : records) array.emplace_back(record.encode());
    ns::ErrorPtr error;
    auto data = ns::PropertyListSerialization::dataWithPropertyList(ns::Value(std::move(array)),
                                                                    ns::PropertyListFormat::XML, &error);
    if (!data) {
        LOG(BXLogLevelError, "Error archiving installation history data: %@",
            error ? error->description() : std::string());
        return false;
    }
    if (!ns::writeDataToFileAtomically(*data, path, &error, kFileMode)) {
        LOG(BXLogLevelError, "Error writing installation history data: %@",
            error ? error->description() : std::string());
        return false;
    }
    return true;
}

// Runs in the constructor's initialiser list, so both paths and the platform description must be
// declared before cachedHistory_ in the class. It returns the list instead of storing it, which
// lets restoreHistory do the assignment on the queue.
InstallationHistory::Records InstallationHistory::loadHistory() const {
    std::string why;
    std::optional<Records> records = readHistory(historyPath_, &why);
    if (!records) {
        if (!why.empty()) LOG(BXLogLevelError, "%@", why);
        records = upgradeFromV1(v1Path_, platformDescription_);
        // Saved even when nothing was converted: the next load then finds an empty array and does
        // not convert again. If the save fails, the converted list is still used and the next load
        // repeats the conversion.
        saveHistory(*records, historyPath_);
        if (!records->empty())
            LOG(BXLogLevelInfo, "Migrated %lu installation history entries from v1",
                static_cast<unsigned long>(records->size()));
    }
    if (records->empty())
        LOG(BXLogLevelDebug, "list is %@", "empty");
    else
        LOG(BXLogLevelDebug, "Retrieved %lu entries:\n%@\n...\n%@", static_cast<unsigned long>(records->size()),
            records->front().description(), records->back().description());
    return std::move(*records);
}

// File reading and any conversion happen on the calling thread, and only the assignment runs on
// the queue. The loaded list replaces the cached one; the two are not merged.
void InstallationHistory::restoreHistory() {
    traceEnter(BXLogCategoryUpdate);
    Records loaded = loadHistory();
    cachedHistoryAccess_->sync([&] { cachedHistory_ = std::move(loaded); });
    traceExit(BXLogCategoryUpdate);
}

void InstallationHistory::saveHistory() { saveHistory(cachedHistory_, historyPath_); }

void InstallationHistory::addToHistory(const InstallationHistoryRecord& record) {
    traceEnter(BXLogCategoryUpdate);
    // Done before the block below because removeFromHistory itself waits on the same serial queue,
    // and waiting on it from inside would deadlock. Failures of 5.1 and 5.2 followed by a success
    // of 5.2 leave just the success; a later failure of 5.3 is appended beside it.
    if (record.installed) removeFromHistory(record.manifestKey, false);
    cachedHistoryAccess_->sync([&] {
        cachedHistory_.push_back(record);
        saveHistory();
    });
    traceExit(BXLogCategoryUpdate);
}

size_t InstallationHistory::removeFromHistory(const std::string& manifestKey, bool failedOnly) {
    traceEnter(BXLogCategoryUpdate);
    size_t removed = 0;
    cachedHistoryAccess_->sync([&] {
        const size_t before = cachedHistory_.size();
        std::erase_if(cachedHistory_, [&](const InstallationHistoryRecord& r) {
            // With `failedOnly` a successful record of the key survives, so fetchInstalledVersion
            // still answers after the failures are cleared.
            return r.manifestKey == manifestKey && !(failedOnly && r.installed);
        });
        removed = before - cachedHistory_.size();
        if (removed > 0) saveHistory();
    });
    traceExit(BXLogCategoryUpdate);
    return removed;
}

// Filters by result alone, so a successful record of the agent's own package is included.
InstallationHistory::Records InstallationHistory::fetchInstalledEnginesDetails() const {
    return fetchHistoryByInstallationResult("succeeded");
}

InstallationHistory::Records InstallationHistory::fetchHistoryForEngine(const std::string& manifestKey) const {
    traceEnter(BXLogCategoryUpdate);
    Records records;
    cachedHistoryAccess_->sync([&] {
        std::copy_if(cachedHistory_.begin(), cachedHistory_.end(), std::back_inserter(records),
                     [&](const InstallationHistoryRecord& r) { return r.manifestKey == manifestKey; });
    });
    traceExit(BXLogCategoryUpdate);
    return records;
}

int64_t InstallationHistory::installationFailureCount(const std::string& manifestKey,
                                                      const std::string& version) const {
    traceEnter(BXLogCategoryUpdate);
    int64_t count = 0;
    cachedHistoryAccess_->sync([&] {
        count = std::count_if(cachedHistory_.begin(), cachedHistory_.end(),
                              [&](const InstallationHistoryRecord& r) { return counts(r, manifestKey, version); });
    });
    traceExit(BXLogCategoryUpdate);
    return count;
}

ns::Date InstallationHistory::nextInstallAttempt(const std::string& manifestKey, const std::string& version,
                                                 uint64_t maximumRetryAttempts, double backoffPeriod) const {
    traceEnter(BXLogCategoryUpdate);
    uint64_t count = 0;
    std::optional<ns::Date> latest;
    cachedHistoryAccess_->sync([&] {
        for (const auto& r : cachedHistory_) {
            if (!counts(r, manifestKey, version)) continue;
            ++count;
            // Dates are compared instead of taking the last match, because converted entries
            // follow the old file's key order, not time.
            if (!latest || r.attemptDate > *latest) latest = r.attemptDate;
        }
    });
    // With a maximum of 3 and a period of 3600, failures at 10:00, 10:20 and 10:50 give 11:50;
    // with only the first two the answer is 10:20, adding no delay. A maximum of 0 adds the period
    // even without a failure, counted from now.
    const ns::Date next = count >= maximumRetryAttempts
                              ? latest.value_or(ns::Date::now()).dateByAddingTimeInterval(backoffPeriod)
                              : latest.value_or(ns::Date::distantPast());
    traceExit(BXLogCategoryUpdate);
    return next;
}

std::string InstallationHistory::fetchInstalledVersion(const std::string& manifestKey) const {
    traceEnter(BXLogCategoryUpdate);
    std::string version(kNoInstalledVersion);
    cachedHistoryAccess_->sync([&] {
        // addToHistory leaves one successful record per key, but a converted history may hold
        // several; the first in list order is then the answer.
        auto it = std::find_if(cachedHistory_.begin(), cachedHistory_.end(), [&](const InstallationHistoryRecord& r) {
            return r.installed && r.manifestKey == manifestKey;
        });
        if (it != cachedHistory_.end()) version = it->version;
    });
    traceExit(BXLogCategoryUpdate);
    return version;
}

InstallationHistory::Records InstallationHistory::fetchHistoryByInstallationResult(std::string_view result) const {
    traceEnter(BXLogCategoryUpdate);
    Records records;
    cachedHistoryAccess_->sync([&] {
        // The comparison is exact, so "Succeeded" with a capital letter selects the failed
        // records.
        for (const auto& r : cachedHistory_)
            if (result == "all" || (result == "succeeded") == r.installed) records.push_back(r);
    });
    traceExit(BXLogCategoryUpdate);
    return records;
}
