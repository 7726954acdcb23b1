// The control tool against the daemon of an installed, unregistered agent over the real control service:
// what the administrator and a plain user read, and what a plain user is refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/HttpServer.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

namespace fs = std::filesystem;

// The console is given this key in the suite setup, and the plain user later offers the same one.
// The registration refusals therefore meet a key the console accepted, so a wrong key cannot be
// their cause.
const char* const kEnrolmentKey = "control-e2e-key";

// One console and one installed agent serve the whole suite, held in static members. The tests may
// run in any order only because each leaves the agent installed, unregistered and with its daemon
// answering; a test that registered it would break the expected texts of the others.
class AgentControlSystemTest : public ::testing::Test {
protected:
    // Problems are stored as text in failure_ instead of asserted here, and SetUp then reports
    // them for each test. The order matters: the console must be up before it can take the key,
    // and the daemon starts last.
    static void SetUpTestSuite() {
        suite_ = std::make_unique<systest::ConsoleAgent>("ctl-console");
        failure_ = suite_->start();
        // An early return leaves agent_ null. No test body sees that, because SetUp skips or fails
        // first.
        if (!failure_.empty() || !suite_->skip().empty()) return;
        cloudURI_ = suite_->cloudURI();
        // The body becomes {"cookies":["control-e2e-key"]}. The key is joined in unescaped, so it
        // must hold no quote or backslash.
        const auto cookie =
            suite_->consoleControl("POST", "/registration", std::string(R"({"cookies":[")") + kEnrolmentKey + "\"]}");
        if (cookie.status != 200) {
            failure_ = "the console refused the enrolment key: " + cookie.error + cookie.body;
            return;
        }
        // Borrowed from suite_, which owns the agent.
        agent_ = &suite_->agent();
        failure_ = suite_->startDaemon();
    }

    static void TearDownTestSuite() {
        // Cleared before the suite goes, so the borrowed pointer never outlives its owner.
        agent_ = nullptr;
        suite_.reset();
    }

    // The skip is looked at first, so a machine that cannot run the suite reports a skip, not a
    // failure. Both macros return from here, and GoogleTest then leaves out the test body.
    void SetUp() override {
        if (!suite_->skip().empty()) GTEST_SKIP() << suite_->skip();
        ASSERT_TRUE(failure_.empty()) << failure_;
    }

    // The installed control tool as `uid` (0: root).
    static bxtest::Result ctl(uid_t uid, std::vector<std::string> arguments, std::string_view input = {}) {
        // The tool's path is given as the agent's own system sees it, since inside() wraps the
        // launch. Checks made from the test process go through outside() instead.
        const fs::path tool = agent_->agentFolder() / "bin/qvagentctl";
        return bxtest::run(agent_->inside(bxtest::Launch::program(tool.string(), std::move(arguments)), uid), input,
                           std::chrono::seconds(60));
    }

    // The administrator comes first, so its output is the reference where a test compares the
    // callers.
    static std::vector<std::pair<const char*, uid_t>> callers() {
        return {{"administrator", agent_->adminUid()}, {"plain user", agent_->userUid()}};
    }

    static inline std::unique_ptr<systest::ConsoleAgent> suite_;
    static inline std::string failure_;
    static inline std::string cloudURI_;
    static inline bxtest::InstalledAgent* agent_ = nullptr;
};

// Splits at "\n" only: a "\r" stays on its line, a blank line gives an empty string, and a final
// line end adds nothing. "a\n\n" gives "a" and "".
std::vector<std::string> ctlTestLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Splits at any run of white space, a trailing "\r" included, so column widths don't matter to the
// checks.
std::vector<std::string> ctlTestWords(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// Collects the full paths at every depth. A folder that cannot be opened gives an empty set
// through ec instead of an exception.
std::set<std::string> ctlTestFolderNames(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) names.insert(entry.path().string());
    return names;
}

TEST_F(AgentControlSystemTest, StatusOfAnUnregisteredAgentIsTheSameForEveryCaller) {
    std::string first;
    for (const auto& [who, uid] : callers()) {
        SCOPED_TRACE(who);
        const auto status = ctl(uid, {"status"});
        ASSERT_EQ(status.status, 0) << status.out << status.err;
        EXPECT_EQ(status.err, "");
        const std::string& out = status.out;
        // rfind at position 0 can match only at the start, so this tests a prefix without
        // searching the rest.
        EXPECT_EQ(out.rfind("\n", 0), 0u) << out;
        EXPECT_NE(out.find("\nArchitecture: Intel\n\nStatus:\n  Agent id:           "), std::string::npos) << out;
        // The leading "\n" ties each text to the start of a line, and the closing one makes the
        // value exact. The last entry also fixes that the diagnostics follow the maintenance
        // window after one blank line.
        for (const char* line :
             {"\n  Registration state: Not registered\n", "\n  Policy name:        <no policy>\n",
              "\n  Last check-in time: <not checked-in yet>\n", "\n  Console id:         <no console id>\n",
              "\n  Manufacturer id:    com.brellix\n", "\n  Maintenance Window: <not defined>\n\nDiagnostics:\n  "})
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        EXPECT_EQ(out.find("Installed engines"), std::string::npos) << out;
        // The text's own final line end, then the tool's.
        EXPECT_EQ(out.substr(out.size() - 3), "\n\n\n") << out;
        // The first caller's text becomes the reference, and the next caller's must equal it in
        // full.
        if (first.empty())
            first = out;
        else
            EXPECT_EQ(out, first);
    }
}

TEST_F(AgentControlSystemTest, AgentStateGivesTheDocumentItsTopicsAndRefusesAnUnknownOne) {
    // Keep this in alphabetical order: the topic list printed by the tool is compared with it line
    // by line.
    const std::vector<std::string> topics{"certification",  "commSettings", "diagnostics", "platform", "rebootControl",
                                          "rebootSettings", "resultQueues", "scheduler",   "status"};
    for (const auto& [who, uid] : callers()) {
        SCOPED_TRACE(who);
        const auto whole = ctl(uid, {"agent-state"});
        ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
        EXPECT_EQ(whole.err, "");
        // With exceptions off, bad JSON gives a discarded value, which is no object, so the next
        // check fails and shows the raw output.
        const auto document = nlohmann::json::parse(whole.out, nullptr, false);
        ASSERT_TRUE(document.is_object()) << whole.out;
        std::vector<std::string> members;
        // nlohmann::json keeps the members of an object sorted by name, whatever their order in
        // the text. The expected names are sorted for that reason, which puts "metadata" between
        // "diagnostics" and "platform".
        for (const auto& [name, value] : document.items()) members.push_back(name);
        std::vector<std::string> expected = topics;
        expected.push_back("metadata");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(members, expected);
        EXPECT_EQ(document["status"]["registrationState"], "Not registered");
        EXPECT_TRUE(document["status"]["policyName"].is_null());
        // No policy: the core's scheduler, the reboot record without locks, no queue, no settings.
        EXPECT_TRUE(document["scheduler"].is_object());
        EXPECT_TRUE(document["scheduler"]["items"].is_array());
        // No maintenance window: null in both sections, not the extreme times written as dates.
        EXPECT_TRUE(document["scheduler"]["maintenanceWindow"].is_null()) << document["scheduler"].dump();
        EXPECT_TRUE(document["status"]["maintenanceWindow"].is_null()) << document["status"].dump();
        // Compared as parsed values: spacing and member order are free, but a missing or
        // additional member fails.
        EXPECT_EQ(document["rebootControl"], nlohmann::json::parse(R"({"minimumCriticality": 4294967295,
            "criticalityLevels": [], "preventLocks": [], "controlLocks": [], "pendingReboots": []})"));
        EXPECT_EQ(document["resultQueues"],
                  nlohmann::json::parse(R"({"startTime": "-27258-04-19T21:11:54.5224192Z", "values": []})"));
        EXPECT_EQ(document["rebootSettings"], nlohmann::json::parse(R"({"levels": [], "minimumLevel": 0})"));
        // A topic with nothing to tell keeps its member with a null value; the list of names above
        // still counts it.
        EXPECT_TRUE(document["commSettings"].is_null());

        // A chosen topic by any case; the other members go.
        const auto chosen = ctl(uid, {"agent-state", "--topics", "Status"});
        ASSERT_EQ(chosen.status, 0) << chosen.out << chosen.err;
        const auto part = nlohmann::json::parse(chosen.out, nullptr, false);
        ASSERT_TRUE(part.is_object()) << chosen.out;
        // Two members in all, and both named below, means that nothing else came along. The
        // metadata comes even when not asked for.
        EXPECT_EQ(part.size(), 2u) << chosen.out;
        EXPECT_TRUE(part.contains("metadata") && part.contains("status")) << chosen.out;

        // One good name beside a bad one: the whole request is refused with nothing on the output,
        // and the message quotes only the bad name.
        const auto unknown = ctl(uid, {"agent-state", "--topics", "status,bogus"});
        EXPECT_EQ(unknown.status, 1);
        EXPECT_EQ(unknown.out, "");
        EXPECT_NE(unknown.err.find("Invalid topic: 'bogus'"), std::string::npos) << unknown.err;
        EXPECT_EQ(unknown.err.back(), '\n');

        const auto list = ctl(uid, {"agent-state", "--list-topics"});
        ASSERT_EQ(list.status, 0) << list.err;
        std::string text = "Available topics:\n";
        for (const auto& topic : topics) text += " - " + topic + "\n";
        EXPECT_EQ(list.out, text + "\n");
        EXPECT_EQ(list.err, "");
    }
}

TEST_F(AgentControlSystemTest, AvailableTasksOfAnUnregisteredAgentIsUninstallAlone) {
    for (const auto& [who, uid] : callers()) {
        SCOPED_TRACE(who);
        const auto plain = ctl(uid, {"available-tasks"});
        EXPECT_EQ(plain.status, 0) << plain.err;
        // The task's line ends in "\r\n"; the last "\n" is a further line end after the list.
        EXPECT_EQ(plain.out, "0. Uninstall \r\n\n");
        EXPECT_EQ(plain.err, "");

        const auto verbose = ctl(uid, {"available-tasks", "--verbose"});
        EXPECT_EQ(verbose.status, 0) << verbose.err;
        const auto lines = ctlTestLines(verbose.out);
        // The heading, the single task and the blank line from the closing line end.
        ASSERT_EQ(lines.size(), 3u) << verbose.out;
        // Two-word headings fall apart here, so five columns give eight words; the row below has
        // one word per column and gives five.
        EXPECT_EQ(ctlTestWords(lines[0]),
                  (std::vector<std::string>{"Index", "Name", "Policy", "Name", "Operation", "Id", "Engine", "Id"}));
        const auto row = ctlTestWords(lines[1]);
        ASSERT_EQ(row.size(), 5u) << lines[1];
        EXPECT_EQ(row[0], "0");
        EXPECT_EQ(row[1], "Uninstall");
        EXPECT_EQ(row[2].rfind("tasks/", 0), 0u) << row[2];
        // 36 is the length of a hyphenated UUID, 32 digits and 4 hyphens. Only the length is
        // checked.
        EXPECT_EQ(row[3].size(), 36u) << row[3];
        EXPECT_EQ(row[4].size(), 36u) << row[4];
        EXPECT_EQ(lines[2], "");
    }
}

TEST_F(AgentControlSystemTest, DispatchOutOfRangeAndAnUnknownJobAreRefused) {
    for (const auto& [who, uid] : callers()) {
        SCOPED_TRACE(who);
        // A plain user dispatches nothing: a task runs as root.
        const bool plain = uid == agent_->userUid();
        // The only task has index 0, so "1" is just past the end and "-1" below the start; "1x"
        // and " 7" are not clean numbers. The administrator's answer repeats each as typed. Never
        // add "0": for the administrator it names Uninstall, which would take the shared agent
        // from the other tests.
        for (const char* index : {"1", "-1", "1x", " 7"}) {
            const auto dispatch = ctl(uid, {"dispatch", "--index", index});
            EXPECT_EQ(dispatch.status, 1) << index;
            // The plain user gets one text for every index, so the answer tells nothing about
            // which jobs exist.
            EXPECT_EQ(dispatch.out, plain ? std::string("Operation not permitted. Dispatching tasks requires Admin "
                                                        "privileges.\n")
                                          : std::string("Unable to dispatch the job because the available job list "
                                                        "does not contain the index '") +
                                                index + "'.\n");
            EXPECT_EQ(dispatch.err, "");
        }
        // Asking for a job's status is not held back from the plain user: both callers get the
        // same answer, on the output and not the error stream.
        const auto unknown = ctl(uid, {"task-status", "--jobid", "5B0C4F2E-93A1-4D7B-8E61-2F3C9A0D7B14"});
        EXPECT_EQ(unknown.status, 1);
        EXPECT_EQ(unknown.out, "No information for matching job Id\n");
        EXPECT_EQ(unknown.err, "");
    }
}

TEST_F(AgentControlSystemTest, ConfigurationIsTheInstalledAgents) {
    for (const auto& [who, uid] : callers()) {
        SCOPED_TRACE(who);
        const auto configuration = ctl(uid, {"configuration"});
        EXPECT_EQ(configuration.status, 0) << configuration.err;
        EXPECT_EQ(configuration.err, "");
        // Used without outside(), since the tool prints the folder as its own system names it.
        const std::string folder = agent_->agentFolder().string();
        EXPECT_EQ(
            configuration.out.rfind("agentFolder:      " + folder + "\nbinFolder:        " + folder + "/bin\n", 0), 0u)
            << configuration.out;
        EXPECT_NE(configuration.out.find("\nmanufacturerID:   com.brellix\n"), std::string::npos) << configuration.out;
        EXPECT_EQ(configuration.out.substr(configuration.out.size() - 2), "\n\n");
    }
}

TEST_F(AgentControlSystemTest, APlainUserIsRefusedTheAdministratorsCommandsAndNothingChanges) {
    bxtest::TempDir shared("ctl-shared", 0755);
    const fs::path certificate = shared.path() / "ca.pem";
    fs::copy_file(suite_->consoleState() / "ca.pem", certificate);
    // Readable by everyone, so the refusal of certificate-add cannot come from a file the plain
    // user may not open.
    fs::permissions(certificate, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const fs::path destination = shared.path() / "downloads";
    fs::create_directory(destination);
    // The mode from create_directory depends on the umask, so it is set again to a fixed value.
    fs::permissions(destination, fs::perms(0755));

    const fs::path trust = agent_->outside("/Library/Keychains");
    // Both snapshots must be taken before the first refused command, as the closing checks compare
    // against them.
    const auto trustedBefore = ctlTestFolderNames(trust);
    const auto statusBefore = ctl(agent_->adminUid(), {"status"});
    ASSERT_EQ(statusBefore.status, 0) << statusBefore.err;

    const std::string registration = "Operation not permitted. Agent registration requires Admin privileges.\n";
    // One refused command: its arguments, what it reads as input, and its exact output. Exit
    // status 1 and an empty error stream are common to all and checked in the loop.
    struct Refused {
        std::vector<std::string> arguments;
        std::string input;
        std::string out;
    };
    // The download must stay last, because the administrator's check at the end takes its text
    // with back(). A "-" argument makes the tool read the key from the input.
    const std::vector<Refused> refusals{
        {{"register", "--enrollmentkey", "-"}, std::string(kEnrolmentKey) + "\n", registration},
        {{"register", "--baseurl", cloudURI_, "--cookie", "-"}, std::string(kEnrolmentKey) + "\n", registration},
        {{"certificate-add", "--file", certificate.string()}, "", registration},
        {{"uninstall"}, "", "Uninstall failed: Calling application does not have admin privileges\n"},
        {{"reset-password"}, "", "Operation not permitted. Password reset requires Admin privileges.\n"},
        {{"download", "--manifest-key", "AGENTMAC64", "--download-location", destination.string()},
         "",
         "Operation not permitted. Downloads require Admin privileges.\n"},
    };
    for (const auto& refused : refusals) {
        SCOPED_TRACE(::testing::PrintToString(refused.arguments));
        const auto result = ctl(agent_->userUid(), refused.arguments, refused.input);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, refused.out);
        EXPECT_EQ(result.err, "");
    }

    // Still unregistered, installed and answering; no trust added, nothing downloaded.
    const auto statusAfter = ctl(agent_->adminUid(), {"status"});
    EXPECT_EQ(statusAfter.status, 0) << statusAfter.err;
    // The whole text is compared, so a change in registration, policy or check-in time would show
    // here.
    EXPECT_EQ(statusAfter.out, statusBefore.out);
    EXPECT_EQ(ctlTestFolderNames(trust), trustedBefore);
    // Must come before the administrator's download below, which uses the same folder and may
    // write to it.
    EXPECT_TRUE(fs::is_empty(destination));
    EXPECT_TRUE(fs::exists(agent_->outside(agent_->agentFolder() / "bin/qvagentd.app/Contents/MacOS/qvagentd")));
    EXPECT_TRUE(fs::exists(agent_->outside(agent_->agentFolder() / "bin/qvagentctl")));

    // The administrator is past the gate: the same download gets another answer.
    const auto admin = ctl(agent_->adminUid(),
                           {"download", "--manifest-key", "AGENTMAC64", "--download-location", destination.string()});
    // Only the difference from the refusal counts; the exit status and wording of the
    // administrator's answer are left open, and both streams are shown on failure.
    EXPECT_NE(admin.out, refusals.back().out) << admin.out << admin.err;
}

}  // namespace
