// The history queries of the control protocol: the task history with its status filter and search
// language, and the installation history table. Everything here reads caller text, so every failure is
// a reply text, never an exception.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/Value.h"

class OperationHistory;
class InstallationHistory;

namespace pk {
class CConfigurationStore;
}

namespace taskhistory {

inline constexpr const char* kMaxHistoriesKey = "maxHistories";
inline constexpr const char* kMaxHistoriesSet = "Max histories set";
inline constexpr uint32_t kUseStoredLimit = 0x7FFFFFFF;
inline constexpr uint64_t kTableDescriptionLength = 72;

// A date of the search language, first of: "yyyy-MM-dd'T'HH:mm:ss<zone>" (texts with "T"),
// "M/dd/yy, h:mm:ss AM" (texts with "/"), "yyyy-MM-dd HH:mm:ss<zone>". English forms whatever the
// locale; local time when the text has no zone ("Z", "+HHMM", "+HH:MM", "+HH").
std::optional<ns::Date> parseSearchDate(std::string_view text);

struct SearchClause {
    enum class Key { EngineID, OperationID, StartTime, EndTime, Engine };
    enum class Operator { LessOrEqual, GreaterOrEqual, Less, Greater, Equal };
    Key key = Key::Engine;
    Operator op = Operator::Equal;
    std::string text;              // the value text (identifiers and engine names)
    std::optional<ns::Date> date;  // start and end times
};

struct Search {
    std::vector<SearchClause> clauses;
    // The text that ends the call: "Invalid key(<key>)" or "Invalid date(<value>)".
    std::optional<std::string> error;
};

// The clauses of a search text. Clauses without exactly one key and value are skipped with a warning;
// unknown keys are ignored.
Search parseSearch(std::string_view text);

// Whether a record passes the status filter ("default", "all" or a status text) and every clause.
bool recordMatches(const ns::Dictionary& record, const std::string& statusText,
                   const std::vector<SearchClause>& clauses);

struct TaskHistoryRequest {
    std::string status;
    uint64_t count = 0;
    bool collapse = false;
    bool detail = false;
    std::string predicate;
};

// The control reply of a task history request; "maxhistories" stores the count as the kept-history limit.
ns::Dictionary taskHistory(OperationHistory& history, pk::CConfigurationStore& commonStore,
                           const TaskHistoryRequest& request);

// The control reply of an installation history request: the table whatever the format.
ns::Dictionary installationHistory(const InstallationHistory& history, const std::string& result,
                                   const std::string& format);

// A date in the short date and time style: "1/31/24, 8:05 AM" (local time).
std::string shortDateTime(const ns::Date& date);

}  // namespace taskhistory
