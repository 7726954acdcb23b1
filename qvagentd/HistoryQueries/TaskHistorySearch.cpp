/*
 * Answers the two history queries of the control protocol, each as a dictionary with a status and
 * a description. For the task history, the status word and the search text become one filter,
 * OperationHistory returns the records that pass it, and the list is cut to the wanted count
 * before it is formatted as a table or as JSON. Search text is cut into clauses, and dates go
 * through Cursor into Fields and then to a point in time, so a bad value ends the call before any
 * record is read. The stored limit links two calls: "maxhistories" writes it, and a later request
 * with kUseStoredLimit reads it back.
 */
#include "qvagentd/HistoryQueries/TaskHistorySearch.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "Mac/Common/Utility/ReportFormatter.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/dispatcher/OperationHistory.h"

// A macro rather than a function, so that file, line and function name are those of the place that
// logs.
#define HISTORY_LOG(level, ...) \
    writeToLog(BXLogCategoryAgentCtlProtocol, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace taskhistory {

namespace {

// Status 0 marks an answered request and 1 a refused one, whose description then holds the reason.
// The number is widened because readers fetch it with int64Value().
ns::Dictionary reply(int32_t status, std::string description) {
    return ns::Dictionary{{"status", int64_t{status}}, {"description", std::move(description)}};
}

// A fixed ASCII set, so the result does not change with the locale as std::isspace can, and a char
// with a negative value needs no cast.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the caller's text and must not outlive it. Text of blanks alone gives an
// empty view.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Returns at least one part: an empty text gives one empty part, and "a=b=c" split at "=" gives
// three. The separator must not be empty, since the search would then find it at the same place
// forever.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t next = text.find(separator, at);
        if (next == std::string_view::npos) {
            parts.push_back(text.substr(at));
            return parts;
        }
        parts.push_back(text.substr(at, next - at));
        at = next + separator.size();
    }
}

// Reads the text left to right; every read checks what is there.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool done() const { return at_ == text_.size(); }
    // Between `least` and `most` digits.
    std::optional<int> number(size_t least, size_t most) {
        // Digits beyond `most` are left for the next read: with "99999-01-31" a four-digit read
        // takes 9999 and the caller then fails to find "-". Too few digits leave the position
        // alone. Callers ask for at most four digits, so the value cannot overflow.
        size_t n = 0;
        int value = 0;
        while (n < most && at_ + n < text_.size() && std::isdigit(static_cast<unsigned char>(text_[at_ + n]))) {
            value = value * 10 + (text_[at_ + n] - '0');
            ++n;
        }
        if (n < least) return std::nullopt;
        at_ += n;
        return value;
    }
    // A miss does not move the position, so callers can try one literal after another. Near the
    // end substr returns a shorter piece, which simply compares unequal.
    bool literal(std::string_view s) {
        if (text_.substr(at_, s.size()) != s) return false;
        at_ += s.size();
        return true;
    }
    // Only the text is turned to upper case, so `s` must be given in upper case or it can never
    // match.
    bool literalIgnoringCase(std::string_view s) {
        if (text_.size() - at_ < s.size()) return false;
        for (size_t i = 0; i < s.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(text_[at_ + i])) != s[i]) return false;
        at_ += s.size();
        return true;
    }
    // Blanks, and the narrow no-break space some locales write before the day period.
    void skipBlanks() {
        // The no-break spaces take several bytes in UTF-8, so isBlank cannot see them. literal()
        // steps over one when it matches, and the loop ends at the first thing that is neither
        // kind.
        for (;;) {
            if (at_ < text_.size() && isBlank(text_[at_]))
                ++at_;
            else if (!literal("\u202F") && !literal("\u00A0"))
                return;
        }
    }

private:
    std::string_view text_;
    // Never passes text_.size(), because each read checks before it advances. That keeps
    // substr(at_) from throwing and text_.size() - at_ from wrapping round.
    size_t at_ = 0;
};

// Numbers as read, not yet checked for range; toDate() runs valid() on them before use. The offset
// is positive east of UTC.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::optional<int> offsetSeconds;  // none: local time
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month has to be checked before it serves as an index into kDays. February 29 passes for 2024
// (28 + 1) and fails for 2023. Second 60 is refused, so a leap second cannot be searched for.
bool valid(const Fields& f) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (f.year < 1 || f.month < 1 || f.month > 12 || f.day < 1) return false;
    const int days = kDays[f.month - 1] + (f.month == 2 && leapYear(f.year) ? 1 : 0);
    return f.day <= days && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// "Z", "+HHMM", "+HH:MM" or "+HH", after optional blanks; nothing at all is local time.
bool readZone(Cursor& in, Fields& f) {
    in.skipBlanks();
    if (in.done()) return true;
    if (in.literal("Z")) {
        f.offsetSeconds = 0;
        // Anything left after the zone makes the whole date invalid rather than being dropped.
        return in.done();
    }
    int sign = 0;
    if (in.literal("+"))
        sign = 1;
    else if (in.literal("-"))
        sign = -1;
    else
        return false;
    // "+01:30" gives 1 * 3600 + 30 * 60 = 5400 seconds, and "-05" gives -18000.
    const auto hours = in.number(2, 2);
    if (!hours || *hours > 23) return false;
    int minutes = 0;
    if (!in.done()) {
        // The result is ignored because the colon is optional. Once something follows the hours,
        // two minute digits are required, so "+01:" fails.
        in.literal(":");
        const auto m = in.number(2, 2);
        if (!m || *m > 59) return false;
        minutes = *m;
    }
    f.offsetSeconds = sign * (*hours * 3600 + minutes * 60);
    return in.done();
}

// "yyyy-MM-dd<separator>HH:mm:ss<zone>"
std::optional<Fields> readIsoLike(std::string_view text, bool withT) {
    // Month, day and hour may have one digit, the other numbers have a fixed width. Only the shape
    // is checked here: month 13 gets through and is refused later by toDate().
    Cursor in(text);
    Fields f;
    const auto year = in.number(4, 4);
    if (!year || !in.literal("-")) return std::nullopt;
    const auto month = in.number(1, 2);
    if (!month || !in.literal("-")) return std::nullopt;
    const auto day = in.number(1, 2);
    if (!day || !in.literal(withT ? "T" : " ")) return std::nullopt;
    const auto hour = in.number(1, 2);
    if (!hour || !in.literal(":")) return std::nullopt;
    const auto minute = in.number(2, 2);
    if (!minute || !in.literal(":")) return std::nullopt;
    const auto second = in.number(2, 2);
    if (!second) return std::nullopt;
    f = Fields{*year, *month, *day, *hour, *minute, *second, std::nullopt};
    if (!readZone(in, f)) return std::nullopt;
    return f;
}

// A two-digit year within the 80 years before and the 20 years after now.
int fullYear(int twoDigits) {
    const time_t now = std::time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    // With 2024 as the current year, 44 becomes 2044, while 45 first becomes 2045, lies past 2044
    // and turns into 1945. The second correction matters late in a century: in 2099, 05 first
    // becomes 2005 and then 2105.
    const int current = tm.tm_year + 1900;
    int year = current - current % 100 + twoDigits;
    if (year > current + 20) year -= 100;
    if (year <= current - 80) year += 100;
    return year;
}

// "M/dd/yy, h:mm:ss AM", local time.
std::optional<Fields> readTableForm(std::string_view text) {
    Cursor in(text);
    const auto month = in.number(1, 2);
    if (!month || !in.literal("/")) return std::nullopt;
    const auto day = in.number(1, 2);
    if (!day || !in.literal("/")) return std::nullopt;
    const auto year = in.number(2, 2);
    if (!year || !in.literal(",")) return std::nullopt;
    // The blank after the comma may be missing, but the comma itself may not.
    in.skipBlanks();
    const auto hour = in.number(1, 2);
    // On a twelve-hour clock neither 0 nor 13 exists, so "13:00:00 PM" is refused here; after the
    // conversion below it could no longer be told from 1 PM.
    if (!hour || *hour < 1 || *hour > 12 || !in.literal(":")) return std::nullopt;
    const auto minute = in.number(2, 2);
    if (!minute || !in.literal(":")) return std::nullopt;
    const auto second = in.number(2, 2);
    if (!second) return std::nullopt;
    in.skipBlanks();
    // The remainder turns 12 into 0, so 12 AM is hour 0 and 12 PM is 0 + 12 = 12.
    int hour24 = *hour % 12;
    if (in.literalIgnoringCase("PM"))
        hour24 += 12;
    else if (!in.literalIgnoringCase("AM"))
        return std::nullopt;
    if (!in.done()) return std::nullopt;
    return Fields{fullYear(*year), *month, *day, hour24, *minute, *second, std::nullopt};
}

std::optional<ns::Date> toDate(const Fields& f) {
    // Must come first: timegm and mktime accept days out of range and roll them over, so February
    // 30 would quietly become a day in March.
    if (!valid(f)) return std::nullopt;
    struct tm tm {};
    tm.tm_year = f.year - 1900;
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    time_t seconds;
    if (f.offsetSeconds) {
        // The fields are first read as if they were UTC and then moved by the offset: 09:30 at
        // +01:30 is 09:30 minus 5400 seconds, which is 08:00 UTC.
        seconds = timegm(&tm);
        seconds -= *f.offsetSeconds;
    } else {
        // Lets mktime find out whether summer time applied on that day. The zero from the
        // initializer would claim standard time and shift summer dates.
        tm.tm_isdst = -1;
        seconds = mktime(&tm);  // four-digit years never overflow it
    }
    return ns::Date::dateWithTimeIntervalSince1970(double(seconds));
}

// The pointer leads into the record and holds only as long as that entry does; null means the key
// is missing.
const ns::Value* member(const ns::Dictionary& record, std::string_view key) {
    const auto found = record.find(std::string(key));
    return found == record.end() ? nullptr : &found->second;
}

// Compares case as well, and a missing or non-text value never matches. An identifier searched in
// lower case therefore parses but does not find a record that holds it in upper case.
bool textEquals(const ns::Dictionary& record, std::string_view key, const std::string& text) {
    const ns::Value* value = member(record, key);
    const std::string* s = value ? value->string() : nullptr;
    return s && *s == text;
}

bool dateHolds(const ns::Dictionary& record, std::string_view key, SearchClause::Operator op, const ns::Date& date) {
    const ns::Value* value = member(record, key);
    const ns::Date* d = value ? value->date() : nullptr;
    // A record without this date fails under every operator, so a clause on the end time leaves
    // out records that have none.
    if (!d) return false;
    switch (op) {
        case SearchClause::Operator::LessOrEqual:
            return *d <= date;
        case SearchClause::Operator::GreaterOrEqual:
            return *d >= date;
        case SearchClause::Operator::Less:
            return *d < date;
        case SearchClause::Operator::Greater:
            return *d > date;
        case SearchClause::Operator::Equal:
            return *d == date;
    }
    return false;
}

// Text keys ignore the operator: "engine<Alpha" means the same as "engine=Alpha". Clauses on a
// time must carry a date, as it is dereferenced unchecked; parseSearch adds such a clause only
// once its date was read.
bool clauseHolds(const ns::Dictionary& record, const SearchClause& clause) {
    switch (clause.key) {
        case SearchClause::Key::EngineID:
            return textEquals(record, OperationHistory::kEngineID, clause.text);
        case SearchClause::Key::OperationID:
            return textEquals(record, OperationHistory::kOperationID, clause.text);
        case SearchClause::Key::Engine:
            return textEquals(record, OperationHistory::kEngine, clause.text);
        case SearchClause::Key::StartTime:
            return dateHolds(record, OperationHistory::kStartTime, clause.op, *clause.date);
        case SearchClause::Key::EndTime:
            return dateHolds(record, OperationHistory::kEndTime, clause.op, *clause.date);
    }
    return false;
}

// The leading integer of a text, as a number object reads it (0 when there is none), held to 32 bits.
int64_t integerValue(const std::string& text) {
    std::string_view rest = trimmed(text);
    bool negative = false;
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    int64_t value = 0;
    for (const char c : rest) {
        if (!std::isdigit(static_cast<unsigned char>(c))) break;
        // Stops at 2147483648, one above INT32_MAX, so that a minus sign can still reach
        // INT32_MIN, and so that long runs of digits cannot overflow. "99999999999" ends up as
        // 2147483647 and "12abc" as 12.
        value = std::min<int64_t>(value * 10 + (c - '0'), int64_t{INT32_MAX} + 1);
    }
    return std::clamp<int64_t>(negative ? -value : value, INT32_MIN, INT32_MAX);
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // Builds a new text, so what was put in is not searched again. `from` must not be empty, or
    // the loop would not advance.
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0;;) {
        const size_t next = text.find(from, at);
        if (next == std::string::npos) {
            out.append(text, at, std::string::npos);
            break;
        }
        out.append(text, at, next - at);
        out.append(to);
        at = next + from.size();
    }
    text.swap(out);
}

}  // namespace

std::optional<ns::Date> parseSearchDate(std::string_view text) {
    // One character picks the reader and there is no second try: a text with "T" that fails the
    // first form is not offered to the others.
    std::optional<Fields> fields;
    if (text.find('T') != std::string_view::npos)
        fields = readIsoLike(text, true);
    else if (text.find('/') != std::string_view::npos)
        fields = readTableForm(text);
    else
        fields = readIsoLike(text, false);
    return fields ? toDate(*fields) : std::nullopt;
}

Search parseSearch(std::string_view text) {
    // The order matters: "startTime<=x" also contains "<" and "=", and a shorter operator tried
    // first would cut it in the wrong place. This order, not the position in the text, decides, so
    // in "a>=b<=c" the cut is at "<=".
    static constexpr std::pair<std::string_view, SearchClause::Operator> kOperators[] = {
        {"<=", SearchClause::Operator::LessOrEqual}, {">=", SearchClause::Operator::GreaterOrEqual},
        {"<", SearchClause::Operator::Less},         {">", SearchClause::Operator::Greater},
        {"=", SearchClause::Operator::Equal},
    };
    static constexpr std::pair<std::string_view, SearchClause::Key> kKeys[] = {
        {"engineID", SearchClause::Key::EngineID},   {"operationID", SearchClause::Key::OperationID},
        {"startTime", SearchClause::Key::StartTime}, {"endTime", SearchClause::Key::EndTime},
        {"engine", SearchClause::Key::Engine},
    };
    Search search;
    for (const std::string_view clauseText : split(trimmed(text), ";")) {
        // Falls back to "=" when no operator occurs; the split then gives a single part and the
        // clause is skipped below.
        auto op = kOperators[4];
        for (const auto& candidate : kOperators)
            if (clauseText.find(candidate.first) != std::string_view::npos) {
                op = candidate;
                break;
            }
        const auto parts = split(clauseText, op.first);
        if (parts.size() != 2) {
            HISTORY_LOG(BXLogLevelWarning, "Invalid key/value pair in predicate: '%@'", std::string(clauseText));
            continue;
        }
        const std::string_view key = trimmed(parts[0]);
        const std::string value(trimmed(parts[1]));
        // Keys must match exactly, including their case.
        const auto known =
            std::find_if(std::begin(kKeys), std::end(kKeys), [&](const auto& k) { return k.first == key; });
        if (known == std::end(kKeys)) continue;
        SearchClause clause{known->second, op.second, value, std::nullopt};
        switch (clause.key) {
            case SearchClause::Key::EngineID:
            case SearchClause::Key::OperationID:
                // The UUID is only checked here. The clause keeps the text as typed, because
                // records are compared by text.
                if (!ns::UUID::fromString(value)) {
                    search.error = "Invalid key(" + std::string(key) + ")";
                    return search;
                }
                break;
            case SearchClause::Key::StartTime:
            case SearchClause::Key::EndTime:
                clause.date = parseSearchDate(value);
                // Clauses before the bad one stay in the result, so callers have to look at the
                // error before they use them.
                if (!clause.date) {
                    search.error = "Invalid date(" + value + ")";
                    return search;
                }
                break;
            case SearchClause::Key::Engine:
                break;
        }
        search.clauses.push_back(std::move(clause));
    }
    return search;
}

bool recordMatches(const ns::Dictionary& record, const std::string& statusText,
                   const std::vector<SearchClause>& clauses) {
    const ns::Value* status = member(record, OperationHistory::kStatus);
    const std::string* recorded = status ? status->string() : nullptr;
    // "default" hides two statuses but lets a record without a status text through, while any
    // specific status needs the text to be there and equal. With no clauses the last check is
    // true, so the status alone decides.
    if (statusText == "default") {
        if (recorded && (*recorded == "Not Runnable" || *recorded == "Unknown")) return false;
    } else if (statusText != "all") {
        if (!recorded || *recorded != statusText) return false;
    }
    return std::all_of(clauses.begin(), clauses.end(), [&](const SearchClause& c) { return clauseHolds(record, c); });
}

ns::Dictionary taskHistory(OperationHistory& history, pk::CConfigurationStore& commonStore,
                           const TaskHistoryRequest& request) {
    HISTORY_LOG(BXLogLevelInfo, "taskHistory: status:%@ count:%lu collapse:%hhd details:%hhd advanced search:%@",
                request.status, static_cast<unsigned long>(request.count), int(request.collapse), int(request.detail),
                request.predicate);
    // Comes before the search text is parsed and the history is read, so a bad predicate cannot
    // stop the limit from being stored.
    if (request.status == "maxhistories") {
        commonStore.SetValue(kMaxHistoriesKey, std::to_string(request.count));
        return reply(0, kMaxHistoriesSet);
    }
    std::string statusText = request.status;
    // Going to the status number and back gives the spelling that records use: "succeeded" becomes
    // "Succeeded", and a word that is not known becomes "Unknown".
    if (statusText != "default" && statusText != "all")
        statusText = RunnableParameters::statusMessage(RunnableParameters::statusFromString(statusText));

    std::vector<SearchClause> clauses;
    if (!request.predicate.empty()) {
        try {
            Search search = parseSearch(request.predicate);
            if (search.error) return reply(1, *search.error);
            // A search of which nothing was understood would show every record as if it had matched.
            if (search.clauses.empty() && !trimmed(request.predicate).empty() &&
                trimmed(request.predicate).find_first_not_of("; \t") != std::string_view::npos)
                return reply(1, "Invalid predicate(" + request.predicate + ")");
            clauses = std::move(search.clauses);
        } catch (const std::exception& e) {
            return reply(1, e.what());
        }
    }
    // The filter has its own copies of the status and the clauses and does not depend on these
    // locals.
    const OperationHistory::Predicate matches = [statusText, clauses](const ns::Dictionary& record) {
        return recordMatches(record, statusText, clauses);
    };
    // Merging comes before the cut below, so with collapse the count limits merged entries, not
    // single runs.
    std::vector<ns::Dictionary> records =
        request.collapse ? history.getCoalescedHistoriesMatching(matches) : history.getHistoriesMatching(matches);

    // Only the low 32 bits count, read as signed: 0x100000002 means 2, and 0xFFFFFFFF means -1,
    // which cuts nothing. The cut below drops records from the front and keeps the last ones.
    int64_t count = static_cast<int32_t>(static_cast<uint32_t>(request.count));
    // A limit that was never stored, or that does not start with a number, reads as 0 and leaves
    // no records at all.
    if (static_cast<uint32_t>(request.count) == kUseStoredLimit)
        count = integerValue(commonStore.GetValue(kMaxHistoriesKey, "0"));
    // A negative count keeps everything: it is no number of records.
    if (count >= 0 && records.size() > static_cast<uint64_t>(count))
        records.erase(records.begin(), records.end() - count);

    if (!request.detail) return reply(0, OperationHistory::formatAsText(records, kTableDescriptionLength));
    // The first replacement removes two escaped line ends only where a closing quote follows
    // directly, so those in the middle of a text remain.
    std::string text = OperationHistory::formatAsJSON(records);
    // Line ends inside a text stay escaped: the document is read as JSON.
    replaceAll(text, "\\n\\n\"", "\"");
    replaceAll(text, "\\/", "/");
    return reply(0, std::move(text));
}

std::string shortDateTime(const ns::Date& date) {
    // Rounds down rather than towards zero, so times before 1970 do not slip into the next second.
    const double seconds = std::floor(date.timeIntervalSince1970());
    // Converting an infinite, undefined or far too large double to time_t has no defined result,
    // so such dates give an empty cell.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e15) return std::string();
    const time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    if (!localtime_r(&t, &tm)) return std::string();
    // Hours 0 and 12 both show as 12, and 14 shows as 2; AM or PM comes from the full hour.
    const int hour = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char text[64];
    std::snprintf(text, sizeof text, "%d/%d/%02d, %d:%02d %s", tm.tm_mon + 1, tm.tm_mday, (tm.tm_year + 1900) % 100,
                  hour, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
    return text;
}

ns::Dictionary installationHistory(const InstallationHistory& history, const std::string& result,
                                   const std::string& format) {
    HISTORY_LOG(BXLogLevelInfo, "installationHistory result:%@ format:%@", result, format);
    // Any other word would list the failed installations as if it had asked for them.
    if (result != "all" && result != "succeeded" && result != "failed") return reply(1, "Invalid parameter: --result");
    ReportFormatter table;
    // The five headings name the cells of each line below by position, so both lists have to
    // change together.
    table.addHeaders({"Package", "Description", "Version", "Date", "Result"});
    for (const auto& record : history.fetchHistoryByInstallationResult(result))
        table.addLine({record.manifestKey, record.manifestDescription, record.version,
                       shortDateTime(record.attemptDate), record.installed ? "Success" : "Failed"});
    return reply(0, table.generateReport());
}

}  // namespace taskhistory
