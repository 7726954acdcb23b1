// A registered agent on the local console's default policy, as scripts/run shows it: the policy's check-in
// schedule (one minute here) runs by itself, every task the agent lists runs, and the telemetry the agent
// sends reaches the console's ingestion service, whose absence the control tool names.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Offered to the console as a cookie and written to the control tool's standard input;
// registration depends on both being the same text.
const char* const kEnrolmentKey = "enrol-Default-Policy-7Kq2Wd9Xb4";
// With the operation id below, this picks the updater's check-in out of the task history, where a
// line carries both ids.
const char* const kUpdaterEngineId = "B443F8A1-8AF5-4F43-8537-467648FECC4C";
const char* const kCheckInOperationId = "9D77C15B-2685-4223-8C50-17E989367EB0";
// One value feeds the console's command line, the policies posted by the tests and the deadline of
// the schedule test, so changing it here keeps them in step.
constexpr auto kCheckInPeriod = 60s;

// A final newline adds no empty entry, but a blank line in the middle does: "a\n\nb\n" gives "a",
// "" and "b". Empty text gives an empty vector.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Splits at runs of white space, so column padding in the tool's output does not matter. A blank
// line gives an empty vector, which is why callers check the size before they index.
std::vector<std::string> wordsOf(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

struct DefaultPolicyState {
    // The interval is passed as plain seconds ("60"). With "--telemetry" the console's identity
    // names the telemetry hosts, which start() then maps to the console inside the agent's
    // namespace.
    systest::ConsoleAgent suite{"default-policy-console",
                                {"--checkin-interval", std::to_string(kCheckInPeriod.count()), "--telemetry"}};
    std::string failure;
};

// The tests share one agent and console and leave traces for each other: posted policies stay in
// force, and the last test stops the console. Tests that need the console have to be defined
// before that one, and a shuffled run would break them.
class ConsoleDefaultPolicyTest : public systest::SuiteTest<DefaultPolicyState> {
protected:
    // The state has to exist before startAndRegister() uses it. A failure is stored as text, and
    // SetUp() turns it into a failed assertion for each test.
    static void SetUpTestSuite() {
        state_ = new DefaultPolicyState;
        state_->failure = startAndRegister();
    }

    // Brings the shared agent to the point where the console's policy is in force, returning an
    // empty text or the first failure. The console must know the enrolment key before the tool
    // registers with it, and the daemon must be up before the tool is called.
    static std::string startAndRegister() {
        // When the machine cannot hold an agent, the error is empty and the skip text is set;
        // going on would use an agent that was not made.
        if (auto error = state_->suite.start(); !error.empty() || !state_->suite.skip().empty()) return error;
        const auto offered =
            state_->suite.consoleControl("POST", "/registration", nlohmann::json{{"cookies", {kEnrolmentKey}}}.dump());
        if (offered.status != 200) return "the console refused its settings: " + offered.error + offered.body;
        if (auto error = state_->suite.startDaemon(); !error.empty()) return error;
        auto launch = ctlLaunch({"register", "--enrollmentkey", "-"});
        bxtest::Child tool(std::move(launch));
        tool.writeLine(kEnrolmentKey);
        // Closing the input ends the tool's standard input before its output is read to the end;
        // otherwise a tool still waiting for input and this reader could wait for each other.
        tool.closeInput();
        const std::string registered = tool.readAll();
        if (tool.wait() != 0) return "the registration failed: " + registered;
        // The console's policy comes with the next check-in.
        if (const auto checkedIn = ctl({"update", "--checkin"}); checkedIn.status != 0)
            return "the check-in failed: " + checkedIn.out + checkedIn.err;
        // The check-in command returning 0 does not show that the policy has been applied, so the
        // status is polled. The text searched for includes the column padding after "Policy name:"
        // and must match the tool's output exactly.
        if (!bxtest::waitUntilPaced(
                [] {
                    return ctl({"status"}).out.find("Policy name:        Local Console Policy") != std::string::npos;
                },
                120s))
            return "the agent never took the console's policy: " + ctl({"status"}).out;
        return {};
    }

    static bxtest::Launch ctlLaunch(std::vector<std::string> arguments) {
        return agent().inside(
            bxtest::Launch::program((agent().agentFolder() / "bin/qvagentctl").string(), std::move(arguments)),
            agent().adminUid());
    }
    static bxtest::Result ctl(std::vector<std::string> arguments) {
        return bxtest::run(ctlLaunch(std::move(arguments)), {}, 300s);
    }

    // The succeeded runs of the updater's check-in in the task history.
    static size_t succeededCheckIns() {
        size_t count = 0;
        // The second word of a history line is the operation id, the third the engine id and the
        // last one the outcome. Requiring more than three words makes these positions valid and
        // keeps the outcome apart from the engine id.
        for (const auto& line : linesOf(ctl({"task-history"}).out)) {
            const auto words = wordsOf(line);
            if (words.size() > 3 && words[1] == kCheckInOperationId && words[2] == kUpdaterEngineId &&
                words.back() == "Succeeded")
                ++count;
        }
        return count;
    }
};

TEST_F(ConsoleDefaultPolicyTest, ThePolicysScheduleChecksInWithoutAToolCall) {
    // The set-up already ran a check-in by hand, so the test looks for growth over this count and
    // not for a first entry.
    const size_t before = succeededCheckIns();
    // Two periods and a margin: 2 * 60 + 30 = 150 seconds. A check-in that has just passed when
    // the test begins thus still leaves time for the next one to run and be recorded.
    const auto deadline = std::chrono::steady_clock::now() + 2 * kCheckInPeriod + 30s;
    size_t now = before;
    // The loop makes no check-in of its own; it just reads the history every two seconds, so a
    // higher count has to come from the agent's own schedule.
    while (now <= before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2s);
        now = succeededCheckIns();
    }
    EXPECT_GT(now, before) << ctl({"task-history"}).out;
    // The job's first start never met `agent --init` still running.
    EXPECT_EQ(agent().countLogLines("Agent already running"), 0u);
}

// With the console's policy in force every topic of the agent-state document has its section: the running
// scheduler lists the policy's schedule items with their tasks, and the policy's settings are restated.
TEST_F(ConsoleDefaultPolicyTest, TheAgentStateHoldsEveryTopicWithThePolicysSchedule) {
    const auto state = ctl({"agent-state", "--topics", "all"});
    ASSERT_EQ(state.status, 0) << state.out << state.err;
    const auto document = nlohmann::json::parse(state.out, nullptr, false);
    ASSERT_TRUE(document.is_object()) << state.out;
    for (const char* topic : {"certification", "commSettings", "diagnostics", "metadata", "platform", "rebootControl",
                              "rebootSettings", "resultQueues", "scheduler", "status"})
        EXPECT_TRUE(document[topic].is_object()) << topic << ": " << state.out;
    // Together with the ten topics checked above, this count also rules out a section the list
    // does not name.
    EXPECT_EQ(document.size(), 10u);
    const auto& items = document["scheduler"]["items"];
    ASSERT_TRUE(items.is_array() && !items.empty()) << state.out;
    // The check-in may belong to any schedule item, so the tasks of all items are searched and one
    // match is enough.
    bool checkInTask = false;
    for (const auto& item : items)
        for (const auto& task : item["tasks"]) checkInTask = checkInTask || task["operationId"] == kCheckInOperationId;
    EXPECT_TRUE(checkInTask) << items.dump();
    // get<bool>() throws when the field is not a boolean, which fails the test as well.
    EXPECT_TRUE(document["scheduler"]["running"].get<bool>());
    EXPECT_TRUE(document["rebootSettings"]["levels"].is_array());
    EXPECT_TRUE(document["commSettings"]["distributionServers"].is_array());
}

TEST_F(ConsoleDefaultPolicyTest, EveryListedTaskRuns) {
    const auto listed = ctl({"available-tasks"});
    ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
    std::vector<std::string> indexes;
    size_t uninstalls = 0;
    for (const auto& line : linesOf(listed.out)) {
        const auto words = wordsOf(line);
        // Task lines begin with a number and a dot, such as "2."; headings and blank lines do not
        // match and are passed over.
        if (words.empty() || !std::regex_match(words[0], std::regex("[0-9]+\\."))) continue;
        // Uninstall really removes the agent this suite shares: its run is the agent mode suite's
        // (qvagentd_core_tests, AgentModeNamespace).
        if (words.size() == 2 && words[1] == "Uninstall") {
            ++uninstalls;
            continue;
        }
        indexes.push_back(words[0]);
    }
    // Uninstall, Checkin, Checkin and Update all.
    EXPECT_EQ(uninstalls, 1u) << listed.out;
    // An assertion, not an expectation: a different list would mean that the loop below starts
    // tasks this test was not written for.
    ASSERT_EQ(indexes.size(), 2u) << listed.out;
    // Taken by value because the trailing dot is cut off: the list shows "2.", while the dispatch
    // option is given "2".
    for (auto index : indexes) {
        index.pop_back();
        SCOPED_TRACE(index);
        const auto dispatched = ctl({"dispatch", "--index", index});
        ASSERT_EQ(dispatched.status, 0) << dispatched.out << dispatched.err;
        std::smatch match;
        // The 36 characters are a GUID in upper case, 32 hexadecimal digits and 4 hyphens. The
        // captured id is the key for the status polling below.
        ASSERT_TRUE(std::regex_match(dispatched.out, match, std::regex("^Dispatched job:([0-9A-F-]{36})\n$")))
            << dispatched.out;
        const std::string job = match[1].str();
        std::string status;
        EXPECT_TRUE(bxtest::waitUntilPaced(
            [&] {
                // A line counts if it starts with the job id. The four texts are the outcomes that
                // end the wait; until one appears `status` stays empty and the poll goes on.
                for (const auto& line : linesOf(ctl({"task-status", "--jobid", job}).out)) {
                    if (line.rfind(job, 0) != 0) continue;
                    for (const char* end : {"Not Runnable", "Succeeded", "Failed", "Cancelled"})
                        if (line.find(end) != std::string::npos) status = end;
                }
                return !status.empty();
            },
            180s))
            << job;
        // Failed and Cancelled are accepted here, since the test asks whether a listed task can be
        // started, not whether its work succeeds. A timeout is caught by the expectation above.
        EXPECT_NE(status, "Not Runnable");
    }
}

// The daemon's managed content lies in <data>/ManagedContent, writable by its owner only. A new version of the
// policy sweeps the cache once; a reload of the same version (SIGHUP) does not.
TEST_F(ConsoleDefaultPolicyTest, ManagedContentFoldersAndTheSweepOfANewPolicyVersion) {
    // The agent's own path is turned into the one by which the test process, outside the
    // namespace, reaches the same folder.
    const fs::path content = agent().outside(agent().agentFolder() / "Data/ManagedContent");
    for (const char* folder : {"data", "metadata", "tmp"}) {
        const auto status = fs::status(content / folder);
        EXPECT_TRUE(fs::is_directory(status)) << folder;
        // Looks at the write bits of group and others alone: 0755 and 0700 pass, 0775 does not.
        EXPECT_EQ(status.permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none) << folder;
    }

    // The text includes the amount, so a sweep that frees something is not counted.
    const std::string sweep = "Cache sweep freed 0 bytes.";
    // Log lines from earlier tests remain, so the count is taken before the new policy is posted
    // and compared afterwards.
    const size_t before = agent().countLogLines(sweep);
    const auto posted = state_->suite.consoleControl(
        "POST", "/agentsupport/policy",
        nlohmann::json{{"ver", 1000}, {"checkInIntervalSeconds", kCheckInPeriod.count()}}.dump());
    ASSERT_EQ(posted.status, 200) << posted.body;
    const auto checkedIn = ctl({"update", "--checkin"});
    ASSERT_EQ(checkedIn.status, 0) << checkedIn.out << checkedIn.err;
    EXPECT_TRUE(bxtest::waitUntil([&] { return agent().countLogLines(sweep) > before; }, 120s));
    const size_t afterNewVersion = agent().countLogLines(sweep);
    // The wait above ends at the first new line; this check adds that there was exactly one.
    EXPECT_EQ(afterNewVersion, before + 1);

    // The daemon, found in the namespace's own process list.
    std::string pid;
    for (const auto& entry : fs::directory_iterator(agent().outside("/proc"))) {
        const std::string name = entry.path().filename().string();
        // Process folders in /proc have names made up of digits; entries such as "self" or
        // "meminfo" are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The arguments in cmdline are each ended by a zero byte, so reading up to '\0' gives one
        // argument at a time.
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string program, mode;
        std::getline(in, program, '\0');
        std::getline(in, mode, '\0');
        std::string more;
        // The third read has to fail, which means that the command line is exactly the program and
        // "agent". A process started as `qvagentd agent --init` has a third argument and is not
        // taken for the daemon.
        if (fs::path(program).filename() == "qvagentd" && mode == "agent" && !std::getline(in, more, '\0')) pid = name;
    }
    ASSERT_FALSE(pid.empty());
    const size_t reloads = agent().countLogLines("Reloading policy and resetting after HUP signal.");
    // The number comes from the namespace's process list, so kill has to run inside the namespace,
    // where that number means the daemon.
    ASSERT_EQ(bxtest::run(agent().inside(bxtest::Launch::program("/bin/kill", {"-HUP", pid}))).status, 0);
    EXPECT_TRUE(bxtest::waitUntil(
        [&] { return agent().countLogLines("Reloading policy and resetting after HUP signal.") > reloads; }, 60s));
    // The reload's own managed content update has run once the schedule is back.
    std::this_thread::sleep_for(5s);
    // Something that must not happen cannot be polled for, hence the fixed pause before this
    // comparison. It uses the count taken after the new version, so the one expected sweep is
    // already included.
    EXPECT_EQ(agent().countLogLines(sweep), afterNewVersion);
}

// An engine the policy names but the agent lacks: its task is not runnable, and the dispatcher's error is
// queued on disk and uploaded to the console's result service. Two failed uploads keep the file for the
// third pass (retry waits of one second), and the default queue's record counts the delivery.
TEST_F(ConsoleDefaultPolicyTest, ADispatchersErrorReachesTheConsoleThroughFailedUploads) {
    const std::string engine = "5E1F0A2B-3C4D-4E5F-8A9B-0C1D2E3F4A5B";
    const std::string operation = "6A7B8C9D-0E1F-4A2B-8C3D-4E5F6A7B8C9D";
    // Fetches two topics at once: the queues' start time and counters, and the status with the ids
    // needed for the upload path. Unreadable output becomes an empty object, which the polling
    // below treats as not ready.
    const auto queueStart = [] {
        const auto state =
            nlohmann::json::parse(ctl({"agent-state", "--topics", "resultQueues,status"}).out, nullptr, false);
        return state.is_object() ? state : nlohmann::json::object();
    };
    const auto before = queueStart();
    ASSERT_TRUE(before.contains("resultQueues")) << before.dump();
    // The missing package makes the dispatcher produce an error document. With both retry waits at
    // one second, two failed uploads and the third attempt fit well within the 90 seconds allowed
    // below.
    const nlohmann::json policy{
        {"defaults", true},
        {"checkInIntervalSeconds", kCheckInPeriod.count()},
        {"minRetryWait", 1},
        {"maxRetryWait", 1},
        {"engines", "<engine id=\"" + engine +
                        "\" description=\"Missing\" executionType=\"CommandLine\"><packages><package "
                        "platformId=\"{platform}\" tag=\"missing\"/></packages><operations><engineOperation id=\"" +
                        operation + "\" description=\"Run\"/></operations></engine>"}};
    const auto posted = state_->suite.consoleControl("POST", "/agentsupport/policy", policy.dump());
    ASSERT_EQ(posted.status, 200) << posted.body;
    ASSERT_EQ(ctl({"update", "--checkin"}).status, 0);
    // The reload restarts the queue with the new waits.
    nlohmann::json now;
    // A changed start time shows that the queue was restarted after the policy came in.
    // Dispatching earlier could leave the document with a queue that still has the old waits.
    ASSERT_TRUE(bxtest::waitUntilPaced(
        [&] {
            now = queueStart();
            return now.contains("resultQueues") &&
                   now["resultQueues"]["startTime"] != before["resultQueues"]["startTime"];
        },
        120s))
        << now.dump();

    std::string consoleId = now["status"].value("consoleId", "");
    // The cast matters: std::toupper is undefined for negative values, which a plain char can
    // hold.
    for (char& c : consoleId) c = char(std::toupper(static_cast<unsigned char>(c)));
    // The prepared failures and the request count below both go by this exact path, so the console
    // id has to be in the same case as in the agent's own request.
    const std::string resultPath = "/rs/agentsupport/results/" + consoleId + "/" + now["status"].value("agentId", "");
    // Earlier tests and scheduled tasks may have left results and requests behind; clearing both
    // lists lets the counts below start from nothing.
    state_->suite.consoleControl("DELETE", "/results");
    state_->suite.consoleControl("DELETE", "/requests");
    // One prepared answer per round: the console replies 500 to two uploads on this path, and the
    // third gets its normal answer.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(
            state_->suite.consoleControl("POST", "/queue", nlohmann::json{{"path", resultPath}, {"status", 500}}.dump())
                .status,
            200);

    const auto dispatched = ctl({"dispatch", "--engine", engine, "--operation", operation});
    ASSERT_EQ(dispatched.status, 0) << dispatched.out << dispatched.err;

    // The console decrypted the error document.
    const auto decode = [](const std::string& text) {
        // Base64 gives six bits per character, and a byte is taken out as soon as eight are held.
        // For "TW", T is 19 and W is 22: 19 * 64 + 22 = 1238, shifted right by the 4 bits left
        // over gives 77, the letter M.
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        uint32_t bits = 0;
        int count = 0;
        for (const char c : text) {
            const auto at = alphabet.find(c);
            // Characters outside the alphabet, such as the padding '=' and line breaks, are
            // skipped and add no bits.
            if (at == std::string::npos) continue;
            bits = (bits << 6) | uint32_t(at);
            if ((count += 6) >= 8) out += char((bits >> (count -= 8)) & 0xFF);
        }
        return out;
    };
    std::string document;
    EXPECT_TRUE(bxtest::waitUntil(
        [&] {
            const auto kept =
                nlohmann::json::parse(state_->suite.consoleControl("GET", "/results").body, nullptr, false);
            if (!kept.is_array()) return false;
            for (const auto& result : kept) {
                const std::string text = decode(result.value("result", ""));
                // Results of other tasks may arrive in the same list, so just a text with an error
                // element is kept. If several have one, the last one stays.
                if (text.find("<error number=\"") != std::string::npos) document = text;
            }
            return !document.empty();
        },
        90s));
    // The dispatcher's reason why the task cannot run.
    EXPECT_NE(document.find("was not runnable because Invalid engine execution path"), std::string::npos) << document;

    // The console records a request once it has answered it.
    size_t failed = 0, accepted = 0;
    bxtest::waitUntil(
        [&] {
            // Each pass counts the whole request list again, so the counters have to go back to
            // zero or earlier requests would be added twice.
            failed = accepted = 0;
            for (const auto& request :
                 nlohmann::json::parse(state_->suite.consoleControl("GET", "/requests").body, nullptr, false)) {
                if (request.value("path", "") != resultPath) continue;
                failed += request.value("status", 0) == 500;
                accepted += request.value("status", 0) == 200;
            }
            // The accepted upload comes after the two failed ones, so once it is listed the
            // failures can be counted too. The wait's own result is not checked because the two
            // expectations below cover a timeout.
            return accepted >= 1;
        },
        30s);
    EXPECT_EQ(failed, 2u);
    EXPECT_EQ(accepted, 1u);

    nlohmann::json queues;
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [&] {
            queues = queueStart()["resultQueues"]["values"];
            // The delivery counter may be updated a little after the console has the document,
            // hence another poll.
            return queues.is_array() && !queues.empty() && queues[0].value("sent", 0) >= 1;
        },
        30s))
        << queues.dump();
    EXPECT_EQ(queues[0].value("resultType", ""), "Http");
    EXPECT_EQ(queues[0].value("destination", ""), "/rs");
    // A missing field reads as 1 and fails, so the record has to state that nothing is left
    // waiting.
    EXPECT_EQ(queues[0].value("queued", 1), 0);
}

namespace {

const char* const kTelemetryEngineId = "90F2777E-1B0F-4CE1-981D-CD945575F3EF";
const char* const kSendTelemetryOperationId = "292E5E56-AE04-4A57-98D6-B54129A675BE";

// The events the console's ingestion service kept.
nlohmann::json keptTelemetry(systest::ConsoleAgent& suite) {
    auto kept = nlohmann::json::parse(suite.consoleControl("GET", "/telemetry").body, nullptr, false);
    // Anything but an array becomes an empty one, so callers can take size() and loop without
    // checking the reply first.
    return kept.is_array() ? kept : nlohmann::json::array();
}

// Looks for the start event that the control tool records for `command`, beginning at index
// `from`. Passing the earlier size of the list leaves out events of former tests, as long as the
// console adds new ones at the end.
bool holdsCommandStart(const nlohmann::json& events, size_t from, const std::string& command) {
    for (size_t i = from; i < events.size(); ++i) {
        const auto& data = events[i]["data"]["baseData"];
        if (data.value("name", "") == "qvagentctl Process Start" && data["properties"].value("Command", "") == command)
            return true;
    }
    return false;
}

}  // namespace

// The built-in telemetry task runs the telemetry reporter engine, which hands its job data to the control
// service: the queued events reach the console and leave the queue. The send-to-console task data resolves
// to its parameter text, which is not the console's target, so that report is delivered directly too.
TEST_F(ConsoleDefaultPolicyTest, TheTelemetryTaskSendsTheQueuedEventsThroughTheReporter) {
    // Returns the job's final status, or a text with the tool's output when the dispatch fails.
    // Comparing the result with "Succeeded" therefore also shows the reason for a failure; a
    // timeout gives an empty text.
    const auto dispatchAndWait = [](std::vector<std::string> arguments) {
        const auto dispatched = ctl(std::move(arguments));
        std::smatch match;
        if (dispatched.status != 0 ||
            !std::regex_match(dispatched.out, match, std::regex("^Dispatched job:([0-9A-F-]{36})\n$")))
            return "dispatch failed: " + dispatched.out + dispatched.err;
        const std::string job = match[1].str();
        std::string status;
        bxtest::waitUntilPaced(
            [&] {
                for (const auto& line : linesOf(ctl({"task-status", "--jobid", job}).out)) {
                    if (line.rfind(job, 0) != 0) continue;
                    for (const char* end : {"Not Runnable", "Succeeded", "Failed", "Cancelled"})
                        if (line.find(end) != std::string::npos) status = end;
                }
                return !status.empty();
            },
            180s);
        return status;
    };
    const std::vector<std::string> dispatch{"dispatch", "--engine", kTelemetryEngineId, "--operation",
                                            kSendTelemetryOperationId};
    // Taken before the first command, so that events with the same command names from earlier
    // tests are not mistaken for new ones.
    const size_t before = keptTelemetry(state_->suite).size();

    // The command is run for the event it leaves in the telemetry queue. The two halves of the
    // test use different commands, status and configuration, so their events can be told apart.
    ASSERT_EQ(ctl({"status"}).status, 0);
    auto toConsole = dispatch;
    // Changes a copy, because the plain argument list is used again for the second run without
    // task data.
    toConsole.insert(toConsole.end(), {"--paramData", "tasks/D5D970F6-5384-4D3D-A5A4-560C0D26272B"});
    EXPECT_EQ(dispatchAndWait(toConsole), "Succeeded");
    EXPECT_TRUE(holdsCommandStart(keptTelemetry(state_->suite), before, "status"));
    EXPECT_EQ(agent().countLogLines("UNSUPPORTED: Attempting to send to an Brellix server."), 0u);

    ASSERT_EQ(ctl({"configuration"}).status, 0);
    EXPECT_EQ(dispatchAndWait(dispatch), "Succeeded");
    const auto kept = keptTelemetry(state_->suite);
    EXPECT_TRUE(holdsCommandStart(kept, before, "configuration")) << kept.dump();
    // Sent events leave the queue.
    const auto shown = ctl({"show-telemetry"});
    EXPECT_EQ(shown.status, 0);
    // Checks the queue from the agent's side: arrival at the console alone would not show that the
    // events were removed and will not be sent again.
    EXPECT_EQ(shown.out.find("Value = configuration;"), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.find("Value = status;"), std::string::npos) << shown.out;
}

// The reporter run by hand for a task the daemon does not know: the registration fails, the process ends 0.
// A copy signed by a stranger is refused by the dispatcher and never reaches the daemon.
TEST_F(ConsoleDefaultPolicyTest, TheReporterRefusesAnUnknownTaskAndAStrangersCopyIsNotRun) {
    // This is the path as seen inside the namespace. Commands run there use it as it stands, while
    // file operations from the test go through outside().
    const fs::path installed = agent().agentFolder() / "Engines" / bxtest::InstalledAgent::kPlatformManifestKey /
                               "qvtelemetryreporter/qvtelemetryreporter";
    const size_t failedBefore = agent().countLogLines("Engine registration failed");
    const auto byHand =
        bxtest::run(agent().inside(bxtest::Launch::program(installed.string(),
                                                           {"--rpc_endpoint", "3C0F8A5E-7D21-4B9A-8E6F-1A2B3C4D5E6F"})),
                    {}, 120s);
    EXPECT_EQ(byHand.status, 0) << byHand.out << byHand.err;
    // Exactly one new line shows that the reporter got as far as registering and was refused. The
    // exit status of 0 could not tell that apart from a success.
    EXPECT_EQ(agent().countLogLines("Engine registration failed"), failedBefore + 1);

    // The stranger's identity: a root of its own that the agent does not trust.
    bxtest::TempDir stranger("reporter-stranger");
    const fs::path copy = stranger.path() / "qvtelemetryreporter";
    // The copy is signed in the temporary folder, so the installed reporter stays as it was until
    // a signed replacement is ready.
    fs::copy_file(agent().outside(installed), copy);
    const auto identity = bxtest::run(
        bxtest::Launch::program(CODESIGN_PROGRAM, {"identity", "--team", "Q4ZK8R2MX7", stranger.path() / "id"}), {},
        120s);
    ASSERT_EQ(identity.status, 0) << identity.err;
    // The team and identifier are given explicitly, and the chain leads to the stranger's own
    // root, which was not added to the agent's trusted certificates.
    const auto signedCopy = bxtest::run(
        bxtest::Launch::program(CODESIGN_PROGRAM, {"sign", "--key", stranger.path() / "id/signing-key.pem", "--chain",
                                                   stranger.path() / "id/signing-chain.pem", "--identifier",
                                                   "com.brellix.qvtelemetryreporter", copy.string()}),
        {}, 120s);
    ASSERT_EQ(signedCopy.status, 0) << signedCopy.err;
    // The build's copy goes back whatever happens here: the suite's later tests run the reporter.
    struct Swapped {
        fs::path installed, original;
        // Runs on a failed assertion too, since that returns from the test body. `stranger` is
        // declared earlier and so destroyed later, which keeps the saved original in place until
        // it has been copied back.
        ~Swapped() { fs::copy_file(original, installed, fs::copy_options::overwrite_existing); }
    } swapped{agent().outside(installed), stranger.path() / "original"};
    // The original has to be saved before the next line overwrites it; the destructor above
    // restores from this file.
    fs::copy_file(swapped.installed, swapped.original);
    fs::copy_file(copy, swapped.installed, fs::copy_options::overwrite_existing);

    // Queues an event that a running reporter would send. Finding it still queued at the end shows
    // that the stranger's copy did not deliver it.
    ASSERT_EQ(ctl({"configuration"}).status, 0);
    const auto dispatched = ctl({"dispatch", "--engine", kTelemetryEngineId, "--operation", kSendTelemetryOperationId});
    std::smatch match;
    ASSERT_TRUE(std::regex_match(dispatched.out, match, std::regex("^Dispatched job:([0-9A-F-]{36})\n$")))
        << dispatched.out << dispatched.err;
    const std::string job = match[1].str();
    std::string line;
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [&] {
            // Both parts are needed: the job id at the start of the line and the outcome after it.
            // Other jobs in the list can be not runnable for reasons of their own.
            for (const auto& l : linesOf(ctl({"task-status", "--jobid", job}).out))
                if (l.rfind(job, 0) == 0 && l.find("Not Runnable") != std::string::npos) line = l;
            return !line.empty();
        },
        180s));
    const auto shown = ctl({"show-telemetry"});
    EXPECT_NE(shown.out.find("Value = configuration;"), std::string::npos) << shown.out;
}

TEST_F(ConsoleDefaultPolicyTest, TelemetryReachesTheConsoleAndAFailedSendSaysWhy) {
    ASSERT_EQ(ctl({"configuration"}).status, 0);
    const auto sent = ctl({"send-telemetry"});
    EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
    // The first digit must be 1 to 9, so a run that reports "0 events sent" does not match. The
    // exact count is left open because earlier commands may have queued events too.
    EXPECT_TRUE(std::regex_match(sent.out, std::regex("send-telemetry task completed \\([1-9][0-9]* events sent\\)\n")))
        << sent.out;
    EXPECT_EQ(sent.err, "");

    // The console kept the events as the ingestion service receives them.
    const auto kept = nlohmann::json::parse(state_->suite.consoleControl("GET", "/telemetry").body, nullptr, false);
    ASSERT_TRUE(kept.is_array());
    bool started = false;
    // The whole list is read, not just the events of this test: the instrumentation key is
    // required of each one, while a single configuration start is enough for `started`.
    for (const auto& event : kept) {
        const auto& properties = event["data"]["baseData"]["properties"];
        started = started || (event["data"]["baseData"]["name"] == "qvagentctl Process Start" &&
                              properties.value("Command", "") == "configuration");
        EXPECT_FALSE(event.value("iKey", "").empty()) << event.dump();
    }
    EXPECT_TRUE(started) << kept.dump();
    const auto requests = nlohmann::json::parse(state_->suite.consoleControl("GET", "/requests").body, nullptr, false);
    ASSERT_TRUE(requests.is_array());
    size_t posts = 0;
    for (const auto& request : requests) {
        // The console's request list also holds check-ins and uploads; the ingestion path selects
        // the telemetry posts.
        if (request.value("path", "") != "/v2/track") continue;
        ++posts;
        EXPECT_EQ(request.value("method", ""), "POST");
        EXPECT_EQ(request.value("status", 0), 200);
        bool json = false;
        // A header is a pair of name and value, and both are compared exactly, including upper and
        // lower case.
        for (const auto& header : request["headers"])
            json = json || (header[0] == "Content-Type" && header[1] == "application/json");
        EXPECT_TRUE(json) << request["headers"].dump();
    }
    // Without this count the checks in the loop would pass when no telemetry request was recorded
    // at all.
    EXPECT_GE(posts, 1u);

    // No console: the events stay and standard error gives the transport's error.
    state_->suite.stopConsole();
    // Run after the console has ended, so there is certainly an event waiting; with an empty queue
    // the next command might have nothing to send.
    ASSERT_EQ(ctl({"configuration"}).status, 0);
    const auto failed = ctl({"send-telemetry"});
    EXPECT_EQ(failed.status, 5);
    EXPECT_EQ(failed.out, "send-telemetry task failed\n");
    // The host is left open, since it comes from the agent's configuration, but the path is fixed.
    // A dot does not match a line break, so the reason has to be present and the whole message has
    // to be one line.
    const std::regex why("Failed to send telemetry data to 'https://[^']+/v2/track': .+\n");
    EXPECT_TRUE(std::regex_match(failed.err, why)) << failed.err;
}

}  // namespace
