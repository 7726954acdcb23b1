/*
 * Checks how LogManager turns export options into arguments for the log tool, and what happens
 * when that tool is really run. The LogExport fixture lays out an installation under a temporary
 * folder and rebuilds the expected predicates from its paths, so the first tests compare argument
 * lists without starting a process. LogExportRun extends it: child processes append records to a
 * private store, writeLogFile runs the tool on that store, and the tests read back the reply
 * dictionary and the written file. The environment variables naming the tool folder and the store
 * must be set before an export starts. The last tests cover where an export may write: inside the
 * Logs folder it may create folders and replace files, elsewhere it may not.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Common/PlatformKit/core/Exception.h"
#include "Frameworks/Log/Log.h"
#include "Frameworks/System/Tools.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/LogManager.h"
#include "tests/support/Child.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TempDir.h"

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Text = std::optional<std::string>;

namespace {

using bxtest::TempDir;

// Reports that a policy exists and returns the name given at construction, so the result of
// "from-policy" depends on the test alone and not on the machine.
class PolicyDouble : public LogManagerPolicySource {
public:
    explicit PolicyDouble(std::string level) : level_(std::move(level)) {}
    bool HasPolicy() override { return true; }
    std::string GetLoggingLevelName() override { return level_; }

private:
    std::string level_;
};

// A file that can't be opened gives an empty string, the same as an empty file. Tests that need to
// know whether a file exists check that separately.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Matched as a prefix of the subsystem. writeStore() appends ".qvagentd" to it, and such a record
// passes the agent part of the predicate whatever its path or message prefix.
constexpr const char* kManufacturer = "com.brellix.agentframework.debug";

// The installation layout of a test configuration under a folder of the test's own.
class LogExport : public ::testing::Test {
protected:
    // The current level is set to "verbose" here because a level argument of "-" falls back to it.
    // The policy says "Errors", a different level, so a mix-up of the two sources shows in the
    // predicate.
    void SetUp() override {
        configuration_.agentConfigurationFromComponentLocation("/opt/dev/qvagentd", home_.path());
        manager_ = std::make_unique<LogManager>(configuration_, bxtest::programContext().log(),
                                                std::make_shared<PolicyDouble>("Errors"));
        manager_->setLogLevel(std::string("verbose"));
        bin_ = *configuration_.binFolder();
        engines_ = configuration_.enginesFolder()->path();
        // This folder lies inside the engines folder, yet its programs count as part of the agent.
        // That is why the agent filter names it and the engines filter excludes it.
        platform_ = engines_ + "/AGENTMAC64";
        logs_ = *configuration_.logsFolder();
    }

    // "-" and nullopt both mean that an option is not given. Unlike the path, which is always
    // requested through a local, the error pointer is passed on as it is and may be null.
    std::optional<Args> command(Text file, Text process, Text category, Text last, Text start, Text end, Text level,
                                int64_t component, int64_t style, Text* path = nullptr, ns::ErrorPtr* error = nullptr) {
        Text p;
        auto args = manager_->logScriptCommandsWithLogFile(file, process, category, last, start, end, level, component,
                                                           style, &p, error);
        if (path) *path = p;
        return args;
    }

    // The rendered filters.
    std::string agent(const std::string& filter = "") const {
        // The two paths are joined by OR and need their own parentheses, otherwise a following AND
        // would bind to the second path alone. An added filter is wrapped here, so callers may
        // pass a bare OR chain such as kErrorsAgent.
        std::string a =
            "(senderImagePath BEGINSWITH[c] \"" + bin_ + "\" OR senderImagePath BEGINSWITH[c] \"" + platform_ + "\")";
        return filter.empty() ? a : a + " AND (" + filter + ")";
    }
    std::string engines(const std::string& filter = "") const {
        // Here the path test gets parentheses but the added filter does not. A caller whose filter
        // contains OR has to bring its own, as engineErrors does.
        std::string e = "senderImagePath BEGINSWITH[c] \"" + engines_ + "\" AND NOT senderImagePath BEGINSWITH[c] \"" +
                        platform_ + "\"";
        return filter.empty() ? e : "(" + e + ") AND " + filter;
    }
    std::string subsystem() const { return std::string("subsystem BEGINSWITH \"") + kManufacturer + "\""; }

    // Members are destroyed in reverse order, so manager_ goes before configuration_, and the
    // temporary folder goes last.
    TempDir home_;
    AgentConfiguration configuration_;
    std::unique_ptr<LogManager> manager_;
    std::string bin_, engines_, platform_, logs_;
};

// Agent messages are graded by their first letter and a space, not by the record type. The levels
// are cumulative: each string below extends the one above, so "normal" accepts E, C, W and I, and
// "debug" adds V and D.
const std::string kErrorsAgent = "composedMessage BEGINSWITH \"E \" OR composedMessage BEGINSWITH \"C \"";
const std::string kNormalAgent =
    kErrorsAgent + " OR composedMessage BEGINSWITH \"W \" OR composedMessage BEGINSWITH \"I \"";
const std::string kVerboseAgent = kNormalAgent + " OR composedMessage BEGINSWITH \"V \"";
const std::string kDebugAgent = kVerboseAgent + " OR composedMessage BEGINSWITH \"D \"";

}  // namespace

TEST_F(LogExport, ArgumentsForEachFilterCombination) {
    // One case written out in full, as the log tool receives it.
    Text path;
    // Component 1 selects the agent without the engines, and style 0 adds no --style flag. The
    // level is "-", so the "verbose" from SetUp() applies and the prefix list ends with V.
    auto args = command("-", "-", "-", "-", "-", "-", "-", 1, 0, &path);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args,
              (Args{"show", "--predicate",
                    "subsystem BEGINSWITH \"com.brellix.agentframework.debug\" OR ((senderImagePath BEGINSWITH[c] "
                    "\"" +
                        bin_ + "\" OR senderImagePath BEGINSWITH[c] \"" + engines_ +
                        "/AGENTMAC64\") AND (composedMessage BEGINSWITH \"E \" OR composedMessage BEGINSWITH "
                        "\"C \" OR composedMessage BEGINSWITH \"W \" OR composedMessage BEGINSWITH \"I \" OR "
                        "composedMessage BEGINSWITH \"V \"))",
                    "--timezone", "UTC", "--info", "--debug"}));
    EXPECT_EQ(path, logs_ + "/qvagentd.log");

    // Engine records are graded by message type, since the letter prefixes belong to the agent's
    // messages. The parentheses are part of the filter because engines() appends it unwrapped.
    const std::string engineErrors = "(messageType == \"error\" OR messageType == \"fault\")";
    // Component 0 selects agent and engines, 1 the agent, 2 the engines; the other numbers used
    // here (-1, 5, 7) select neither. Styles 1 to 4 give compact, json, ndjson and syslog, while 0
    // and 9 add no flag. The two JSON styles change the file extension to .json, the others to
    // .log.
    struct Case {
        const char* what;
        Text file, process, category, last, start, end, level;
        int64_t component, style;
        std::string predicate;
        Args flags;  // after "--timezone UTC"
        std::string path;
    };
    // Values are filtered before they reach the tool. "10 minutes" keeps its digits, m and s and
    // becomes "10ms"; "2H" is lowered to "2h"; "Scan'ner;x" loses quote and semicolon. "||" splits
    // into three empty names. A start time makes "last" ignored, and an end without a start is
    // dropped. With no component, process or category the predicate is TRUEPREDICATE. In file
    // names just the last extension is replaced, so "it's.x.txt" ends as "its.x.log", while
    // ".export" counts as a name without extension.
    const Case cases[] = {
        {"errors, agent and engines",
         "-",
         "-",
         "-",
         "-",
         "-",
         "-",
         "errors",
         0,
         0,
         subsystem() + " OR (" + agent(kErrorsAgent) + ") OR ((" + engines() + ") AND " + engineErrors + ")",
         {},
         logs_ + "/qvagentd.log"},
        {"normal, engines only",
         "-",
         "all",
         "all",
         "-",
         "-",
         "-",
         "Normal",
         2,
         1,
         engines("messageType != \"debug\""),
         {"--info", "--style", "compact"},
         logs_ + "/qvagentd.log"},
        {"verbose, agent only",
         "-",
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         std::nullopt,
         "VERBOSE",
         1,
         3,
         subsystem() + " OR (" + agent(kVerboseAgent) + ")",
         {"--info", "--debug", "--style", "ndjson"},
         logs_ + "/qvagentd.json"},
        {"debug, agent and engines",
         "report.txt",
         "-",
         "-",
         "-",
         "-",
         "-",
         "debug",
         0,
         2,
         subsystem() + " OR (" + agent(kDebugAgent) + ") OR (" + engines() + ")",
         {"--info", "--debug", "--style", "json"},
         logs_ + "/report.json"},
        {"all, engines",
         "/tmp/out",
         "-",
         "-",
         "-",
         "-",
         "-",
         "ALL",
         2,
         4,
         engines(),
         {"--info", "--debug", "--style", "syslog"},
         "/tmp/out.log"},
        {"from-policy, no component",
         "it's.x.txt",
         "-",
         "-",
         "-",
         "-",
         "-",
         "from-policy",
         7,
         9,
         "TRUEPREDICATE",
         {},
         logs_ + "/its.x.log"},
        {"process and category without component",
         "dir/name",
         "qvagentd | Scan'ner;x\t",
         " check ",
         "-",
         "-",
         "-",
         "normal",
         -1,
         0,
         "(process ==[c] \"qvagentd\" OR process ==[c] \"Scannerx\") AND category CONTAINS[c] \"check\"",
         {"--info"},
         "dir/name.log"},
        {"component, process and category",
         "-",
         "qvagentd",
         "Check|Dispatch",
         "-",
         "-",
         "-",
         "all",
         1,
         0,
         "(" + subsystem() + " OR " + agent() +
             ") AND process ==[c] \"qvagentd\" AND (category CONTAINS[c] \"Check\" "
             "OR category CONTAINS[c] \"Dispatch\")",
         {"--info", "--debug"},
         logs_ + "/qvagentd.log"},
        {"empty process name",
         "-",
         "||",
         "-",
         "-",
         "-",
         "-",
         "all",
         5,
         0,
         "process ==[c] \"\" OR process ==[c] \"\" OR process ==[c] \"\"",
         {"--info", "--debug"},
         logs_ + "/qvagentd.log"},
        {"start only",
         "-",
         "-",
         "-",
         "-",
         "2024-01-02 10:00:00; rm -rf",
         "-",
         "all",
         5,
         0,
         "TRUEPREDICATE",
         {"--info", "--debug", "--start", "2024-01-02 10:00:00 rm -rf"},
         logs_ + "/qvagentd.log"},
        {"start and end, last ignored",
         "-",
         "-",
         "-",
         "2h",
         "2024-01-02",
         "2024-01-03T00:00:00+01:00",
         "all",
         5,
         0,
         "TRUEPREDICATE",
         {"--info", "--debug", "--start", "2024-01-02", "--end", "2024-01-03T00:00:00+01:00"},
         logs_ + "/qvagentd.log"},
        {"end without start",
         "-",
         "-",
         "-",
         "-",
         "-",
         "2024-01-03",
         "all",
         5,
         0,
         "TRUEPREDICATE",
         {"--info", "--debug"},
         logs_ + "/qvagentd.log"},
        {"last",
         "-",
         "-",
         "-",
         "2H",
         "-",
         "-",
         "errors",
         5,
         0,
         "TRUEPREDICATE",
         {"--last", "2h"},
         logs_ + "/qvagentd.log"},
        {"last in words",
         "-",
         "-",
         "-",
         "10 minutes",
         "-",
         "-",
         "errors",
         5,
         0,
         "TRUEPREDICATE",
         {"--last", "10ms"},
         logs_ + "/qvagentd.log"},
        {"empty last", "-", "-", "-", "", "-", "-", "errors", 5, 0, "TRUEPREDICATE", {}, logs_ + "/qvagentd.log"},
        {"path with folder",
         "/var/tmp/x.tar.gz",
         "-",
         "-",
         "-",
         "-",
         "-",
         "errors",
         5,
         2,
         "TRUEPREDICATE",
         {"--style", "json"},
         "/var/tmp/x.tar.json"},
        {"hidden name",
         ".export",
         "-",
         "-",
         "-",
         "-",
         "-",
         "errors",
         5,
         0,
         "TRUEPREDICATE",
         {},
         logs_ + "/.export.log"},
    };
    // The case name goes into each message because all cases share these lines and a failure would
    // otherwise not say which row it came from.
    for (const auto& c : cases) {
        Text p;
        ns::ErrorPtr error;
        auto a =
            command(c.file, c.process, c.category, c.last, c.start, c.end, c.level, c.component, c.style, &p, &error);
        // Stops the test here, because the checks below dereference the result.
        ASSERT_TRUE(a) << c.what;
        // The fixed part of the argument list. Flags follow in a set order (--info, --debug,
        // --style, then the time options), and the comparison is of whole vectors, so reordering
        // them in LogManager fails the test.
        Args expected{"show", "--predicate", c.predicate, "--timezone", "UTC"};
        expected.insert(expected.end(), c.flags.begin(), c.flags.end());
        EXPECT_EQ(*a, expected) << c.what;
        EXPECT_EQ(p, c.path) << c.what;
        EXPECT_FALSE(error) << c.what;
        // What the export hands the tool reads back as a predicate of the tool's syntax.
        EXPECT_TRUE(oslog::Predicate::parse((*a)[2])) << c.what;
    }
}

// Level "none" is a success with an empty argument list, meaning there is nothing to export. An
// unusable level gives no list at all and fills in the error. Callers have to tell these two
// apart.
TEST_F(LogExport, LevelsWithoutArguments) {
    manager_->setLogLevel(std::string("none"));
    auto none = command("-", "-", "-", "-", "-", "-", "-", 0, 0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(command("-", "-", "-", "-", "-", "-", "None", 1, 0)->empty());
    // This manager never had a level set, so the empty list can come from nothing but the policy's
    // "None". It also passes null for both the path and the error, which the call has to accept.
    LogManager fromNone(configuration_, bxtest::programContext().log(), std::make_shared<PolicyDouble>("None"));
    EXPECT_TRUE(
        fromNone.logScriptCommandsWithLogFile("-", "-", "-", "-", "-", "-", "from-policy", 0, 0, nullptr, nullptr)
            ->empty());
    // "trace[Checkin]" can be set as a logging level but is refused for an export, since it names
    // no message grade to filter on. The trailing space in "from-policy " shows that level names
    // are not trimmed.
    for (const char* level : {"trace[Checkin]", "loud", "from-policy "}) {
        ns::ErrorPtr error;
        EXPECT_FALSE(command("-", "-", "-", "-", "-", "-", level, 0, 0, nullptr, &error)) << level;
        ASSERT_TRUE(error) << level;
        EXPECT_EQ(error->domain(), "LogManager");
        EXPECT_EQ(error->code(), 1);
        EXPECT_EQ(error->localizedDescription(), "Invalid log level");
    }
    // No current level yet and none asked for.
    LogManager fresh(configuration_, bxtest::programContext().log());
    ns::ErrorPtr error;
    EXPECT_FALSE(fresh.logScriptCommandsWithLogFile("-", "-", "-", "-", "-", "-", "-", 0, 0, nullptr, &error));
    EXPECT_TRUE(error);
}

// Calls the static helpers directly, so no installation layout or current level is needed.
TEST(LogExportFilters, ValueFiltersAndCharacterSets) {
    EXPECT_FALSE(LogManager::subQueryForProperty("process", std::nullopt, true));
    EXPECT_FALSE(LogManager::subQueryForProperty("process", "-", true));
    EXPECT_FALSE(LogManager::subQueryForProperty("process", "all", true));
    // The word "all" switches the filter off in lower case alone. "All" is taken as the name of a
    // process and produces a filter.
    EXPECT_TRUE(LogManager::subQueryForProperty("process", "All", true));
    // The last argument chooses between an exact match (true) and CONTAINS (false). The value is
    // split at the bar, then each part is cleaned: the outer spaces, the tab and the quote go,
    // leaving "a.b" and "cd".
    EXPECT_EQ(LogManager::subQueryForProperty("category", " a.b |\tc\"d ", false)->format(),
              "category CONTAINS[c] \"a.b\" OR category CONTAINS[c] \"cd\"");
    // Multi-byte characters outside the set vanish completely, with no stray bytes left in the
    // result. The final "a" is a separate literal because a hex escape takes in each hex digit
    // that follows, and "\x80a" would be read as one escape.
    EXPECT_EQ(LogManager::removeCharactersNotInSet("abc",
                                                   "aXbYcé\xF0\x9F\x98\x80"
                                                   "a"),
              "abca");
    // A character beyond ASCII can also be a member of the set: c, a and f are dropped, both
    // accented letters and the dot stay.
    EXPECT_EQ(LogManager::removeCharactersNotInSet("é.", "café.é"), "é.é");
    EXPECT_EQ(LogManager::removeCharactersNotInSet("", "abc"), "");
    EXPECT_EQ(LogManager::logLevelValues().at("verbose"), 4);
    EXPECT_EQ(LogManager::validLogLevels().size(), 6u);
}

// ---- running the export ----

// Appends records to the store (argument 0): then for each record its program path, subsystem, category,
// type number and message.
BX_TEST_CHILD(AppendRecords) {
    oslog::Store s(arguments.at(0));
    // Argument 0 is the store, so records start at 1 and take five arguments each. Two records
    // make 11 arguments and are read at 1 and 6; an incomplete group at the end is not read.
    for (std::size_t i = 1; i + 4 < arguments.size(); i += 5) {
        // Time and process id are taken here, not from the arguments, so the records of one child
        // share its real process id.
        const oslog::Record r{std::chrono::system_clock::now(),
                              ::getpid(),
                              arguments[i],
                              arguments[i + 1],
                              arguments[i + 2],
                              static_cast<oslog::Type>(std::stoi(arguments[i + 3])),
                              arguments[i + 4]};
        // The exit status is how the parent learns of a failed append; writeStore() expects 0.
        if (!s.append(r)) return 1;
    }
    return 0;
}

class LogExportRun : public LogExport {
protected:
    // The tool folder is looked up at each export, not when the manager is built:
    // FailuresInTheirOrder changes the variable later and the next export follows it. Setting it
    // again here undoes that change for the next test in the same process.
    void SetUp() override {
        LogExport::SetUp();
        ::setenv(sys::kToolsFolderEnvironment, fs::path(BX_LOG_TOOL).parent_path().c_str(), 1);
        store_ = home_.path() / "store";
        fs::create_directories(store_);
        ::setenv("BX_LOG_STORE", store_.c_str(), 1);  // for the tool this test starts
    }

    // Two processes write the store: the agent's program and an outsider, then an engine and the platform's.
    void writeStore() {
        // Flattens the records into the five strings per record that AppendRecords expects. The
        // time and process id fields are not sent, which is why the callers leave them empty.
        auto writer = [&](const std::vector<oslog::Record>& records) {
            std::vector<std::string> arguments{store_.string()};
            for (const auto& r : records)
                arguments.insert(arguments.end(), {r.programPath, r.subsystem, r.category,
                                                   std::to_string(static_cast<int>(r.type)), r.message});
            const auto child = bxtest::run(bxtest::Launch::self("AppendRecords", arguments));
            EXPECT_EQ(child.status, 0) << child.err;
            return child.status == 0;
        };
        using oslog::Type;
        const std::string agentSubsystem = std::string(kManufacturer) + ".qvagentd";
        ASSERT_TRUE(writer({{{}, 0, bin_ + "/qvagentd", agentSubsystem, "Default", Type::Default, "I agent hello"},
                            {{}, 0, bin_ + "/qvagentctl", "", "", Type::Default, "I plain"},
                            {{}, 0, bin_ + "/qvagentctl", "", "", Type::Error, "E plain failed"},
                            {{}, 0, "/usr/bin/other", "org.other", "x", Type::Error, "E elsewhere"}}));
        // The message types are chosen against the prefixes on purpose. The engine's records are
        // judged by type, so "engine broke" passes. The updater in the platform folder is judged
        // by prefix, so "W updater warns" fails at "errors" although its type is Error, and "C
        // updater critical" passes although its type is Default.
        ASSERT_TRUE(writer({{{}, 0, engines_ + "/Scan/scanner", "com.vendor", "Scan", Type::Default, "engine info"},
                            {{}, 0, engines_ + "/Scan/scanner", "com.vendor", "Scan", Type::Error, "engine broke"},
                            {{}, 0, platform_ + "/qvagentupdater", "", "", Type::Error, "W updater warns"},
                            {{}, 0, platform_ + "/qvagentupdater", "", "", Type::Default, "C updater critical"}}));
    }

    // The default style 3 is ndjson, which puts one record on each line as messages() needs. It
    // also makes the written file end in .json whatever extension the test asks for.
    ns::Dictionary exportTo(Text file, Text level = "errors", int64_t style = 3, Text last = "-") {
        return manager_->writeLogFile(file, "-", "-", last, "-", "-", level, 0, style);
    }

    // Searches the text instead of parsing JSON. The key with its opening quote is 16 characters
    // long, and the message runs to the next quote, so test messages must not contain quotes
    // themselves. Lines without the key are skipped.
    static std::vector<std::string> messages(const std::string& ndjson) {
        std::vector<std::string> out;
        std::istringstream lines(ndjson);
        for (std::string line; std::getline(lines, line);) {
            auto at = line.find("\"eventMessage\":\"");
            if (at == std::string::npos) continue;
            auto from = at + 16;
            out.push_back(line.substr(from, line.find('"', from) - from));
        }
        return out;
    }

    fs::path store_;
};

// An absent key gives a default value, so a reply without a status shows up as a failed comparison
// and not as an exception.
ns::Value status(const ns::Dictionary& d) { return d.count("status") ? d.at("status") : ns::Value(); }
std::string description(const ns::Dictionary& d) {
    return d.count("description") && d.at("description").string() ? *d.at("description").string() : "";
}

TEST_F(LogExportRun, WritesTheMatchingRecordsOfTwoProcesses) {
    writeStore();
    auto reply = exportTo("-");
    ASSERT_EQ(status(reply), ns::Value(0)) << description(reply);
    const std::string file = logs_ + "/qvagentd.json";
    EXPECT_EQ(description(reply), "Log file " + file + " successfully created");
    EXPECT_EQ(reply.at("LogFile"), ns::Value(file));
    // The messages come back in the order they were appended, across both writing processes.
    EXPECT_EQ(messages(readText(file)),
              (std::vector<std::string>{"I agent hello", "E plain failed", "engine broke", "C updater critical"}));

    // A second export to the same place replaces the file.
    reply = exportTo("-", "all");
    ASSERT_EQ(status(reply), ns::Value(0)) << description(reply);
    EXPECT_EQ(messages(readText(file)),
              (std::vector<std::string>{"I agent hello", "I plain", "E plain failed", "engine info", "engine broke",
                                        "W updater warns", "C updater critical"}));
}

TEST_F(LogExportRun, FailuresInTheirOrder) {
    // The level is examined first, before any path is worked out or folder created. The status is
    // the code of the error that the argument builder reports.
    auto reply = exportTo("-", "trace[Checkin]");
    EXPECT_EQ(status(reply), ns::Value(1));
    EXPECT_EQ(description(reply), "Invalid log level");
    // With "none" the reply is a success but names no file, and not even the Logs folder is
    // created.
    reply = exportTo("-", "none");
    EXPECT_EQ(status(reply), ns::Value(0));
    EXPECT_EQ(description(reply), "Logging level is 'None'");
    EXPECT_FALSE(reply.count("LogFile"));
    EXPECT_FALSE(fs::exists(logs_));

    // An empty configuration has no Logs folder to put the default file in. The level is given as
    // "all" because this manager has no current one and would otherwise fail earlier, on the
    // level.
    AgentConfiguration empty;
    LogManager nowhere(empty, bxtest::programContext().log());
    reply = nowhere.writeLogFile("-", "-", "-", "-", "-", "-", "all", 0, 0);
    EXPECT_EQ(status(reply), ns::Value(-43));
    EXPECT_EQ(description(reply), "Invalid log file path");

    // The tool refuses what the filters left of "10 minutes"; the new file is not left behind.
    const fs::path outside = home_.path() / "out.log";
    // Style 0 keeps the .log extension, so the path checked below is exactly the one requested.
    // The folder exists and the file is new, so the export gets as far as starting the tool.
    reply = exportTo(outside.string(), "errors", 0, "10 minutes");
    EXPECT_EQ(status(reply), ns::Value(1));
    // The tool's own error text becomes the description. Searching backwards from position 0 tests
    // that it starts with this line; more text may follow.
    EXPECT_EQ(description(reply).rfind("log: invalid --last value '10ms'\n", 0), 0u) << description(reply);
    EXPECT_FALSE(fs::exists(outside));

    fs::create_directory(home_.path() / "no-tools");
    ::chmod((home_.path() / "no-tools").c_str(), 0755);
    ::setenv(sys::kToolsFolderEnvironment, (home_.path() / "no-tools").c_str(), 1);
    // The folder exists but holds no log tool, so the failure is in starting it. The description
    // has to name the path that was tried.
    reply = exportTo("-", "errors", 0);
    EXPECT_EQ(status(reply), ns::Value(1));
    EXPECT_NE(description(reply).find("no-tools/log"), std::string::npos) << description(reply);
}

// Outside the Logs folder the export only ever creates a new file, in a folder that exists.
TEST_F(LogExportRun, OutsideTheLogsFolderOnlyNewFiles) {
    writeStore();
    const fs::path folder = home_.path() / "elsewhere";
    fs::create_directories(folder);

    // The path rules apply to the name after its extension was replaced: "new.txt" is created as
    // "new.json".
    auto reply = exportTo((folder / "new.txt").string());
    ASSERT_EQ(status(reply), ns::Value(0)) << description(reply);
    const fs::path created = folder / "new.json";
    EXPECT_EQ(messages(readText(created)).size(), 4u);
    struct stat st = {};
    ASSERT_EQ(::stat(created.c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so the comparison demands read and write for
    // the owner and nothing else.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // An existing file, a link to one, and a missing folder are refused; nothing changes.
    { std::ofstream(folder / "kept.json") << "precious"; }
    // A refusal by the file rules reports the errno value as status, here EEXIST, so callers can
    // tell it from a failure of the tool.
    reply = exportTo((folder / "kept.json").string());
    EXPECT_EQ(status(reply), ns::Value(EEXIST));
    EXPECT_EQ(description(reply), "Creating the log file failed: " + (folder / "kept.json").string() +
                                      " already exists; outside the Logs folder an export only creates a new file and "
                                      "never replaces one");
    EXPECT_EQ(readText(folder / "kept.json"), "precious");

    // The target of this link does not exist. A plain open for writing would follow the link and
    // create it, so the test checks both the refusal and that no target appeared.
    fs::create_symlink(folder / "target.json", folder / "link.json");
    reply = exportTo((folder / "link.json").string());
    EXPECT_EQ(status(reply), ns::Value(EEXIST));
    EXPECT_FALSE(fs::exists(folder / "target.json"));

    // Two levels are missing. The message names the direct parent folder, and the check below
    // makes sure that not even the upper level was created.
    reply = exportTo((folder / "missing/deeper/x.json").string());
    EXPECT_EQ(status(reply), ns::Value(ENOENT));
    EXPECT_EQ(description(reply), "Creating the log file failed: the folder " + (folder / "missing/deeper").string() +
                                      " does not exist; outside the Logs folder an export creates no folders");
    EXPECT_FALSE(fs::exists(folder / "missing"));

    // ".." out of the Logs folder is outside it.
    fs::create_directories(logs_);
    // A plain comparison with the Logs folder's prefix would accept this path. It succeeds because
    // the Data folder exists and the new name is free; the second attempt, on an existing x.json,
    // is refused, whereas inside the Logs folder that file would be replaced.
    reply = exportTo(logs_ + "/../Data/agent.settings.plist");
    EXPECT_EQ(status(reply), ns::Value(0)) << description(reply);  // a new "agent.settings.json"
    { std::ofstream(home_.path() / "Brellix Tests/com.brellix.agentframework.debug/BrellixAgent/Data/x.json") << "x"; }
    reply = exportTo(logs_ + "/../Data/x.txt");
    EXPECT_EQ(status(reply), ns::Value(EEXIST));
}

// Inside the Logs folder: folders are made, files replaced, links never followed.
TEST_F(LogExportRun, InsideTheLogsFolder) {
    writeStore();
    auto reply = exportTo(logs_ + "/sub/deeper/x.txt");
    ASSERT_EQ(status(reply), ns::Value(0)) << description(reply);
    EXPECT_EQ(messages(readText(logs_ + "/sub/deeper/x.json")).size(), 4u);
    // A file that can't be examined yields 07777, which never equals the expected 0600, so a
    // missing file fails the check.
    const auto modeOf = [](const std::string& path) {
        struct stat st = {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    EXPECT_EQ(modeOf(logs_ + "/sub/deeper/x.json"), 0600u);

    // A replaced export that was open to everyone is private afterwards.
    { std::ofstream(logs_ + "/old.json") << "old"; }
    ::chmod((logs_ + "/old.json").c_str(), 0644);
    // A bare name is placed in the Logs folder, so this export meets the old.json prepared above.
    reply = exportTo("old.txt");
    ASSERT_EQ(status(reply), ns::Value(0)) << description(reply);
    EXPECT_EQ(messages(readText(logs_ + "/old.json")).size(), 4u);
    EXPECT_EQ(modeOf(logs_ + "/old.json"), 0600u);

    const fs::path outside = home_.path() / "victim";
    fs::create_directories(outside);
    { std::ofstream(outside / "file.json") << "mine"; }
    // Here the link is the last part of the path. Replacing files is allowed in this folder, so
    // without a check for links the export would overwrite a file outside it.
    fs::create_symlink(outside / "file.json", logs_ + "/link.json");
    reply = exportTo("link.txt");
    EXPECT_EQ(status(reply), ns::Value(ELOOP));
    EXPECT_EQ(readText(outside / "file.json"), "mine");

    // Here the link is a folder in the middle of the path. The path looks as if it were inside the
    // Logs folder, but the file would land in the outside folder, so each folder on the way has to
    // be checked too.
    fs::create_directory_symlink(outside, logs_ + "/linked");
    reply = exportTo(logs_ + "/linked/new.txt");
    EXPECT_NE(status(reply), ns::Value(0));
    EXPECT_FALSE(fs::exists(outside / "new.json"));
}
