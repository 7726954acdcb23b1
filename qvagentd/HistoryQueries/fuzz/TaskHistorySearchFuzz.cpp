// The input as a control client's search text and date: parsed, and the clauses applied to a record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/HistoryQueries/TaskHistorySearch.h"
#include "tests/support/FixedLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    bxtest::useFixedLog(std::string("com.example.searchfuzz"), 3, false);
    // Drops each log line. The parser warns about every malformed clause, and random input
    // produces plenty of them.
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Built once for all inputs. It has no operationID and no endTime, so clauses on those keys
    // take the path for a missing value.
    static const ns::Dictionary record{
        {"engine", "Alpha"},
        {"engineID", "6C1D2A0E-4B5F-4C7A-9E11-0A1B2C3D4E5F"},
        {"startTime", ns::Value(ns::Date::dateWithTimeIntervalSince1970(1706688000))},
        {"status", "Succeeded"},
    };
    (void)taskhistory::parseSearchDate(text);
    const auto search = taskhistory::parseSearch(text);
    // Clauses are applied only when the search has no error, the same order taskHistory keeps.
    if (!search.error) (void)taskhistory::recordMatches(record, "default", search.clauses);
    return 0;
}
