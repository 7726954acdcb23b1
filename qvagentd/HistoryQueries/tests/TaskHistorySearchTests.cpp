// The task history query (status filter, count, collapse, detail and the search language) over a history
// file of known records, and the installation history table.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "qvagentd/HistoryQueries/TaskHistorySearch.h"
#include "qvagentd/InstallationHistory.h"
#include "qvagentd/dispatcher/OperationHistory.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/OperationHistoryFile.h"
#include "tests/support/TempDir.h"

namespace {

using taskhistory::parseSearch;
using taskhistory::parseSearchDate;

constexpr double kHistoryT0 = 1706688000;  // 2024-01-31 08:00:00 UTC
// Dereferenced without a check, so these texts must stay valid UUIDs.
const ns::UUID kHistoryEngineA = *ns::UUID::fromString("6C1D2A0E-4B5F-4C7A-9E11-0A1B2C3D4E5F");
const ns::UUID kHistoryEngineB = *ns::UUID::fromString("0F9E8D7C-6B5A-4938-8271-605F4E3D2C1B");
const ns::UUID kHistoryOperation = *ns::UUID::fromString("11111111-2222-4333-8444-555555555555");

ns::Date historyAt(double seconds) { return ns::Date::dateWithTimeIntervalSince1970(seconds); }

// A fixed zone three hours east of UTC for the local-time forms, the caller's zone again afterwards.
class HistoryZone {
public:
    // POSIX zone texts count the hours from local time to UTC, so "EAST-3" lies three hours ahead
    // of UTC. The old value is copied first, because setenv may invalidate the pointer from
    // getenv, and tzset makes the C library take up the change. The zone belongs to the whole
    // process, not just to this test.
    HistoryZone() {
        if (const char* tz = std::getenv("TZ")) previous_ = tz;
        ::setenv("TZ", "EAST-3", 1);
        ::tzset();
    }
    ~HistoryZone() {
        // A variable that was not set is removed again, which is not the same as setting it to an
        // empty text.
        if (previous_)
            ::setenv("TZ", previous_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all.
    std::optional<std::string> previous_;
};

TEST(TaskHistoryDates, TheThreeFormsInEnglishWithLocalTimeWithoutAZone) {
    HistoryZone zone;
    struct Case {
        const char* text;
        double expected;
    };
    // In the test zone 11:00 local time is 08:00 UTC, which is kHistoryT0. 12 AM is local midnight
    // and so 11 hours earlier, 12 PM one hour later. February 29 lies 29 days after January 31.
    const Case cases[] = {
        {"2024-01-31T08:00:00+0000", kHistoryT0},
        {"2024-01-31T08:00:00Z", kHistoryT0},
        {"2024-01-31T09:30:00+01:30", kHistoryT0},
        {"2024-01-31T03:00:00-05", kHistoryT0},
        {"2024-01-31T11:00:00", kHistoryT0},  // local: three hours east
        {"1/31/24, 11:00:00 AM", kHistoryT0},
        {"1/31/24, 11:00:00 am", kHistoryT0},
        {"1/31/24, 11:00:00\u202FAM", kHistoryT0},  // as some locales write the day period
        {"1/31/24, 12:00:00 AM", kHistoryT0 - 11 * 3600},
        {"1/31/24, 12:00:00 PM", kHistoryT0 + 3600},
        {"2024-01-31 08:00:00 +0000", kHistoryT0},  // the detail form of the history
        {"2024-01-31 08:00:00+0000", kHistoryT0},
        {"2024-01-31 11:00:00", kHistoryT0},
        {"2024-2-29 11:00:00", kHistoryT0 + 29 * 86400},
    };
    for (const auto& c : cases) {
        const auto date = parseSearchDate(c.text);
        ASSERT_TRUE(date) << c.text;
        EXPECT_EQ(date->timeIntervalSince1970(), c.expected) << c.text;
    }
    // Some of these fail on shape and others on range. "2024/01/31" goes to the table form because
    // of its slash and stops after reading 20 as the month. "2023-02-29" has the right shape but
    // names a day that year does not have.
    for (const char* bad :
         {"", "yesterday", "2024-01-31T08:00", "2024-13-01T00:00:00Z", "2023-02-29 10:00:00", "2024-01-31T24:00:00Z",
          "2024-01-31T08:00:00+0000 trailing", "1/31/24, 13:00:00 PM", "1/31/24 11:00:00 AM", "1/31/24, 11:00:00",
          "2024-01-31T08:00:00+2500", "2024/01/31 08:00:00", "99999-01-31 08:00:00", "2024-01-31T08:00:00 EST"})
        EXPECT_FALSE(parseSearchDate(bad)) << bad;
}

TEST(TaskHistorySearchText, ClausesAreSkippedIgnoredOrEndTheCall) {
    struct Case {
        const char* text;
        size_t clauses;
        const char* error;
    };
    // In the last case both "<=" and ">=" occur. "<=" is tried first, so the rest, including
    // ">=x", becomes the value and shows up whole in the error.
    const Case cases[] = {
        {"engineID=6C1D2A0E-4B5F-4C7A-9E11-0A1B2C3D4E5F;startTime>=2024-01-31T08:00:00+0000", 2, nullptr},
        {"  engine = Alpha ;  ", 1, nullptr},      // blanks around key and value; an empty clause skipped
        {"engineID", 0, nullptr},                  // no operator: one part, skipped
        {"engine=a=b;engine=Alpha", 1, nullptr},   // the operator twice: three parts, skipped
        {"colour=blue;engine<Alpha", 1, nullptr},  // an unknown key is ignored; the operator is not
        {"engineID=6c1d2a0e-4b5f-4c7a-9e11-0a1b2c3d4e5f", 1, nullptr},  // lower case is a valid UUID text
        {"engineID=not-a-uuid", 0, "Invalid key(engineID)"},
        {"operationID=", 0, "Invalid key(operationID)"},
        {"startTime>=yesterday", 0, "Invalid date(yesterday)"},
        {"engine=Alpha;endTime<=31.1.2024", 0, "Invalid date(31.1.2024)"},
        {"startTime<=2024-01-31T08:00:00Z>=x", 0, "Invalid date(2024-01-31T08:00:00Z>=x)"},
    };
    for (const auto& c : cases) {
        const auto search = parseSearch(c.text);
        EXPECT_EQ(search.error.value_or(""), c.error ? c.error : "") << c.text;
        // The number of clauses is not compared for failing texts, since clauses read before the
        // bad one stay in the result: "engine=Alpha;endTime<=31.1.2024" still holds one.
        if (!c.error) {
            EXPECT_EQ(search.clauses.size(), c.clauses) << c.text;
        }
    }
}

class TaskHistoryQueryTest : public ::testing::Test {
protected:
    // The marker is written as the task description, which is how Shown() finds a run in the
    // reply.
    struct Run {
        const char* marker;
        ns::UUID engine;
        const char* name;
        int64_t status;
        double start;
    };

    void SetUp() override {
        // Sorted by start time, so a cut that keeps the end of the list keeps the newest. The last
        // two have the statuses that "default" hides, which leaves four of the six visible by
        // default.
        const std::vector<Run> runs = {
            {"run-a1", kHistoryEngineA, "Alpha", RunnableParameters::kSucceeded, kHistoryT0 - 3600},
            {"run-a2", kHistoryEngineA, "Alpha", RunnableParameters::kSucceeded, kHistoryT0},
            {"run-a3", kHistoryEngineA, "Alpha", RunnableParameters::kFailed, kHistoryT0 + 3600},
            {"run-b1", kHistoryEngineB, "Beta", RunnableParameters::kSucceeded, kHistoryT0 + 7200},
            {"run-nr", kHistoryEngineB, "Beta", RunnableParameters::kNotRunnable, kHistoryT0 + 7300},
            {"run-un", kHistoryEngineB, "Beta", RunnableParameters::kUnknown, kHistoryT0 + 7400},
        };
        const auto file = m_dir.path() / std::string(OperationHistory::kFileName);
        ASSERT_TRUE(bxtest::writeOperationHistoryFile(file, int(runs.size()), [&](int i) {
            RunnableParameters::Values v;
            // Each run gets its own job, while the operation is the same for all, so runs of one
            // engine with one status can be merged by the collapse test.
            v.jobId = ns::UUID::random();
            v.engineId = runs[i].engine;
            v.operationId = kHistoryOperation;
            v.engineName = runs[i].name;
            v.status = runs[i].status;
            v.taskDescription = runs[i].marker;
            v.startTime = historyAt(runs[i].start);
            // Each run lasts 60 seconds, so the one that starts at 08:00:00 ends at 08:01:00; a
            // predicate below relies on that.
            v.endTime = historyAt(runs[i].start + 60);
            // The line end in the middle and the pair at the end are there for the detail test,
            // which expects the first to stay and the pair to go.
            v.resultDescription = "first\nsecond\n\n";
            return v;
        }));
        // Opened only once the file is written; a failed write ends SetUp before this point.
        m_history = std::make_unique<OperationHistory>(file);
        // Well above the six runs, so the stored limit cuts nothing until a test lowers it.
        m_store.SetValue("maxHistories", "100", 0);
    }

    ns::Dictionary Query(const std::string& status, uint64_t count, const std::string& predicate = "",
                         bool collapse = false, bool detail = false) {
        // The braces fill the request by position: collapse and detail come before the predicate
        // there, unlike in the parameters of this helper.
        return taskhistory::taskHistory(*m_history, m_store.Low(), {status, count, collapse, detail, predicate});
    }
    // Expects the entry to exist and to be an integer; a reply without it fails the test with an
    // exception.
    static int64_t Status(const ns::Dictionary& reply) { return *reply.at("status").int64Value(); }
    static std::string Description(const ns::Dictionary& reply) { return *reply.at("description").string(); }
    // The runs the reply shows, in its order.
    static std::vector<std::string> Shown(const ns::Dictionary& reply) {
        // Sorting the markers by where they first occur gives the order of the reply, not that of
        // the list below. No marker is part of another, so a hit belongs to one run only.
        const std::string text = Description(reply);
        std::vector<std::pair<size_t, std::string>> found;
        for (const char* marker : {"run-a1", "run-a2", "run-a3", "run-b1", "run-nr", "run-un"})
            if (const size_t at = text.find(marker); at != std::string::npos) found.emplace_back(at, marker);
        std::sort(found.begin(), found.end());
        std::vector<std::string> shown;
        for (auto& f : found) shown.push_back(f.second);
        return shown;
    }

    // Declared before the history, so it is destroyed after it and the folder outlasts the object
    // that works on a file inside.
    bxtest::TempDir m_dir{"taskhistory"};
    bxtest::MemoryConfigurationStore m_store;
    std::unique_ptr<OperationHistory> m_history;
};

TEST_F(TaskHistoryQueryTest, FilterCountAndPredicateSelectTheRuns) {
    using V = std::vector<std::string>;
    struct Case {
        const char* status;
        uint64_t count;
        std::string predicate;
        V shown;
    };
    const std::string engineA = "engineID=" + kHistoryEngineA.UUIDString();
    // The bounds are chosen to hit the edges. run-a1 starts at exactly 07:00, so "startTime>"
    // 07:00 leaves it out, while run-a2 ends at exactly 08:01:00 and "endTime<=" keeps it. The
    // clause "operationID<" shows that identifiers are compared for equality whatever the
    // operator.
    const Case cases[] = {
        {"default", 100, "", V{"run-a1", "run-a2", "run-a3", "run-b1"}},
        {"all", 100, "", V{"run-a1", "run-a2", "run-a3", "run-b1", "run-nr", "run-un"}},
        {"succeeded", 100, "", V{"run-a1", "run-a2", "run-b1"}},
        {"Failed", 100, "", V{"run-a3"}},
        {"notrunnable", 100, "", V{"run-nr"}},
        {"bogus", 100, "", V{"run-un"}},                    // an unknown status text reads as "Unknown"
        {"all", 2, "", V{"run-nr", "run-un"}},              // the newest
        {"all", 0x1'0000'0002, "", V{"run-nr", "run-un"}},  // the count is 32 bits
        {"default", 100, engineA + ";startTime>=2024-01-31T08:00:00+0000", V{"run-a2", "run-a3"}},
        {"default", 100, "engine=Beta", V{"run-b1"}},
        {"all", 100, "startTime<2024-01-31T08:00:00Z", V{"run-a1"}},
        {"all", 100, "endTime<=2024-01-31 08:01:00 +0000;startTime>2024-01-31T07:00:00Z", V{"run-a2"}},
        {"all", 100, "startTime=2024-01-31T08:00:00Z", V{"run-a2"}},
        {"all", 100, "engineID=6c1d2a0e-4b5f-4c7a-9e11-0a1b2c3d4e5f", V{}},  // records hold upper case
        {"default", 100, "engine=Beta;engine;colour=red;engine=a=b", V{"run-b1"}},
        {"default", 100, "operationID<" + kHistoryOperation.UUIDString(), V{"run-a1", "run-a2", "run-a3", "run-b1"}},
    };
    for (const auto& c : cases) {
        const auto reply = Query(c.status, c.count, c.predicate);
        EXPECT_EQ(Status(reply), 0) << c.status << " " << c.predicate;
        EXPECT_EQ(Shown(reply), c.shown) << c.status << " " << c.count << " " << c.predicate;
    }
}

TEST_F(TaskHistoryQueryTest, TheLargestCountUsesTheStoredLimit) {
    // 2147483647 is kUseStoredLimit, so the stored 100 applies here and all six runs fit.
    EXPECT_EQ(Shown(Query("all", 2147483647)).size(), 6u);
    m_store.SetValue("maxhistories", "3", 0);  // the store's keys do not depend on case
    EXPECT_EQ(Shown(Query("all", 2147483647)), (std::vector<std::string>{"run-b1", "run-nr", "run-un"}));
    // Text without a leading number reads as 0, the same as a count of 0 in the request: both
    // leave an empty list.
    m_store.SetValue("maxHistories", "not a number", 0);
    EXPECT_EQ(Description(Query("all", 2147483647)), "No Tasks");
    EXPECT_EQ(Description(Query("all", 0)), "No Tasks");
    // A count that is negative as 32 bits is no number of records: everything is shown.
    EXPECT_EQ(Shown(Query("all", 0xFFFFFFFF)).size(), 6u);
}

TEST_F(TaskHistoryQueryTest, MaxHistoriesStoresTheCountWithoutReadingTheHistory) {
    // This predicate would end the call with status 1 if it were parsed, so status 0 shows that
    // storing the limit comes first.
    const auto reply = Query("maxhistories", 50, "startTime>=garbage");
    EXPECT_EQ(Status(reply), 0);
    EXPECT_EQ(Description(reply), "Max histories set");
    EXPECT_EQ(m_store.GetValue("maxHistories", 0), std::optional<std::string>("50"));
}

TEST_F(TaskHistoryQueryTest, BadSearchTextsEndTheCallWithTheirText) {
    // "31/31/24, 1:00:00 AM" has the right shape and fails only because there is no month 31. In
    // the second text the valid engine clause does not save the search from the bad identifier
    // after it.
    for (const auto& [predicate, text] : std::vector<std::pair<std::string, std::string>>{
             {"startTime>=31/31/24, 1:00:00 AM", "Invalid date(31/31/24, 1:00:00 AM)"},
             {"engine=Alpha;engineID=zzz", "Invalid key(engineID)"},
             // Nothing understood: no search at all rather than every record.
             {"garbage", "Invalid predicate(garbage)"},
             {"colour=blue", "Invalid predicate(colour=blue)"},
         }) {
        const auto reply = Query("all", 100, predicate);
        EXPECT_EQ(Status(reply), 1) << predicate;
        EXPECT_EQ(Description(reply), text);
    }
}

TEST_F(TaskHistoryQueryTest, CollapseMergesRunsAndDetailIsReadableJson) {
    // The status leaves out run-a3, which failed. run-a1 and run-a2 differ in job, times and
    // description but still merge, and the merged line carries the first marker.
    const auto collapsed = Query("succeeded", 100, "engine=Alpha", true);
    EXPECT_EQ(Shown(collapsed), std::vector<std::string>{"run-a1"});  // two equal runs, one line with a count
    EXPECT_NE(Description(collapsed).find("Count"), std::string::npos);

    // A count of 1 keeps the last record, run-un, which appears only because the status is "all".
    const std::string detail = Description(Query("all", 1, "", false, true));
    EXPECT_NE(detail.find("\"taskDescription\": \"run-un\""), std::string::npos) << detail;
    // A JSON document: line ends inside a text stay escaped; the trailing pair before the closing quote goes.
    EXPECT_NE(detail.find("\"resultDescription\": \"first\\nsecond\""), std::string::npos) << detail;
    // With exceptions turned off, a text that is not JSON gives a discarded value, so the next
    // check fails and prints the text instead of throwing.
    const auto parsed = nlohmann::json::parse(detail, nullptr, false);
    ASSERT_TRUE(parsed.is_array()) << detail;
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].value("resultDescription", ""), "first\nsecond");
}

TEST(InstallationHistoryTable, TheFormatIsOnlyLogged) {
    bxtest::TempDir dir("installtable");
    InstallationHistory history(dir.path(), "Agent");
    // One installation that succeeded and one that failed, so a result filter has something to
    // keep and something to drop.
    history.addToHistory(
        InstallationHistoryRecord::recordWithManifestKey("ENGINE_A", "1.2.3", historyAt(kHistoryT0), true, "Engine A"));
    history.addToHistory(
        InstallationHistoryRecord::recordWithManifestKey("ENGINE_B", "2.0", historyAt(kHistoryT0), false, "Engine B"));
    const auto table = taskhistory::installationHistory(history, "all", "json");
    EXPECT_EQ(*table.at("status").int64Value(), 0);
    const std::string text = *table.at("description").string();
    for (const char* cell : {"Package", "Description", "Version", "Date", "Result", "ENGINE_A", "Engine A", "1.2.3",
                             "Success", "ENGINE_B", "Failed"})
        EXPECT_NE(text.find(cell), std::string::npos) << cell;
    // The whole reply is compared, status and table, so a format that changed even one cell would
    // fail here.
    EXPECT_EQ(taskhistory::installationHistory(history, "all", "xml"), table);
    EXPECT_EQ(taskhistory::installationHistory(history, "all", ""), table);
    // Any other result word is refused rather than read as "failed".
    const auto bogus = taskhistory::installationHistory(history, "bogus", "text");
    EXPECT_EQ(*bogus.at("status").int64Value(), 1);
    EXPECT_EQ(*bogus.at("description").string(), "Invalid parameter: --result");
    // The failed installation must be listed and the successful one must be missing, since a
    // filter that did nothing would pass the first check alone.
    const std::string failed = *taskhistory::installationHistory(history, "failed", "text").at("description").string();
    EXPECT_EQ(failed.find("ENGINE_A"), std::string::npos);
    EXPECT_NE(failed.find("ENGINE_B"), std::string::npos);
}

TEST(InstallationHistoryTable, DatesInTheShortStyle) {
    HistoryZone zone;
    // 08:00 UTC is 11:00 in the test zone. Adding 3 hours and 5 minutes gives 14:05, which shows
    // as 2:05 PM: the hour has no leading zero, the minutes do.
    EXPECT_EQ(taskhistory::shortDateTime(historyAt(kHistoryT0)), "1/31/24, 11:00 AM");
    EXPECT_EQ(taskhistory::shortDateTime(historyAt(kHistoryT0 + 3 * 3600 + 5 * 60)), "1/31/24, 2:05 PM");
}

}  // namespace
