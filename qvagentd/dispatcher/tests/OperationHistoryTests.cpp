/*
 * Checks the dispatch history: what a record holds, how records are sorted, purged, collapsed and
 * printed, and how they survive a restart. On disk the history is a property list with a journal
 * beside it that takes later saves until it is folded into the list. A test typically adds tasks
 * at fixed offsets from kT0, then reads memory through getHistoriesMatching() or opens a second
 * history over the same files, as saved() does. Files live in temporary folders and the time zone
 * is pinned, so the expected dates do not depend on the machine.
 */
#include "qvagentd/dispatcher/OperationHistory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "Frameworks/Foundation/PropertyList.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"

// Tasks are written with designated initializers that name only what a test is about; every other member
// has its default, which g++ 12 still reports as missing.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr double kDay = 86400;
const double kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC

ns::Date at(double seconds) { return ns::Date::dateWithTimeIntervalSince1970(seconds); }

// A time zone of its own (five hours west, no daylight saving) so that local dates are known.
class OperationHistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied out before setenv changes the environment, and left empty when TZ was not set, so
        // that TearDown can tell unset from empty. In this form a positive number lies west: XST5
        // turns 22:13:20 UTC into 5:13:20 PM.
        if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
        ::setenv("TZ", "XST5", 1);
        ::tzset();
    }
    void TearDown() override {
        // tzset() has to follow either branch: localtime_r need not read TZ again by itself, and a
        // later test could otherwise go on in this zone.
        if (savedTZ_)
            ::setenv("TZ", savedTZ_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    std::filesystem::path file() const { return dir_.path() / "dispatchHistory.plist"; }
    // The history makes this name and the journal's by adding an ending to its file's name. Tests
    // with folders of their own add the same endings by hand.
    std::filesystem::path aside() const { return dir_.path() / "dispatchHistory.plist.unreadable"; }

    std::filesystem::path journal() const { return dir_.path() / "dispatchHistory.plist.journal"; }

    // The records a new history over the files reads (what the daemon's next start has), by task id.
    static std::map<std::string, OperationHistory::Record> saved(const std::filesystem::path& path,
                                                                 size_t bound = OperationHistory::kMaxFileBytes) {
        // Reading goes through a fresh instance, so the result covers the property list and the
        // journal together, where ns::dictionaryWithContentsOfFile() sees the property list alone.
        std::map<std::string, OperationHistory::Record> byId;
        for (auto& record : OperationHistory(path, bound).getHistoriesMatching(nullptr)) {
            const auto id = record.find("taskID");
            // The record is moved inside emplace, after the key has been made as a string of its
            // own. Records without a task id share the empty key, and emplace keeps the first of
            // them.
            byId.emplace(id == record.end() ? std::string() : OperationHistory::valueOrEmptyString(&id->second),
                         std::move(record));
        }
        return byId;
    }

    static std::optional<std::string> slurp(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        // No value means there is no file to open, which differs from the empty string of an empty
        // file. The tests of files kept aside rely on that.
        if (!in) return std::nullopt;
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The error lines logged while `body` runs.
    static std::vector<std::string> errorsLoggedBy(const std::function<void()>& body) {
        struct Lines {
            std::mutex lock;
            std::vector<std::string> lines;
        };
        // Shared with the hook, so the lines stay valid for a log call that is still running on
        // another thread when this function returns.
        auto lines = std::make_shared<Lines>();
        bxtest::useFixedLog(std::string("test.history"), 5, false);
        // The hook does not look at the level and takes every line it is handed. Tests that check
        // the first line or the number of lines therefore depend on nothing else being logged
        // within body.
        bxtest::programContext().log().setCustomLoggingFacility([lines](std::uint8_t, std::optional<std::string_view>,
                                                                        std::optional<std::string_view>,
                                                                        std::string_view m) {
            std::lock_guard lock(lines->lock);
            lines->lines.emplace_back(m);
        });
        // A failed ASSERT inside body leaves only the lambda, and the calling test goes on.
        // Callers with such checks have to look at HasFatalFailure() afterwards.
        body();
        // From here on lines are dropped, so what is returned ends with body.
        bxtest::programContext().log().setCustomLoggingFacility(
            [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
        std::lock_guard lock(lines->lock);
        return lines->lines;
    }

    // A history file of `count` records written as text (the writer's layout), `padding` bytes of
    // description each: large files without building them in memory. Record i starts startOf(i, count)
    // seconds after kT0, an order unlike the keys'.
    static int startOf(int i, int count) { return static_cast<int>((int64_t{i} * 7919) % count); }
    static void writeLargeHistory(const std::filesystem::path& path, int count, size_t padding) {
        std::ofstream out(path, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
        const std::string description(padding, 'x');
        for (int i = 0; i < count; ++i) {
            char key[40];
            // Shaped like a UUID with the index in its last group: 7 gives
            // 00000000-0000-4000-8000-000000000007. That is 36 characters and the terminator,
            // within the 40 bytes.
            std::snprintf(key, sizeof key, "00000000-0000-4000-8000-%012d", i);
            // 7919 is prime and divides none of the counts in use, so the offsets run through 0 to
            // count - 1, each once. With 40 records, indexes 0, 1 and 2 start at 0, 39 and 38
            // seconds: the last keys are not the newest records.
            const time_t start = static_cast<time_t>(kT0) + startOf(i, count);
            struct tm utc {};
            // UTC on purpose: the text ends in Z, and local time would shift each start by the
            // five hours of the test zone.
            gmtime_r(&start, &utc);
            char date[32];
            std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
            out << "\t<key>" << key << "</key>\n\t<dict>\n\t\t<key>startTime</key>\n\t\t<date>" << date << "</date>\n"
                << "\t\t<key>status</key>\n\t\t<string>Succeeded</string>\n\t\t<key>taskDescription</key>\n\t\t<string>"
                << description << "</string>\n\t\t<key>taskID</key>\n\t\t<string>" << key << "</string>\n\t</dict>\n";
        }
        out << "</dict>\n</plist>\n";
    }

    // Describes one task by what a test cares about. By default it succeeded, has no times and
    // gets random ids, so two tasks count as the same kind of work only when a test gives them the
    // same engine and operation. Designated initializers must follow the order of these members,
    // so status comes before start and id comes last.
    struct Task {
        ns::UUID engine = ns::UUID::random();
        ns::UUID operation = ns::UUID::random();
        int64_t status = RunnableParameters::kSucceeded;
        std::optional<double> start;
        std::optional<double> end;
        std::string description;
        ns::UUID job = ns::UUID::random();
        ns::UUID id = ns::UUID::random();
    };
    static RunnableParametersPtr parameters(const Task& t) {
        RunnableParameters::Values v;
        v.jobId = t.job;
        v.engineId = t.engine;
        v.operationId = t.operation;
        v.taskId = t.id;
        v.engineName = "Check-in Engine";
        v.engineType = RunnableParameters::kRPC;
        v.status = t.status;
        // An empty description stays unset in the record's source, as do missing times below. This
        // is how the tests reach the history's handling of absent values.
        if (!t.description.empty()) v.taskDescription = t.description;
        if (t.start) v.startTime = at(*t.start);
        if (t.end) v.endTime = at(*t.end);
        return RunnableParameters::create(v);
    }
    // Answers whether the save reached the disk. The record is in memory even when the answer is
    // no.
    static bool add(OperationHistory& h, const Task& t) { return h.addHistory(*parameters(t), t.id); }

    // The table's rows of cells, cut at the columns the header line shows (widths count characters).
    static std::vector<std::vector<std::string>> cells(const std::string& report) {
        std::vector<std::u32string> lines;
        size_t pos = 0;
        // Cuts at CR LF. A last line without that ending still counts, and an ending at the very
        // end adds no empty line, because the loop stops once pos reaches the size.
        while (pos < report.size()) {
            size_t end = report.find("\r\n", pos);
            if (end == std::string::npos) end = report.size();
            std::u32string line;
            for (size_t i = pos; i < end;) {
                const auto c = static_cast<unsigned char>(report[i]);
                // The lead byte gives the number of bytes in a character. The text is turned into
                // code points because the columns are aligned by characters, and byte offsets
                // would drift after the first accent or ellipsis.
                const size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
                // Keeps the payload bits of the lead byte and adds six bits from each following
                // byte. The ellipsis E2 80 A6 has n = 3: 0xE2 & 0x0F is 2, and with 0x00 and 0x26
                // added it becomes 0x2026.
                char32_t cp = n == 1 ? c : c & (0x3F >> (n - 1));
                for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(report[i + k]) & 0x3F);
                line.push_back(cp);
                i += n;
            }
            lines.push_back(line);
            pos = end + 2;
        }
        std::vector<size_t> starts;
        // A column begins at a character with two spaces before it, or at the start of the line.
        // The single space in "Job Id" therefore does not split the heading. at() throws on an
        // empty report, where an index would read past the end.
        for (size_t i = 0; i < lines.at(0).size(); ++i)
            if (lines[0][i] != U' ' && (i == 0 || (lines[0][i - 1] == U' ' && i >= 2 && lines[0][i - 2] == U' ')))
                starts.push_back(i);
        std::vector<std::vector<std::string>> rows;
        for (const auto& line : lines) {
            std::vector<std::string> row;
            for (size_t c = 0; c < starts.size(); ++c) {
                // Both ends are held to the line's length, so a row that stops early gives empty
                // cells instead of an out-of-range substr.
                const size_t from = std::min(starts[c], line.size());
                const size_t to = c + 1 < starts.size() ? std::min(starts[c + 1], line.size()) : line.size();
                std::u32string cell = line.substr(from, to - from);
                while (!cell.empty() && cell.back() == U' ') cell.pop_back();
                std::string utf8;
                // Back to UTF-8 for comparison with plain literals. The accented e, 0xE9, takes
                // the two-byte branch: 0xC0 | 3 is C3 and 0x80 | 0x29 is A9.
                for (char32_t cp : cell) {
                    if (cp < 0x80) {
                        utf8 += static_cast<char>(cp);
                    } else if (cp < 0x800) {
                        utf8 += static_cast<char>(0xC0 | (cp >> 6));
                        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
                    } else {
                        utf8 += static_cast<char>(0xE0 | (cp >> 12));
                        utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                        utf8 += static_cast<char>(0x80 | (cp & 0x3F));
                    }
                }
                row.push_back(utf8);
            }
            rows.push_back(row);
        }
        return rows;
    }

    bxtest::TempDir dir_{"operation-history"};
    std::optional<std::string> savedTZ_;
};

TEST_F(OperationHistoryTest, ARecordHasExactlyTheTenKeysFromTheTask) {
    OperationHistory history(file());
    Task t{.status = RunnableParameters::kFailed, .start = kT0, .end = kT0 + 60, .description = "Check in"};
    auto p = parameters(t);
    p->setResultDescription("engine said no");
    ASSERT_TRUE(history.addHistory(*p, t.id));

    const auto records = history.getHistoriesMatching(nullptr);
    ASSERT_EQ(records.size(), 1u);
    // The key names differ from the members they come from: groupID holds the job id and engine
    // the engine's name. Comparing whole dictionaries also catches a key too many.
    const OperationHistory::Record expected = {
        {"groupID", ns::Value(t.job.UUIDString())},
        {"engine", ns::Value("Check-in Engine")},
        {"engineID", ns::Value(t.engine.UUIDString())},
        {"operationID", ns::Value(t.operation.UUIDString())},
        {"startTime", ns::Value(at(kT0))},
        {"endTime", ns::Value(at(kT0 + 60))},
        {"status", ns::Value("Failed")},
        {"taskDescription", ns::Value("Check in")},
        {"resultDescription", ns::Value("engine said no")},
        {"taskID", ns::Value(t.id.UUIDString())},
    };
    EXPECT_EQ(ns::Value(records[0]), ns::Value(expected));
    // The file holds the same record under the task id, private to the daemon.
    auto onDisk = ns::dictionaryWithContentsOfFile(file());
    // The first save writes the property list itself and not the journal, so a plain read of the
    // file finds the record.
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, (ns::Dictionary{{t.id.UUIDString(), ns::Value(expected)}}));
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits: read and write for
    // the owner, nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A task without descriptions records empty texts; recording it again replaces its record.
    Task bare{.status = RunnableParameters::kRunning, .start = kT0 + 100};
    ASSERT_TRUE(add(history, bare));
    auto again = parameters(bare);
    // The same task id with a new status and an end. Two records must come out, not three, and the
    // later start puts this one at index 1.
    again->setStatus(RunnableParameters::kSucceeded);
    again->setEndTime(at(kT0 + 200));
    ASSERT_TRUE(history.addHistory(*again, bare.id));
    const auto both = history.getHistoriesMatching(nullptr);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(*both[1].at("taskDescription").string(), "");
    EXPECT_EQ(*both[1].at("resultDescription").string(), "");
    EXPECT_EQ(*both[1].at("status").string(), "Succeeded");
}

TEST_F(OperationHistoryTest, ARunningTaskHasNoEndTimeInTheTableAndTheNotSetDateInJSON) {
    OperationHistory history(file());
    Task running{.status = RunnableParameters::kRunning, .start = kT0};
    ASSERT_TRUE(add(history, running));
    const auto records = history.getHistoriesMatching(nullptr);
    ASSERT_EQ(records.size(), 1u);
    // A missing end time is stored as the distant future, so the key is there for every task and a
    // reader has to treat this date as "not set".
    EXPECT_EQ(*records[0].at("endTime").date(), ns::Date::distantFuture());

    const auto rows = cells(OperationHistory::formatAsText(records, 0));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Job Id", "Operation Id", "Engine Id", "Description", "Start Time",
                                                 "End Time", "Status"}));
    // The description was left out, so the engine's name stands in its column. The end time cell
    // is empty although the record holds a date there.
    EXPECT_EQ(rows[1], (std::vector<std::string>{running.job.UUIDString(), running.operation.UUIDString(),
                                                 running.engine.UUIDString(), "Check-in Engine", "11/14/23, 5:13:20 PM",
                                                 "", "Running"}));

    // JSON gives the stored dates in UTC, unlike the table's local ones: the same start reads
    // 22:13:20 here and 5:13:20 PM above. The distant future appears as the year 4001.
    const auto json = nlohmann::json::parse(OperationHistory::formatAsJSON(records));
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["endTime"], "4001-01-01 00:00:00 +0000");
    EXPECT_EQ(json[0]["startTime"], "2023-11-14 22:13:20 +0000");
    EXPECT_EQ(json[0]["status"], "Running");
    EXPECT_EQ(json[0].size(), 10u);
    // No records still give valid JSON, where the table gives the words "No Tasks".
    EXPECT_EQ(OperationHistory::formatAsJSON({}), "[]");
}

TEST_F(OperationHistoryTest, ATaskWithoutStartTimeSortsByAndShowsItsEndTime) {
    OperationHistory history(file());
    Task early{.start = kT0, .end = kT0 + 10};
    Task notRunnable{.status = RunnableParameters::kNotRunnable, .end = kT0 + 50};
    Task late{.start = kT0 + 100, .end = kT0 + 110};
    Task never{.status = RunnableParameters::kNotRunnable};  // neither time: sorts last, shows none
    // Added in mixed order, so the order checked below comes from sorting and not from insertion.
    for (const Task* t : {&never, &late, &notRunnable, &early}) ASSERT_TRUE(add(history, *t));

    const auto records = history.getHistoriesMatching(nullptr);
    ASSERT_EQ(records.size(), 4u);
    std::vector<std::string> order;
    for (const auto& r : records) order.push_back(*r.at("taskID").string());
    EXPECT_EQ(order, (std::vector<std::string>{early.id.UUIDString(), notRunnable.id.UUIDString(), late.id.UUIDString(),
                                               never.id.UUIDString()}));
    // The end time was stored as the start when the record was made, so sorting and the table need
    // no special case for it. 22:13:20 UTC plus 50 seconds is 5:14:10 PM in the test zone.
    EXPECT_EQ(*records[1].at("startTime").date(), at(kT0 + 50));

    const auto rows = cells(OperationHistory::formatAsText(records, 0));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[2][4], "11/14/23, 5:14:10 PM");
    EXPECT_EQ(rows[2][5], "11/14/23, 5:14:10 PM");
    EXPECT_EQ(rows[4][4], "");
    EXPECT_EQ(rows[4][5], "");
}

TEST_F(OperationHistoryTest, RecordsOlderThan90DaysBeforeTheRecordedStartArePurged) {
    OperationHistory history(file());
    Task oldest{.start = kT0, .end = kT0 + 1};
    Task middle{.start = kT0 + 20 * kDay, .end = kT0 + 20 * kDay + 1};
    ASSERT_TRUE(add(history, oldest));
    ASSERT_TRUE(add(history, middle));

    // Without a start time nothing is purged, however late its end.
    Task noStart{.status = RunnableParameters::kNotRunnable, .end = kT0 + 400 * kDay};
    // Its end lies 400 days on. A cut-off taken from the end time would throw out both earlier
    // records.
    ASSERT_TRUE(add(history, noStart));
    EXPECT_EQ(history.getHistoriesMatching(nullptr).size(), 3u);

    // The cut-off follows the task's start (100 days after the oldest), not the clock: the middle one stays.
    Task later{.start = kT0 + 100 * kDay, .end = kT0 + 100 * kDay + 1};
    // The start is day 100, so the cut-off is day 10: the record of day 0 goes and that of day 20
    // stays. The one without a start was stored with day 400 and stays too.
    ASSERT_TRUE(add(history, later));
    std::set<std::string> ids;
    for (const auto& r : history.getHistoriesMatching(nullptr)) ids.insert(*r.at("taskID").string());
    EXPECT_EQ(ids, (std::set<std::string>{middle.id.UUIDString(), noStart.id.UUIDString(), later.id.UUIDString()}));
    // The purge has to reach the disk, or the old record would be back after the next start.
    EXPECT_EQ(saved(file()).size(), 3u);

    // Exactly 90 days before is not older.
    Task edge{.start = kT0 + 110 * kDay, .end = kT0 + 110 * kDay + 1};
    // The cut-off is now day 20, exactly where the middle record starts. It stays, which makes
    // four.
    ASSERT_TRUE(add(history, edge));
    EXPECT_EQ(history.getHistoriesMatching(nullptr).size(), 4u);
}

TEST_F(OperationHistoryTest, RunsOfEqualRecordsCollapseWithACount) {
    const ns::UUID checkIn = ns::UUID::random(), operation = ns::UUID::random();
    struct Case {
        std::string name;
        // Raw status values, as the case names tell: 3 has succeeded and 6 has failed.
        std::vector<int64_t> statuses;                // one check-in task each, a minute apart
        std::vector<std::pair<size_t, size_t>> runs;  // first and last task of each collapsed record
    };
    const std::vector<Case> cases = {
        {"three succeeded", {3, 3, 3}, {{0, 2}}},
        {"a failure between", {3, 6, 3}, {{0, 0}, {1, 1}, {2, 2}}},
        {"two runs", {6, 6, 3, 3, 3}, {{0, 1}, {2, 4}}},
    };
    for (const Case& c : cases) {
        // A folder for each case, so its history starts empty and the records of one case cannot
        // join a run of the next.
        bxtest::TempDir dir("operation-history-collapse");
        OperationHistory history(dir.path() / "dispatchHistory.plist");
        std::vector<Task> tasks;
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            // Engine and operation are the same throughout, which leaves the status to decide
            // where a run ends.
            tasks.push_back(Task{.engine = checkIn,
                                 .operation = operation,
                                 .status = c.statuses[i],
                                 .start = kT0 + 60.0 * i,
                                 .end = kT0 + 60.0 * i + 30});
            ASSERT_TRUE(add(history, tasks.back()));
        }
        // Another engine's task before them all does not join a run.
        Task other{.start = kT0 - 60, .end = kT0 - 30};
        ASSERT_TRUE(add(history, other));

        const auto collapsed = history.getCoalescedHistoriesMatching(
            [&](const OperationHistory::Record& r) { return *r.at("engineID").string() == checkIn.UUIDString(); });
        ASSERT_EQ(collapsed.size(), c.runs.size()) << c.name;
        for (size_t k = 0; k < c.runs.size(); ++k) {
            // The collapsed record takes its ids and start from the first task of the run and its
            // end from the last. For tasks 2 to 4 the count is 4 - 2 + 1 = 3, kept as text like
            // the other cells.
            const auto [first, last] = c.runs[k];
            const auto& r = collapsed[k];
            EXPECT_EQ(*r.at("taskID").string(), tasks[first].id.UUIDString()) << c.name;
            EXPECT_EQ(*r.at("groupID").string(), tasks[first].job.UUIDString()) << c.name;
            EXPECT_EQ(*r.at("startTime").date(), at(*tasks[first].start)) << c.name;
            EXPECT_EQ(*r.at("endTime").date(), at(*tasks[last].end)) << c.name;
            EXPECT_EQ(*r.at("count").string(), std::to_string(last - first + 1)) << c.name;
            EXPECT_EQ(*r.at("status").string(), RunnableParameters::statusMessage(c.statuses[first])) << c.name;
        }
        // A filter that takes nothing gives an empty list, not a record with a count of zero.
        EXPECT_EQ(history.getCoalescedHistoriesMatching([](const OperationHistory::Record&) { return false; }).size(),
                  0u);
    }
}

TEST_F(OperationHistoryTest, ACollapsedRunWithoutStartTimeStartsAtItsFirstEnd) {
    // Only a file can hold such a record (the history itself writes the end time as start).
    const ns::UUID engine = ns::UUID::random();
    // A distant-future start is how "not set" looks in a file. Engine, operation and status are
    // equal, so two such records form one run.
    auto record = [&](double end) {
        return ns::Value(ns::Dictionary{{"engineID", ns::Value(engine.UUIDString())},
                                        {"operationID", ns::Value("")},
                                        {"status", ns::Value("Not Runnable")},
                                        {"startTime", ns::Value(ns::Date::distantFuture())},
                                        {"endTime", ns::Value(at(end))},
                                        {"taskID", ns::Value(ns::UUID::random().UUIDString())}});
    };
    ASSERT_TRUE(
        ns::writePropertyListToFile(ns::Value(ns::Dictionary{{"A", record(kT0)}, {"B", record(kT0 + 5)}}), file()));
    OperationHistory history(file());
    const auto collapsed = history.getCoalescedHistoriesMatching(nullptr);
    ASSERT_EQ(collapsed.size(), 1u);
    // The run starts at the end time of its first record, kT0, and ends with its last, kT0 + 5.
    // Without the fallback the start would lie in the year 4001.
    EXPECT_EQ(*collapsed[0].at("startTime").date(), at(kT0));
    EXPECT_EQ(*collapsed[0].at("endTime").date(), at(kT0 + 5));
    EXPECT_EQ(*collapsed[0].at("count").string(), "2");
}

TEST_F(OperationHistoryTest, LongDescriptionsAreCutToTheLimit) {
    const std::string twentyFive = "Install the engine update";  // 25 characters
    ASSERT_EQ(twentyFive.size(), 25u);
    struct Case {
        std::string description;
        uint64_t limit;
        std::string cell;
    };
    // The limit counts characters and includes the ellipsis: 10 leaves nine characters and the
    // mark, and 1 leaves the mark alone. A text as long as the limit is not cut, and 0 means no
    // limit.
    const std::vector<Case> cases = {
        {twentyFive, 10, "Install t\xE2\x80\xA6"},
        {twentyFive, 0, twentyFive},
        {twentyFive, 25, twentyFive},
        {twentyFive, 24, "Install the engine upda\xE2\x80\xA6"},
        {twentyFive, 1, "\xE2\x80\xA6"},
        // Characters, not bytes: an accented text is cut between characters.
        {"\xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9 \xC3\xA9t\xC3\xA9", 5, "\xC3\xA9t\xC3\xA9 \xE2\x80\xA6"},
        // An empty description shows the engine name.
        {"", 10, "Check-in \xE2\x80\xA6"},
        {"", 0, "Check-in Engine"},
    };
    for (const Case& c : cases) {
        bxtest::TempDir dir("operation-history-description");
        OperationHistory history(dir.path() / "dispatchHistory.plist");
        ASSERT_TRUE(add(history, Task{.start = kT0, .end = kT0 + 1, .description = c.description}));
        const auto rows = cells(OperationHistory::formatAsText(history.getHistoriesMatching(nullptr), c.limit));
        ASSERT_EQ(rows.size(), 2u);
        // Index 3 is the Description column.
        EXPECT_EQ(rows[1][3], c.cell) << c.description << " / " << c.limit;
    }
}

TEST_F(OperationHistoryTest, TheTableHasSevenColumnsOrEightWithCounts) {
    EXPECT_EQ(OperationHistory::formatAsText({}, 0), "No Tasks");
    OperationHistory history(file());
    const ns::UUID engine = ns::UUID::random(), operation = ns::UUID::random();
    // Same engine, operation and status, so plain output has two rows below the header and
    // collapsed output has one.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(add(history, Task{.engine = engine, .operation = operation, .start = kT0 + i, .end = kT0 + i}));

    const auto plain = cells(OperationHistory::formatAsText(history.getHistoriesMatching(nullptr), 0));
    ASSERT_EQ(plain.size(), 3u);
    EXPECT_EQ(plain[0].size(), 7u);
    EXPECT_EQ(plain[0].back(), "Status");

    auto collapsed = history.getCoalescedHistoriesMatching(nullptr);
    const auto counted = cells(OperationHistory::formatAsText(collapsed, 0));
    ASSERT_EQ(counted.size(), 2u);
    ASSERT_EQ(counted[0].size(), 8u);
    EXPECT_EQ(counted[0].back(), "Count");
    EXPECT_EQ(counted[1].back(), "2");

    // A record without a count beside collapsed ones counts as 1.
    collapsed.push_back(history.getHistoriesMatching(nullptr).front());
    // The last record comes from the plain list and has no count, yet its row needs a cell under
    // the Count heading that the other record brings in.
    const auto mixed = cells(OperationHistory::formatAsText(collapsed, 0));
    EXPECT_EQ(mixed[2].back(), "1");
}

TEST_F(OperationHistoryTest, TableDatesAreShortLocalDatesWithMediumTimes) {
    // Month, day and hour have no leading zero, and both midnight and noon print as 12. The last
    // two cases lie around the new year: 23:59:59 UTC on 31 December is still 6:59:59 PM, and the
    // local year begins at 05:00 UTC.
    const std::vector<std::pair<double, std::string>> cases = {
        {1631631829, "9/14/21, 10:03:49 AM"},  // 15:03:49 UTC
        {1631595600, "9/14/21, 12:00:00 AM"},  // local midnight
        {1631638800, "9/14/21, 12:00:00 PM"},  // local noon
        {1640995199, "12/31/21, 6:59:59 PM"}, {1641013200, "1/1/22, 12:00:00 AM"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(OperationHistory::tableDate(at(seconds)), text) << seconds;
}

TEST_F(OperationHistoryTest, ResetEmptiesMemoryAndTheNextRecordRewritesTheFile) {
    OperationHistory history(file());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(add(history, Task{.start = kT0 + i, .end = kT0 + i}));
    history.reset();
    EXPECT_TRUE(history.getHistoriesMatching(nullptr).empty());
    // A new instance still finds the three records, so a restart between the reset and the next
    // save brings them back.
    EXPECT_EQ(saved(file()).size(), 3u);  // memory only

    Task next{.start = kT0 + 10, .end = kT0 + 11};
    // The first save after a reset has to rewrite the property list. Appended to the journal, the
    // new record would merely join the three old ones on disk.
    ASSERT_TRUE(add(history, next));
    const auto onDisk = ns::dictionaryWithContentsOfFile(file());
    ASSERT_TRUE(onDisk);
    ASSERT_EQ(onDisk->size(), 1u);
    EXPECT_EQ(onDisk->begin()->first, next.id.UUIDString());
    // The journal held entries from before the reset. Left in place, they would be read back on
    // top of the new file.
    EXPECT_EQ(std::filesystem::file_size(journal()), 0u);
    EXPECT_EQ(saved(file()).size(), 1u);
}

TEST_F(OperationHistoryTest, ANewInstanceReadsBackWhatWasWritten) {
    std::vector<OperationHistory::Record> written;
    {
        OperationHistory history(file());
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(
                add(history, Task{.status = i % 2 ? RunnableParameters::kFailed : RunnableParameters::kSucceeded,
                                  .start = kT0 + i,
                                  .end = kT0 + i + 0.5,
                                  .description = "task " + std::to_string(i)}));
        written = history.getHistoriesMatching(nullptr);
    }
    OperationHistory reread(file());
    const auto read = reread.getHistoriesMatching(nullptr);
    ASSERT_EQ(read.size(), written.size());
    for (size_t i = 0; i < read.size(); ++i) {
        // XML keeps whole seconds.
        OperationHistory::Record expected = written[i];
        // The tasks end half a second past a whole one. Memory keeps the fraction and the files
        // lose it, so the expected value is rounded down; the starts are whole already.
        expected["endTime"] = ns::Value(at(std::floor(expected["endTime"].date()->timeIntervalSince1970())));
        EXPECT_EQ(ns::Value(read[i]), ns::Value(expected)) << i;
    }
    // Taken from the middle of the list. The job ids are random, so exactly one record belongs to
    // it.
    const ns::UUID job = ns::UUID::fromString(*read[2].at("groupID").string()).value();
    const auto jobHistory = reread.getJobHistory(job);
    ASSERT_EQ(jobHistory.size(), 1u);
    EXPECT_EQ(jobHistory[0].at("taskID"), read[2].at("taskID"));
}

TEST_F(OperationHistoryTest, AMissingOrUnreadableFileGivesAnEmptyHistory) {
    // Empty content means that no file is made; "-" stands for a file with nothing in it, which
    // must be told apart from a missing one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing", ""},
        {"not a property list", "garbage"},
        {"an array", "<plist version=\"1.0\"><array><string>x</string></array></plist>"},
        {"empty", "-"},
    };
    for (const auto& [name, content] : cases) {
        bxtest::TempDir dir("operation-history-unreadable");
        const auto path = dir.path() / "dispatchHistory.plist";
        if (!content.empty()) std::ofstream(path) << (content == "-" ? "" : content);
        OperationHistory history(path);
        EXPECT_TRUE(history.getHistoriesMatching(nullptr).empty()) << name;
        // The history works on: the next record replaces the file.
        ASSERT_TRUE(add(history, Task{.start = kT0, .end = kT0})) << name;
        // Reading the property list directly shows that the save replaced the unreadable content
        // and did not go to a journal beside it.
        EXPECT_EQ(ns::dictionaryWithContentsOfFile(path)->size(), 1u) << name;
        // What could not be read is kept aside, byte for byte; a missing file leaves nothing there.
        const auto aside = std::filesystem::path(path.string() + ".unreadable");
        if (content.empty())
            EXPECT_FALSE(std::filesystem::exists(aside)) << name;
        else
            EXPECT_EQ(slurp(aside), content == "-" ? "" : content) << name;
    }

    // Entries that are no records are dropped; the others are kept.
    const auto path = file();
    ASSERT_TRUE(ns::writePropertyListToFile(
        ns::Value(ns::Dictionary{
            {"junk", ns::Value("text")},
            {"good", ns::Value(ns::Dictionary{{"taskID", ns::Value("good")}, {"startTime", ns::Value(at(kT0))}})}}),
        path));
    OperationHistory history(path);
    const auto records = history.getHistoriesMatching(nullptr);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(*records[0].at("taskID").string(), "good");
    // The good entry has just two keys. The table must cope with a file whose records lack the
    // others.
    EXPECT_NO_THROW(OperationHistory::formatAsText(records, 5));
}

// A file that cannot be read at all is renamed aside (the same inode, untouched by later writes) with an
// error logged, and the history begins anew beside it.
TEST_F(OperationHistoryTest, AFileThatCannotBeReadIsKeptAsideAndNeverWrittenOver) {
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        // The largest size the history reads and writes. A case lowers it to reach the handling of
        // oversized files without a large file.
        size_t bound = OperationHistory::kMaxFileBytes;
    };
    const std::vector<Case> cases = {
        {"not a property list", [](const auto& path) { std::ofstream(path) << "<plist><dict><key>"; }},
        {"a history cut short past a small bound",
         [](const auto& path) {
             // Twenty descriptions of 100 bytes and their tags go well past the bound of 2048, and
             // cutting 300 bytes off leaves the XML unfinished. Being too large must not hide that
             // the file is broken.
             writeLargeHistory(path, 20, 100);
             std::filesystem::resize_file(path, std::filesystem::file_size(path) - 300);
         },
         2048},
        {"a folder", [](const auto& path) { std::filesystem::create_directory(path); }},
    };
    for (const auto& c : cases) {
        bxtest::TempDir dir("operation-history-aside");
        const auto path = dir.path() / "dispatchHistory.plist";
        const auto keptAside = dir.path() / "dispatchHistory.plist.unreadable";
        c.make(path);
        // Noted before the history opens the file, for comparison with what is kept aside
        // afterwards.
        struct stat original {};
        ASSERT_EQ(::stat(path.c_str(), &original), 0) << c.name;
        const auto errors = errorsLoggedBy([&] {
            OperationHistory history(path, c.bound);
            EXPECT_TRUE(history.getHistoriesMatching(nullptr).empty()) << c.name;
            ASSERT_TRUE(add(history, Task{.start = kT0, .end = kT0})) << c.name;
        });
        // The ASSERT above runs in a lambda and does not end the test by itself; this check does.
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_FALSE(errors.empty()) << c.name;
        EXPECT_NE(errors.front().find("Dispatch history could not be read"), std::string::npos) << errors.front();
        EXPECT_NE(errors.front().find("kept as " + keptAside.string()), std::string::npos) << errors.front();
        struct stat kept {};
        ASSERT_EQ(::stat(keptAside.c_str(), &kept), 0) << c.name;
        // The same inode shows a rename and not a copy. It also shows that the new history is a
        // different file, which later saves cannot write through.
        EXPECT_EQ(kept.st_ino, original.st_ino) << c.name;
        EXPECT_EQ(kept.st_size, original.st_size) << c.name;
        EXPECT_EQ(ns::dictionaryWithContentsOfFile(path)->size(), 1u) << c.name;
    }
}

// Should the unreadable file not move aside either, no write replaces it: every write fails, logged.
TEST_F(OperationHistoryTest, AFileThatCanNeitherBeReadNorKeptAsideIsNeverReplaced) {
    std::ofstream(file()) << "garbage";
    // A folder that is not empty takes the name, and rename cannot put a file over a folder.
    std::filesystem::create_directories(aside() / "occupied");  // a rename of a file onto it fails
    const auto errors = errorsLoggedBy([&] {
        OperationHistory history(file());
        EXPECT_FALSE(add(history, Task{.start = kT0, .end = kT0}));
        EXPECT_FALSE(add(history, Task{.start = kT0 + 1, .end = kT0 + 1}));
        // Both adds answered no, yet both records can be listed: a failed write does not take a
        // record out of memory.
        EXPECT_EQ(history.getHistoriesMatching(nullptr).size(), 2u);  // memory keeps them
    });
    EXPECT_EQ(slurp(file()), "garbage");
    // One line for the file that could not be read and one for each of the two writes refused.
    ASSERT_EQ(errors.size(), 3u);
    EXPECT_NE(errors[0].find("nor kept aside"), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find("not written"), std::string::npos) << errors[1];
}

// The writer keeps the file within the reader's bound, dropping the records that started first (not those
// added first), and the file it leaves reads back whole after a restart.
TEST_F(OperationHistoryTest, TheHistoryStaysWithinItsBoundOldestFirstAcrossARestart) {
    constexpr size_t kBound = 16 * 1024;
    std::vector<double> starts;
    // Every third task starts earlier than the others: the starts run 1000, 2001, 2002, 997 and so
    // on. Dropping by order of addition would keep a different set from dropping by start.
    for (int i = 0; i < 60; ++i) starts.push_back(kT0 + (i % 3 == 0 ? 1000 - i : 2000 + i));  // out of order
    std::vector<std::string> errors = errorsLoggedBy([&] {
        OperationHistory history(file(), kBound);
        for (double start : starts) {
            ASSERT_TRUE(add(history, Task{.start = start, .end = start + 1, .description = "a scheduled task"}));
            // Checked after each save, not just at the end, because a daemon stopped at any of
            // these points has to be able to read the file back.
            ASSERT_LE(std::filesystem::file_size(file()), kBound);
        }
    });
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("reached its bound of 16384 bytes"), std::string::npos) << errors.front();

    OperationHistory restarted(file(), kBound);
    const auto kept = restarted.getHistoriesMatching(nullptr);
    // Nothing set aside means that the reader took the file as it was.
    EXPECT_FALSE(std::filesystem::exists(aside()));
    ASSERT_GT(kept.size(), 10u);
    ASSERT_LT(kept.size(), starts.size());
    // The kept records are the newest ones, every dropped one started before them.
    std::vector<double> sorted = starts;
    std::sort(sorted.begin(), sorted.end());
    // The kept records must be the tail of the sorted starts. With 40 kept of 60, the first is
    // compared with sorted[20] and the last with sorted[59].
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].at("startTime"), ns::Value(at(sorted[sorted.size() - kept.size() + i]))) << i;
    // The bound has to hold for records read from disk as well as for those added by this
    // instance, and the newest record must survive the drop it causes.
    ASSERT_TRUE(add(restarted, Task{.start = kT0 + 5000, .end = kT0 + 5001}));
    EXPECT_LE(std::filesystem::file_size(file()), kBound);
    EXPECT_EQ(restarted.getHistoriesMatching(nullptr).back().at("startTime"), ns::Value(at(kT0 + 5000)));
}

// A file another writer keyed differently: the purge keeps each record under its own task id (a record
// without one under its key), drops the old ones, and a later record of that task replaces it.
TEST_F(OperationHistoryTest, RecordsOfAForeignFileAreKeptUnderTheirOwnTaskIds) {
    const ns::UUID moved = ns::UUID::random(), old = ns::UUID::random();
    auto record = [](std::optional<ns::UUID> id, double start) {
        ns::Dictionary r{{"startTime", ns::Value(at(start))}, {"status", ns::Value("Succeeded")}};
        if (id) r.emplace("taskID", ns::Value(id->UUIDString()));
        return ns::Value(std::move(r));
    };
    // Three kinds of entry: a key that is not the task's id, an entry with no id at all, and one
    // older than the 90 days before the next task's start.
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"foreign", record(moved, kT0)},
                                                           {"no id", record(std::nullopt, kT0)},
                                                           {old.UUIDString(), record(old, kT0 - 100 * kDay)}},
                                            file()));
    OperationHistory history(file());
    const Task next{.start = kT0 + 1, .end = kT0 + 2};
    // This save rewrites the file: the first entry moves to its own task id, the second keeps its
    // key, the old one is gone.
    ASSERT_TRUE(add(history, next));
    const auto written = ns::dictionaryWithContentsOfFile(file());
    ASSERT_TRUE(written);
    std::set<std::string> keys;
    for (const auto& [key, value] : *written) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{moved.UUIDString(), "no id", next.id.UUIDString()}));
    // Finds the record that came in as "foreign", because it is now kept under its task id. The
    // number stays at three; under the old key the task would be listed twice.
    ASSERT_TRUE(add(history, Task{.start = kT0 + 3, .end = kT0 + 4, .id = moved}));
    const auto records = history.getHistoriesMatching(nullptr);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records.back().at("startTime"), ns::Value(at(kT0 + 3)));
}

// After additions, a replaced record, a purge, a reset and a re-keyed foreign file, a new history reads
// exactly the records in memory; folded at every save, the file holds the bytes of those records written
// whole.
TEST_F(OperationHistoryTest, WhatIsSavedIsAlwaysTheRecordsInMemory) {
    // Zero folds the journal into the file at every save, and no value leaves the default size, so
    // the same steps run with the journal in use as well.
    for (const std::optional<size_t> foldBytes : {std::optional<size_t>(0), std::optional<size_t>()}) {
        bxtest::TempDir dir("operation-history-saved");
        const auto path = dir.path() / "dispatchHistory.plist";
        const std::string mode = foldBytes ? "folded at every save" : "journal";
        auto expectSavedMatchesMemory = [&](const OperationHistory& history, const std::string& step) {
            // Built from memory with the keys the file should have: the task id, or "no id" for
            // the one record that lacks it.
            ns::Dictionary whole;
            for (auto& record : history.getHistoriesMatching(nullptr)) {
                const auto id = record.find("taskID");
                const std::string key =
                    id == record.end() ? "no id" : OperationHistory::valueOrEmptyString(&id->second);
                whole.emplace(key, ns::Value(std::move(record)));
            }
            ns::Dictionary reread;
            for (auto& record : OperationHistory(path).getHistoriesMatching(nullptr)) {
                const auto id = record.find("taskID");
                const std::string key =
                    id == record.end() ? "no id" : OperationHistory::valueOrEmptyString(&id->second);
                reread.emplace(key, ns::Value(std::move(record)));
            }
            EXPECT_EQ(ns::Value(reread), ns::Value(whole)) << mode << ": " << step;
            // With the default size recent saves may still be in the journal, so the property list
            // can lag behind memory and its bytes are not compared.
            if (!foldBytes) return;
            const auto expected = dir.path() / "expected.plist";
            ASSERT_TRUE(ns::writePropertyListToFile(whole, expected)) << step;
            // Bytes and not just values: a folded file must not differ from one written whole,
            // whichever path led to it.
            EXPECT_EQ(ns::dataWithContentsOfFile(path), ns::dataWithContentsOfFile(expected)) << step;
        };
        ASSERT_TRUE(ns::writePropertyListToFile(
            ns::Dictionary{{"foreign", ns::Value(ns::Dictionary{{"startTime", ns::Value(at(kT0))},
                                                                {"taskID", ns::Value("moved")}})},
                           {"no id", ns::Value(ns::Dictionary{{"startTime", ns::Value(at(kT0))}})}},
            path));
        OperationHistory history(path, OperationHistory::kMaxFileBytes, foldBytes);
        // Its status is the default Succeeded, whatever the name says. What it lacks is an end
        // time, which the replacement further down brings.
        Task running{.start = kT0 + 1, .description = "first"};
        ASSERT_TRUE(add(history, running));
        expectSavedMatchesMemory(history, "foreign file re-keyed");
        for (int i = 2; i < 6; ++i) ASSERT_TRUE(add(history, Task{.start = kT0 + i, .end = kT0 + i}));
        expectSavedMatchesMemory(history, "added");
        running.end = kT0 + 7;
        running.status = RunnableParameters::kFailed;
        ASSERT_TRUE(add(history, running));
        expectSavedMatchesMemory(history, "replaced");
        // No record says Running at this point, so nothing is changed and the answer is 0. The
        // task added next is the one that the second call ends.
        EXPECT_EQ(history.failRunning("interrupted", at(kT0 + 8)), 0u);
        ASSERT_TRUE(add(history, Task{.status = RunnableParameters::kRunning, .start = kT0 + 9}));
        EXPECT_EQ(history.failRunning("interrupted", at(kT0 + 10)), 1u);
        expectSavedMatchesMemory(history, "ended as failed");
        // The cut-off becomes one day after kT0. The earlier records lie within ten seconds of
        // kT0, so this one is left alone.
        ASSERT_TRUE(add(history, Task{.start = kT0 + 91 * kDay, .end = kT0 + 91 * kDay}));
        ASSERT_EQ(history.getHistoriesMatching(nullptr).size(), 1u);
        expectSavedMatchesMemory(history, "purged");
        history.reset();
        // The first save after the reset replaces the file; the three that follow show that saving
        // then goes on as usual.
        ASSERT_TRUE(add(history, Task{.start = kT0 + 92 * kDay, .end = kT0 + 92 * kDay}));
        expectSavedMatchesMemory(history, "reset");
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(add(history, Task{.start = kT0 + 93 * kDay + i}));
        expectSavedMatchesMemory(history, "added after the reset");
    }
}

// A record that cannot be written (text that is not UTF-8) fails every write while it is kept, and the
// file keeps what it held; once the record is replaced, the next write carries everything.
TEST_F(OperationHistoryTest, AnUnwritableRecordFailsWritesUntilItIsReplaced) {
    OperationHistory history(file());
    ASSERT_TRUE(add(history, Task{.start = kT0, .end = kT0}));
    // The byte 0xFF occurs in no UTF-8 text, so the record cannot be written as XML.
    Task bad{.start = kT0 + 1, .end = kT0 + 2, .description = "bad \xFF"};
    EXPECT_FALSE(add(history, bad));
    // This task is sound, but the refused record is still in memory and still waits to be saved,
    // so the write fails again.
    EXPECT_FALSE(add(history, Task{.start = kT0 + 3, .end = kT0 + 4}));
    // The property list alone, then the list with its journal: neither has taken in part of a
    // failed save.
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(file())->size(), 1u);
    EXPECT_EQ(saved(file()).size(), 1u);
    bad.description = "good";
    // The same id replaces the bad record. This save also carries the task that was refused in
    // between, which makes three.
    ASSERT_TRUE(add(history, bad));
    const auto onDisk = saved(file());
    EXPECT_EQ(onDisk.size(), 3u);
    EXPECT_EQ(onDisk.at(bad.id.UUIDString()).at("taskDescription"), ns::Value("good"));
}

TEST_F(OperationHistoryTest, AFailedWriteIsAnsweredNoAndTheNextWriteCarriesEverything) {
    const auto folder = dir_.path() / "data";
    OperationHistory history(folder / "dispatchHistory.plist");  // the folder does not exist yet
    Task first{.start = kT0, .end = kT0};
    // The answer is no because the file has no folder to go into, but the record stays in memory
    // and waits for the next save.
    EXPECT_FALSE(add(history, first));
    EXPECT_EQ(history.getHistoriesMatching(nullptr).size(), 1u);
    std::filesystem::create_directory(folder);
    // Writes both records. A save that carried just its own record would lose the first one for
    // good.
    ASSERT_TRUE(add(history, Task{.start = kT0 + 1, .end = kT0 + 1}));
    EXPECT_EQ(ns::dictionaryWithContentsOfFile(folder / "dispatchHistory.plist")->size(), 2u);
}

TEST(OperationHistoryValues, ValueOrDefaultAndValueOrEmptyString) {
    // The last value is default-constructed and another holds an explicit null. Both count as
    // missing, just as a null pointer does.
    const ns::Value fallback("fallback"), text("text"), null{ns::Null{}}, number(int64_t{3}), nil;
    // Addresses are compared, which shows that the result refers to the argument itself and is no
    // copy. Both arguments must outlive the result.
    EXPECT_EQ(&OperationHistory::valueOrDefault(&text, fallback), &text);
    EXPECT_EQ(&OperationHistory::valueOrDefault(nullptr, fallback), &fallback);
    EXPECT_EQ(&OperationHistory::valueOrDefault(&nil, fallback), &fallback);
    EXPECT_EQ(&OperationHistory::valueOrDefault(&null, fallback), &fallback);
    EXPECT_EQ(OperationHistory::valueOrEmptyString(&text), "text");
    EXPECT_EQ(OperationHistory::valueOrEmptyString(nullptr), "");
    // A number is not turned into text: 3 gives the empty string, not "3".
    EXPECT_EQ(OperationHistory::valueOrEmptyString(&number), "");
}

}  // namespace

// At start-up, records a killed run left "Running" end as failed, in memory and on disk; the others stay.
TEST_F(OperationHistoryTest, RunningRecordsOfAKilledRunEndAsFailed) {
    const Task running{.status = RunnableParameters::kRunning, .start = kT0};
    const Task pending{.status = RunnableParameters::kPending, .start = kT0 + 1};
    const Task done{.status = RunnableParameters::kSucceeded, .start = kT0 + 2, .end = kT0 + 3};
    {
        // This instance ends with the block, as the killed run did. The one below learns of the
        // running task from disk.
        OperationHistory history(file());
        for (const auto& task : {running, pending, done}) ASSERT_TRUE(add(history, task));
    }
    OperationHistory history(file());
    EXPECT_EQ(history.failRunning("interrupted", at(kT0 + 10)), 1u);
    // The first call left nothing running, so a repeat changes nothing, and the end time checked
    // below is still kT0 + 10.
    EXPECT_EQ(history.failRunning("interrupted", at(kT0 + 20)), 0u);
    // The same checks run on memory and on a history read anew from disk, as a change kept in
    // memory alone would be lost at the next start.
    for (const auto& records :
         {history.getHistoriesMatching(nullptr), OperationHistory(file()).getHistoriesMatching(nullptr)}) {
        ASSERT_EQ(records.size(), 3u);
        std::map<std::string, OperationHistory::Record> byTask;
        for (const auto& record : records) byTask[*record.at("taskID").string()] = record;
        const auto& ended = byTask.at(running.id.UUIDString());
        EXPECT_EQ(ended.at("status"), ns::Value("Failed"));
        EXPECT_EQ(ended.at("resultDescription"), ns::Value("interrupted"));
        EXPECT_EQ(ended.at("endTime"), ns::Value(at(kT0 + 10)));
        EXPECT_EQ(byTask.at(pending.id.UUIDString()).at("status"), ns::Value("Pending"));
        EXPECT_EQ(byTask.at(done.id.UUIDString()).at("status"), ns::Value("Succeeded"));
    }
}

// A save is one journal entry; a writer killed inside it leaves a torn entry at the journal's end. Cut at
// every byte of its last entry's header and the payload's first bytes, then through the payload, the
// journal reads back as every earlier save; the next save cuts the torn
// bytes off and follows the last whole entry, and a damaged byte ends the journal as a cut does.
TEST_F(OperationHistoryTest, AJournalCutAnywhereInItsLastEntryReadsBackEveryEarlierSave) {
    std::vector<Task> tasks;
    std::uintmax_t before = 0;
    {
        OperationHistory history(file());
        for (int i = 0; i < 4; ++i) {
            tasks.push_back(Task{.start = kT0 + i, .end = kT0 + i, .description = "task " + std::to_string(i)});
            // The first save goes into the property list and may leave no journal, hence the
            // check. After the loop this is the journal's length before the fourth entry, the
            // place where cutting starts.
            before = std::filesystem::exists(journal()) ? std::filesystem::file_size(journal()) : 0;
            ASSERT_TRUE(add(history, tasks.back()));
        }
    }
    const auto whole = slurp(journal()).value();
    ASSERT_GT(whole.size(), before);
    // The property list that belongs to the journal. Each cut is tried on a fresh copy of the
    // pair, since saving changes both.
    const auto fileBytes = slurp(file()).value();
    auto idsOf = [](const std::map<std::string, OperationHistory::Record>& records) {
        std::set<std::string> ids;
        for (const auto& [id, record] : records) ids.insert(id);
        return ids;
    };
    std::set<std::string> earlier, all;
    for (size_t i = 0; i < tasks.size(); ++i) {
        all.insert(tasks[i].id.UUIDString());
        // The first three tasks, which must survive each cut; the fourth counts only when its
        // entry is whole.
        if (i + 1 < tasks.size()) earlier.insert(tasks[i].id.UUIDString());
    }
    struct Cut {
        std::string name;
        std::string journal;
        std::set<std::string> expected;
    };
    std::vector<Cut> cuts;
    // Steps byte by byte through the first 48 bytes, then by 29 to keep the number of cuts small.
    // The first cut falls exactly between two entries, which is a clean end.
    for (size_t length = before; length <= whole.size(); length += length < before + 48 ? 1 : 29)
        cuts.push_back(
            {"cut at " + std::to_string(length), whole.substr(0, length), length == whole.size() ? all : earlier});
    // Steps of 29 can jump over the last byte and the full length, so both are added by hand.
    cuts.push_back({"cut at the last byte", whole.substr(0, whole.size() - 1), earlier});
    cuts.push_back({"whole", whole, all});
    // One flipped bit near the start of the last entry, one further in and one at its very end.
    // The length is right in these cases, so the reader has to notice the changed content itself.
    for (size_t at : {before + 2, before + 30, whole.size() - 1}) {
        std::string damaged = whole;
        damaged[at] ^= 0x01;
        cuts.push_back({"byte " + std::to_string(at) + " damaged", damaged, earlier});
    }
    for (const auto& cut : cuts) {
        bxtest::TempDir dir("operation-history-torn");
        const auto path = dir.path() / "dispatchHistory.plist";
        std::ofstream(path, std::ios::binary) << fileBytes;
        // The mode is set to 0600 afterwards, because the history sets aside a journal that others
        // may read and would then not look at the cut at all.
        std::ofstream(path.string() + ".journal", std::ios::binary) << cut.journal;
        ::chmod((path.string() + ".journal").c_str(), 0600);
        EXPECT_EQ(idsOf(saved(path)), cut.expected) << cut.name;
        const Task next{.start = kT0 + 10, .end = kT0 + 10};
        {
            OperationHistory history(path);
            ASSERT_TRUE(add(history, next)) << cut.name;
        }
        std::set<std::string> expected = cut.expected;
        expected.insert(next.id.UUIDString());
        // Had the new entry been added behind the torn bytes, reading would stop at those and
        // never reach it. Finding it here shows that the journal was cut back first.
        EXPECT_EQ(idsOf(saved(path)), expected) << cut.name;
    }
}

// A file larger than the bound (an earlier version wrote up to 64 MiB) gives its newest records that fit,
// whatever their order in the file; nothing is set aside, and the next save leaves the file within the bound.
TEST_F(OperationHistoryTest, AFileLargerThanTheBoundGivesItsNewestRecords) {
    struct Case {
        std::string name;
        int count;
        size_t padding;
        size_t bound;
    };
    const std::vector<Case> cases = {
        {"a 70 MB history", 70000, 700, OperationHistory::kMaxFileBytes},
        {"past a small bound", 40, 100, 2048},
    };
    for (const auto& c : cases) {
        bxtest::TempDir dir("operation-history-large");
        const auto path = dir.path() / "dispatchHistory.plist";
        writeLargeHistory(path, c.count, c.padding);
        // Guards the premise: a file within the bound would be read whole and the case would test
        // nothing.
        ASSERT_GT(std::filesystem::file_size(path), c.bound) << c.name;
        std::vector<std::string> errors;
        size_t kept = 0, afterSave = 0;
        errors = errorsLoggedBy([&] {
            OperationHistory history(path, c.bound);
            const auto records = history.getHistoriesMatching(nullptr);
            // The newest starts in the file end at count - 1, so with 40 records and 5 kept the
            // expected offsets are 35 to 39, in rising order.
            kept = records.size();
            ASSERT_GT(kept, 0u) << c.name;
            ASSERT_LT(kept, static_cast<size_t>(c.count)) << c.name;
            // Oldest first: the newest `kept` start times of the file, each once.
            for (size_t i = 0; i < kept; ++i)
                ASSERT_EQ(records[i].at("startTime"), ns::Value(at(kT0 + double(c.count - kept + i)))) << c.name;
            // Starts one second after the newest record in the file, so it has to come last.
            ASSERT_TRUE(add(history, Task{.start = kT0 + c.count, .end = kT0 + c.count})) << c.name;
            // The new record is the newest; a full one may push more of the old ones past the bound.
            const auto now = history.getHistoriesMatching(nullptr);
            // Taken after the save, which may have dropped more old records to make room. The
            // number read back from disk below must agree with this one, not with kept.
            afterSave = now.size();
            ASSERT_FALSE(now.empty());
            EXPECT_EQ(now.back().at("startTime"), ns::Value(at(kT0 + c.count))) << c.name;
        });
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(std::filesystem::exists(path.string() + ".unreadable")) << c.name;
        ASSERT_FALSE(errors.empty()) << c.name;
        EXPECT_NE(errors.front().find("newest records were read"), std::string::npos) << errors.front();
        // The file was far above the bound before; a single save has to bring it down, or the next
        // start would have to leave records out again.
        EXPECT_LE(std::filesystem::file_size(path), c.bound) << c.name;
        EXPECT_EQ(saved(path, c.bound).size(), afterSave) << c.name;
    }
}

// The journal is folded into the file once it passes its folding size: the file then holds every record
// and the journal is empty, and the history reads back the same across restarts.
TEST_F(OperationHistoryTest, TheJournalIsFoldedIntoTheFileOnceItGrows) {
    constexpr size_t kFoldBytes = 16 * 1024;
    std::set<std::string> ids;
    int folds = 0;
    {
        OperationHistory history(file(), OperationHistory::kMaxFileBytes, kFoldBytes);
        for (int i = 0; i < 60; ++i) {
            // A description of 100 bytes makes the entries large enough for 60 saves to fill the
            // journal more than once.
            const Task task{.start = kT0 + i, .end = kT0 + i, .description = std::string(100, 'd')};
            ids.insert(task.id.UUIDString());
            ASSERT_TRUE(add(history, task));
            const auto journalBytes =
                std::filesystem::exists(journal()) ? std::filesystem::file_size(journal()) : std::uintmax_t{0};
            ASSERT_LE(journalBytes, kFoldBytes) << i;
            // The first save leaves no journal because it writes the property list, so it does not
            // count. Later an empty journal means that this save was the one that folded it.
            if (i > 0 && journalBytes == 0) {
                ++folds;
                // At that moment the property list alone must hold each task added so far; the
                // journal no longer has any of them.
                EXPECT_EQ(ns::dictionaryWithContentsOfFile(file())->size(), ids.size()) << i;
            }
        }
    }
    // Two at least: the journal has to fill again after the first fold and be folded once more.
    EXPECT_GE(folds, 2);
    std::set<std::string> read;
    for (const auto& [id, record] : saved(file())) read.insert(id);
    EXPECT_EQ(read, ids);
}

// A journal that is not a private regular file of the daemon's account is never read nor appended to: it
// is kept aside, and the history saves into a journal of its own.
TEST_F(OperationHistoryTest, AJournalThatIsNotTheDaemonsOwnIsKeptAside) {
    {
        OperationHistory history(file());
        // The first save goes into the property list, so this record does not depend on the
        // journal that is replaced below.
        ASSERT_TRUE(add(history, Task{.start = kT0, .end = kT0}));
    }
    const auto target = dir_.path() / "elsewhere";
    std::ofstream(target) << "not to be touched";
    std::filesystem::remove(journal());
    // A link in the journal's place leads to a file outside. Opened without care, it would be read
    // as a journal and then written to.
    std::filesystem::create_symlink(target, journal());
    const auto errors = errorsLoggedBy([&] {
        OperationHistory history(file());
        // The record of the property list is there, and the link's text has added nothing.
        EXPECT_EQ(history.getHistoriesMatching(nullptr).size(), 1u);
        ASSERT_TRUE(add(history, Task{.start = kT0 + 1, .end = kT0 + 1}));
    });
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors.front().find("journal"), std::string::npos) << errors.front();
    // The save that succeeded did not go through the link.
    EXPECT_EQ(slurp(target), "not to be touched");
    // The link itself was renamed, not the file it points to, and is_symlink() looks at it without
    // following it.
    EXPECT_TRUE(std::filesystem::is_symlink(journal().string() + ".unreadable"));
    // Both records come back, so the second was saved in a place that the next start reads.
    EXPECT_EQ(saved(file()).size(), 2u);
}
