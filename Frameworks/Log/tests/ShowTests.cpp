/*
 * Tests the log store and its `show` command, from records on disk to printed text. Some tests
 * write store files directly, turn arguments into options and call `oslog::show` in this process;
 * others start the tool or a writing child as separate processes. Arguments parsed through
 * `options` see a fixed present of 2024-03-01 12:00:00 UTC, which makes relative ranges
 * repeatable. Each test has its own temporary store folder, and file names in it carry the user
 * id, because the reader selects files by name and owner.
 */
#include "Frameworks/Log/Show.h"

#include <date/date.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using oslog::Record;
using oslog::Type;
using std::chrono::system_clock;

namespace {

using bxtest::TempDir;

// Reads the text as UTC. Fractions are kept to the microsecond, so `11:30:00.5` is half a second
// past. The cast is needed because the tick of `system_clock` differs between standard libraries.
system_clock::time_point at(const char* text) {
    std::istringstream in(text);
    date::sys_time<std::chrono::microseconds> t;
    in >> date::parse("%F %T", t);
    return std::chrono::time_point_cast<system_clock::duration>(t);
}

// The pid is fixed at 7, which the expected texts of the style test rely on. Passing empty strings
// for subsystem and category gives a record that prints without its bracketed part.
Record rec(system_clock::time_point time, std::string path, Type type, std::string message,
           std::string subsystem = "com.acme.qvagentd", std::string category = "Default") {
    return Record{time, 7, std::move(path), std::move(subsystem), std::move(category), type, std::move(message)};
}

// Opens for appending, so a second call on the same file adds to it. `extra` is written raw after
// the records with no line end added, which lets a caller leave an unfinished last line.
void writeFile(const fs::path& file, const std::vector<Record>& records, const std::string& extra = "") {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    for (const auto& r : records) out << oslog::formatRecord(r);
    out << extra;
}

// Forces NDJSON on a copy of the options, whatever style the caller chose. JSON escapes line
// breaks inside strings, so a message containing one still arrives as one line here and is
// restored by the JSON parser.
std::vector<std::string> messagesOf(const fs::path& folder, const oslog::ShowOptions& options) {
    std::vector<std::string> out;
    oslog::ShowOptions o = options;
    o.style = oslog::ShowStyle::Ndjson;
    std::ostringstream text;
    oslog::show(folder, o, text);
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line)["eventMessage"]);
    return out;
}

// Rejected arguments are recorded as a failure, but default options come back, so the calling test
// runs on and its later mismatches may only be a consequence.
oslog::ShowOptions options(const std::vector<std::string>& arguments) {
    std::string error;
    auto o = oslog::parseShowArguments(arguments, at("2024-03-01 12:00:00"), &error);
    if (!o) ADD_FAILURE() << error;
    return o.value_or(oslog::ShowOptions{});
}

// The effective user id, which starts the name of a store file that the reader accepts as this
// user's own.
const std::string kMine = std::to_string(::geteuid());

// Runs the log program with the store folder as its environment gives it.
bxtest::Result runTool(const fs::path& store, const std::vector<std::string>& arguments) {
    return bxtest::run(bxtest::Launch::program(BX_LOG_TOOL, arguments).set("BX_LOG_STORE", store.string()));
}

}  // namespace

// Two processes append to the store; the tool gives back the records its predicate and types select, in order.
// Appends records to the store (argument 0) as the program (argument 1): then pairs of type number and
// message.
BX_TEST_CHILD(AppendRecords) {
    oslog::Store s(arguments.at(0));
    // The pairs start at index 2, after store and program. With `store, program, "1", "text"` the
    // loop runs once, at i = 2; a type number without a message would be ignored. A failed append
    // ends the child with status 1, which the parent sees.
    for (std::size_t i = 2; i + 1 < arguments.size(); i += 2)
        if (!s.append(Record{system_clock::now(), ::getpid(), arguments[1], "com.acme.x", "Cat",
                             static_cast<Type>(std::stoi(arguments[i])), arguments[i + 1]}))
            return 1;
    return 0;
}

TEST(LogTool, ShowsTheMatchingRecordsOfTwoWritingProcesses) {
    TempDir store;
    // The exit status is known only once the child has ended, so the second writer starts after
    // the first is done and the record times follow that order. The program path is just what the
    // records claim; the process writing them is this test binary.
    auto writer = [&](const std::string& program, const std::vector<std::pair<Type, std::string>>& lines) {
        std::vector<std::string> arguments{store.path().string(), program};
        for (const auto& [type, message] : lines)
            arguments.insert(arguments.end(), {std::to_string(static_cast<int>(type)), message});
        return bxtest::run(bxtest::Launch::self("AppendRecords", arguments)).status == 0;
    };
    const std::string agent = "/usr/local/acme/BrellixAgent/bin/qvagentd";
    const std::string engine = "/usr/local/acme/BrellixAgent/Engines/Scan/scanner";
    ASSERT_TRUE(writer(agent, {{Type::Default, "I one"}, {Type::Debug, "D two"}, {Type::Error, "E three"}}));
    ASSERT_TRUE(writer(engine, {{Type::Info, "four"}, {Type::Debug, "five"}, {Type::Fault, "six"}}));

    // Without `--debug`, the messages "D two" and "five" must stay out although their paths match
    // the predicate. `--info` is what lets "four" in.
    auto run = runTool(store.path(), {"show", "--predicate", "senderImagePath BEGINSWITH[c] '/usr/local/acme'",
                                      "--timezone", "UTC", "--info", "--style", "ndjson"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> messages;
    std::set<long> pids;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line);
        messages.push_back(j["eventMessage"]);
        pids.insert(j["processID"].get<long>());
        // Date, space and time with six decimals take 10 + 1 + 15 = 26 characters, so the rest is
        // the zone offset.
        EXPECT_EQ(j["timestamp"].get<std::string>().substr(26), "+0000");
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"I one", "E three", "four", "six"}));
    // Four records but two distinct pids: each child stored its own.
    EXPECT_EQ(pids.size(), 2u);

    // Both type flags are on, so the predicate alone decides. "five" is a debug record of the
    // scanner and fails both halves, while "D two" enters through the right half only. The
    // searches below include the JSON quotes, so they match a whole string value and not a part of
    // one.
    run = runTool(store.path(), {"show", "--predicate",
                                 "(process == 'scanner' AND messageType != 'debug') OR composedMessage BEGINSWITH 'D '",
                                 "--info", "--debug", "--style", "ndjson"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("\"D two\""), std::string::npos);
    EXPECT_NE(run.out.find("\"four\""), std::string::npos);
    EXPECT_NE(run.out.find("\"six\""), std::string::npos);
    EXPECT_EQ(run.out.find("\"five\""), std::string::npos);
    EXPECT_EQ(run.out.find("\"I one\""), std::string::npos);
}

TEST(LogTool, RefusesBadArgumentsWithItsExitStatus) {
    TempDir store;
    // The arguments are those after the program name, and the text is how the error output must
    // begin. In the row with two times the start is valid, so the message has to name the end,
    // whose month is 13.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "log: missing command"},
        {{"stream"}, "log: unknown command 'stream'"},
        {{"show", "--verbose"}, "log: unknown argument '--verbose'"},
        {{"show", "--predicate"}, "log: missing value after --predicate"},
        {{"show", "--predicate", "pid == 3"}, "log: invalid predicate: unknown key path 'pid'"},
        {{"show", "--style", "xml"}, "log: unknown style 'xml'"},
        {{"show", "--last", "10ms"}, "log: invalid --last value '10ms'"},
        {{"show", "--start", "yesterday"}, "log: invalid start time 'yesterday'"},
        {{"show", "--start", "2024-01-01", "--end", "2024-13-01"}, "log: invalid end time '2024-13-01'"},
        // Texts on which the date library's seconds or offset reads fail part-way (values it never read).
        {{"show", "--start", "2024-01-01 12:30:x"}, "log: invalid start time '2024-01-01 12:30:x'"},
        {{"show", "--start", "2024-01-01 12:30:"}, "log: invalid start time '2024-01-01 12:30:'"},
        {{"show", "--start", "2024-01-01 12:30:00-"}, "log: invalid start time '2024-01-01 12:30:00-'"},
        {{"show", "--end", "2024-01-01 12:30:00 -5x"}, "log: invalid end time '2024-01-01 12:30:00 -5x'"},
        {{"show", "--start", "2024-01-01", "--last", "1h"}, "log: --last cannot be combined"},
        {{"show", "--timezone", "Nowhere/Town"}, "log: unknown time zone 'Nowhere/Town'"},
    };
    for (const auto& [arguments, message] : cases) {
        std::ostringstream out, err;
        // 64 is the conventional exit status for wrong usage, `EX_USAGE` in sysexits.h.
        EXPECT_EQ(oslog::runLogTool(arguments, out, err), 64) << message;
        // With position 0, `rfind` can only match at the very start, so this is a prefix test; the
        // usage text may follow.
        EXPECT_EQ(err.str().rfind(message, 0), 0u) << err.str();
        EXPECT_NE(err.str().find("usage: log show"), std::string::npos);
        // Nothing may reach standard output, or a program reading it through a pipe would take the
        // complaint for log data.
        EXPECT_TRUE(out.str().empty());
    }
    // The same refusal through the real program, to see that its `main` passes on both status and
    // error text.
    auto run = runTool(store.path(), {"show", "--style"});
    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.err.rfind("log: missing value after --style\n", 0), 0u) << run.err;
}

// `--info` and `--debug` each add just their own type: `--debug` alone brings "eleven" but not
// "ten". Default, Error and Fault need no flag. A repeated `--predicate` does not replace the one
// before: with 'fault' followed by TRUEPREDICATE, only "late" is left.
TEST(LogTool, TimeRangesAndTypes) {
    TempDir store;
    const std::string p = "/bin/prog";
    // The `.1.log` file holds the older records and `.log` the newer ones. The expected lists run
    // oldest first, across both files.
    writeFile(store.path() / (kMine + ".1.log"), {rec(at("2024-03-01 09:00:00"), p, Type::Default, "nine"),
                                                  rec(at("2024-03-01 10:00:00"), p, Type::Info, "ten")});
    writeFile(store.path() / (kMine + ".log"), {rec(at("2024-03-01 11:00:00"), p, Type::Debug, "eleven"),
                                                rec(at("2024-03-01 11:30:00.5"), p, Type::Error, "half"),
                                                rec(at("2024-03-01 11:59:00"), p, Type::Fault, "late")});
    using V = std::vector<std::string>;
    struct Case {
        std::vector<std::string> arguments;
        V expected;
    };
    // Both bounds are inclusive: from 12:00, `--last 1h` starts at 11:00:00 and keeps "eleven",
    // and an end of 09:00:00 keeps "nine". A written offset is subtracted, so 13:30:00.4+0200 is
    // 11:30:00.4 UTC and leaves out "half" at 11:30:00.5. Without an offset the `--timezone`
    // applies: 12:30 in Berlin in March is 11:30 UTC. A bare date means its midnight, which is why
    // `--end 2024-03-01` selects nothing. A bare number after `--last` counts seconds.
    const Case cases[] = {
        {{}, {"nine", "half", "late"}},
        {{"--info"}, {"nine", "ten", "half", "late"}},
        {{"--debug"}, {"nine", "eleven", "half", "late"}},
        {{"--info", "--debug"}, {"nine", "ten", "eleven", "half", "late"}},
        {{"--info", "--debug", "--timezone", "UTC", "--start", "2024-03-01 10:00:00"},
         {"ten", "eleven", "half", "late"}},
        {{"--info", "--debug", "--timezone", "UTC", "--start", "2024-03-01T10:00:01Z"}, {"eleven", "half", "late"}},
        {{"--info", "--debug", "--start", "2024-03-01 12:00:00+02:00"}, {"ten", "eleven", "half", "late"}},
        {{"--info", "--debug", "--start", "2024-03-01 12:00 +0200", "--end", "2024-03-01 13:30:00.4+0200"},
         {"ten", "eleven"}},
        {{"--info", "--debug", "--timezone", "Europe/Berlin", "--start", "2024-03-01 12:30"}, {"half", "late"}},
        {{"--info", "--debug", "--timezone", "UTC", "--end", "2024-03-01"}, {}},
        {{"--info", "--debug", "--timezone", "UTC", "--start", "2024-03-01", "--end", "2024-03-01 09:00:00"}, {"nine"}},
        {{"--info", "--debug", "--last", "1h"}, {"eleven", "half", "late"}},
        {{"--info", "--debug", "--last", "3600"}, {"eleven", "half", "late"}},
        {{"--info", "--debug", "--last", "61m"}, {"eleven", "half", "late"}},
        {{"--last", "2h"}, {"half", "late"}},
        {{"--last", "1d"}, {"nine", "half", "late"}},
        {{"--last", "999999999d"}, {"nine", "half", "late"}},
        {{"--predicate", "messageType == 'fault'", "--predicate", "TRUEPREDICATE"}, {"late"}},
    };
    // The `999999999d` row would overflow 64 bits when counted in microseconds, about 8.6e19
    // against a limit of 9.2e18. It must reach back to the beginning instead of wrapping round to
    // a wrong start.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.arguments) joined += a + " ";
        EXPECT_EQ(messagesOf(store.path(), options(c.arguments)), c.expected) << joined;
    }
}

TEST(LogTool, Styles) {
    TempDir store;
    // The byte 0xFF is never valid in UTF-8. Every style that prints this message must show the
    // replacement character U+FFFD, bytes EF BF BD, since JSON could not carry the raw byte. The
    // tab in the first message tests the opposite: the text styles pass it through unchanged.
    writeFile(
        store.path() / (kMine + ".log"),
        {rec(at("2024-03-01 09:05:06.123456"), "/usr/local/a/bin/qvagentd", Type::Error, "E /f.mm:3 main bad\tthing"),
         rec(at("2024-03-01 09:05:07"), "/bin/tool", Type::Default, "plain \xff end", "", "")});
    auto text = [&](std::vector<std::string> arguments) {
        std::ostringstream out;
        oslog::show(store.path(), options(arguments), out);
        return out.str();
    };
    EXPECT_EQ(text({"--timezone", "UTC"}),
              "Timestamp                       Type        PID     Process: [Subsystem:Category] Message\n"
              "2024-03-01 09:05:06.123456+0000 Error       7       qvagentd: [com.acme.qvagentd:Default] E /f.mm:3 "
              "main bad\tthing\n"
              "2024-03-01 09:05:07.000000+0000 Default     7       tool: plain \xEF\xBF\xBD end\n");
    // Compact times are cut to milliseconds, .123456 to .123, and carry no offset. Berlin is one
    // hour ahead of UTC on this date, hence 10:05.
    EXPECT_EQ(text({"--timezone", "Europe/Berlin", "--style", "compact"}),
              "Timestamp               Ty Process[PID] [Subsystem:Category] Message\n"
              "2024-03-01 10:05:06.123 E  qvagentd[7] [com.acme.qvagentd:Default] E /f.mm:3 main bad\tthing\n"
              "2024-03-01 10:05:07.000 Df tool[7] plain \xEF\xBF\xBD end\n");
    // The buffer is zeroed and its last byte withheld from the call, so the name is terminated
    // even if it had to be cut.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string shortHost(host);
    // Only the part before the first dot is expected. Without a dot, `find` gives `npos` and
    // `substr` keeps the whole name.
    shortHost = shortHost.substr(0, shortHost.find('.'));
    EXPECT_EQ(text({"--timezone", "UTC", "--style", "syslog"}),
              "Timestamp                       Host (Process)[PID]: Message\n"
              "2024-03-01 09:05:06.123456+0000  " +
                  shortHost +
                  " qvagentd[7]: [com.acme.qvagentd:Default] E /f.mm:3 main bad\tthing\n"
                  "2024-03-01 09:05:07.000000+0000  " +
                  shortHost + " tool[7]: plain \xEF\xBF\xBD end\n");
    auto json = nlohmann::json::parse(text({"--timezone", "UTC", "--style", "json"}));
    ASSERT_EQ(json.size(), 2u);
    // Comparing parsed values leaves key order and spacing free, so only names, values and their
    // types are pinned.
    EXPECT_EQ(json[0],
              nlohmann::json::parse(R"({"timestamp": "2024-03-01 09:05:06.123456+0000", "eventType": "logEvent",
      "messageType": "Error", "processID": 7, "processImagePath": "/usr/local/a/bin/qvagentd",
      "senderImagePath": "/usr/local/a/bin/qvagentd", "subsystem": "com.acme.qvagentd", "category": "Default",
      "eventMessage": "E /f.mm:3 main bad\tthing"})"));
    EXPECT_EQ(json[1]["eventMessage"], "plain \xEF\xBF\xBD end");
    const std::string ndjson = text({"--style", "ndjson", "--predicate", "process == 'tool'"});
    // One match gives exactly one line end: NDJSON has no heading line and no enclosing array.
    EXPECT_EQ(std::count(ndjson.begin(), ndjson.end(), '\n'), 1);
    EXPECT_EQ(nlohmann::json::parse(ndjson)["processImagePath"], "/bin/tool");
    // No match must still give a valid JSON document, an empty array and not empty output.
    EXPECT_EQ(text({"--style", "json", "--predicate", "FALSEPREDICATE"}), "[]\n");
}

// What the store folder may hold besides records is passed over; reading stays in bounds.
TEST(LogTool, ReadsOnlyWellFormedRecordsOfTheirOwnersFiles) {
    TempDir store;
    const std::string p = "/bin/prog";
    // After the good record come a line that is no record and one ten bytes over the line limit,
    // plus its line end. "second", appended next, shows up only if the reader skips the oversized
    // line to its end and resumes there.
    writeFile(store.path() / (kMine + ".log"), {rec(at("2024-03-01 09:00:00"), p, Type::Default, "first")},
              "not a record\n" + std::string(oslog::kMaxRecordLineBytes + 10, 'x') + "\n");
    // Forty characters of a record without a line end stand for a writer stopped half-way; such a
    // tail must not be shown.
    writeFile(store.path() / (kMine + ".log"), {rec(at("2024-03-01 09:00:02"), p, Type::Default, "second")},
              oslog::formatRecord(rec(at("2024-03-01 09:00:03"), p, Type::Default, "cut off")).substr(0, 40));
    // A valid record is not enough, since the file name decides too: neither `notes.txt` nor a
    // `.2.log` file is read.
    writeFile(store.path() / "notes.txt", {rec(at("2024-03-01 09:00:01"), p, Type::Default, "stray")});
    writeFile(store.path() / (kMine + ".2.log"), {rec(at("2024-03-01 09:00:01"), p, Type::Default, "old")});
    // A file under another user's name that this user owns is not that user's.
    const std::string other = std::to_string(::geteuid() == 0 ? 4242 : 0);
    writeFile(store.path() / (other + ".log"), {rec(at("2024-03-01 09:00:01"), p, Type::Default, "forged")});
    // A regular file under this name would be read. Following the link would show "first" and
    // "second" twice.
    fs::create_symlink(store.path() / (kMine + ".log"), store.path() / (kMine + ".1.log"));
    EXPECT_EQ(messagesOf(store.path(), {}), (std::vector<std::string>{"first", "second"}));
    // A store folder that does not exist counts as empty and raises no error.
    EXPECT_TRUE(messagesOf(store.path() / "missing", {}).empty());
}

// A predicate is judged on the stored texts with their escapes undone, whichever text holds its constant,
// and lines longer than one read are read whole.
TEST(LogTool, PredicatesSeeTextsAsWrittenAcrossEscapesAndLongLines) {
    TempDir store;
    const std::string p = "/bin/prog";
    // With the seven bytes of " needle" the message ends three bytes below the limit, so it is
    // stored near full length with the searched word at its far end.
    const std::string longer(oslog::kMaxMessageBytes - 10, 'y');  // its line is longer than one read
    writeFile(store.path() / (kMine + ".log"),
              {rec(at("2024-03-01 09:00:00"), p, Type::Default, "tab\there"),
               rec(at("2024-03-01 09:00:01"), p, Type::Default, "tab\\there"),
               rec(at("2024-03-01 09:00:02"), p, Type::Default, longer + " needle"),
               rec(at("2024-03-01 09:00:03"), p, Type::Default, "other", "needle"),
               rec(at("2024-03-01 09:00:04"), p, Type::Default, "line\nneedle", "needle")});
    const auto show = [&](const std::string& predicate) {
        auto o = options({"--predicate", predicate});
        return messagesOf(store.path(), o);
    };
    // Escapes are undone twice: C++ turns `\\t` into `\t`, and the predicate parser turns that
    // into a tab. Only the message with a real tab matches, not the one with a backslash and a t.
    EXPECT_EQ(show("composedMessage CONTAINS 'tab\\there'"), (std::vector<std::string>{"tab\there"}));
    // Here the parser receives `b\\t` and looks for b, a backslash and t, so the result is the
    // other way round.
    EXPECT_EQ(show("composedMessage CONTAINS 'b\\\\t'"), (std::vector<std::string>{"tab\\there"}));
    // "other" has the word in its subsystem only. Finding the constant somewhere in a stored line
    // is therefore not enough; the named field has to be judged.
    EXPECT_EQ(show("composedMessage CONTAINS 'needle'"),
              (std::vector<std::string>{longer + " needle", "line\nneedle"}));
    EXPECT_EQ(show("subsystem == 'needle' AND composedMessage BEGINSWITH 'line\\n'"),
              (std::vector<std::string>{"line\nneedle"}));
    // Neither constant occurs in all three results, so a reader that skipped lines lacking one of
    // them would lose records here.
    EXPECT_EQ(show("subsystem == 'needle' OR composedMessage == 'tab\\there'"),
              (std::vector<std::string>{"tab\there", "other", "line\nneedle"}));
}
