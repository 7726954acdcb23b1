// The built program: its modes, what it prints and its exit status, started as root or as another user.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Child.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/Stranger.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Compared with the whole output, so each blank and line break counts. main prints one more line
// break before and after this text.
const std::string kUsage =
    "Usage: Tidewake [-h] [-s initialTime] [-i incrementTime] [-d latestDate]\n"
    "     [-n programName] [-o optionMask] [-m maxTime]\n"
    "     [-t latestTime] [-w warningSeconds] [-u username] [-reason]\n"
    "     [-us] [-rb] [-nr] [-demo] [-prompt]\n\n";

// Starts the real program as a child and finds its log lines afterwards by the pid in the result.
// run() must come before logOf() or logged(), because it stores the mark from which the lines of
// that child are read.
class TidewakeProgram : public ::testing::Test {
protected:
    // Mode 0755 lets the other user enter the folder too, which the runs as a stranger need.
    TidewakeProgram() : tools_("tidewake-tools", 0755) {}

    // The program with an empty tools folder, so that nothing it runs is a tool of the machine.
    bxtest::Result run(std::vector<std::string> arguments, std::optional<uid_t> user = std::nullopt) {
        bxtest::Launch launch = bxtest::Launch::program(BX_TIDEWAKE, std::move(arguments));
        launch.set("BX_TOOLS_DIR", tools_.path().string());
        if (user) launch.as(*user);
        // A child of this user logs into this user's store file: its lines are read on from a mark.
        std::unique_ptr<bxtest::StoreMark> mark;
        // Taken before the launch, since a mark set afterwards could lie behind the child's first
        // lines. For a child of another user it stays null, and logOf() goes through the store
        // records instead.
        if (!user || *user == ::geteuid()) mark = std::make_unique<bxtest::StoreMark>();
        bxtest::Result result = bxtest::run(std::move(launch));
        if (mark) marks_[result.pid] = std::move(mark);
        return result;
    }

    // The messages the program with that pid logged.
    std::vector<std::string> logOf(pid_t pid) const {
        std::vector<std::string> messages;
        const auto keep = [&](const oslog::Record& record) {
            // Other processes may write to the same store, so the pid picks out the child's
            // records. The matches are gathered in messages; the callback's own result is false
            // for each record.
            if (record.pid == pid) messages.push_back(record.message);
            return false;
        };
        if (const auto mark = marks_.find(pid); mark != marks_.end()) {
            mark->second->recordsSince(keep);
        } else {
            bxtest::storeRecords(keep);
        }
        return messages;
    }
    // Looks for a part of a message, not the whole. It reads the log anew at each call, and
    // LocValidationUsers asks twice about one pid, so reading from a mark must not use it up.
    bool logged(pid_t pid, const std::string& text) const {
        for (const auto& message : logOf(pid))
            if (message.find(text) != std::string::npos) return true;
        return false;
    }

    std::map<pid_t, std::unique_ptr<bxtest::StoreMark>> marks_;
    bxtest::TempDir tools_;
};

TEST_F(TidewakeProgram, HelpForAnyUserNamesTheFileOnly) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "needs root to drop to another user";
    // The empty optional runs the child as the test's own user, the second value as a stranger:
    // help has to come before the root check.
    for (const std::optional<uid_t> user : {std::optional<uid_t>(), std::optional<uid_t>(bxtest::strangerUid())}) {
        const bxtest::Result result = run({"-h"}, user);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.out, "\n" + kUsage + "\n");
    }
}

// The child's parent is this test and not pid 1, so even the stranger's bare start is no
// double-click and goes on to the parser. Both users get the parse error, as it is reported before
// the root check.
TEST_F(TidewakeProgram, NoArgumentsFromAShellIsAParseError) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "needs root to drop to another user";
    for (const std::optional<uid_t> user : {std::optional<uid_t>(), std::optional<uid_t>(bxtest::strangerUid())}) {
        const bxtest::Result result = run({}, user);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.out.rfind("Error parsing commandline options: ", 0), 0u) << result.out;
        EXPECT_NE(result.out.find("Missing arguments"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("Must be run as root"), std::string::npos);
    }
}

TEST_F(TidewakeProgram, OnlyRootActs) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "needs root to drop to another user";
    // "-s 1" has to parse, or the run would end at the parse error, with the same status 3. The
    // output and the log line tell the two apart.
    const bxtest::Result result = run({"-s", "1"}, bxtest::strangerUid());
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out, "Must be run as root\n");
    EXPECT_TRUE(logged(result.pid, "Must be run as root - launched as user " + std::to_string(bxtest::strangerUid()) +
                                       " with ppid " + std::to_string(::getpid())));
}

TEST_F(TidewakeProgram, BadDateIsAParseError) {
    // The date is well formed but not in the calendar: February 2024 had 29 days. The parser must
    // refuse it, not roll it over into March.
    const bxtest::Result result = run({"-d", "2/30/2024"});
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.out.rfind("Error parsing commandline options: ", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("Bad reboot date"), std::string::npos) << result.out;
}

TEST_F(TidewakeProgram, LocValidationUsers) {
    const std::string unknownId = std::to_string(bxtest::strangerUid());
    struct Row {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string line;  // a line of its log
    };
    // A bare name or number has to belong to a known user, or the run prints the refusal and ends
    // with 1. "alice:4242" gives name and number together and is accepted, and "0" is taken as a
    // user ID.
    const Row rows[] = {
        {{"loc-validation", "--user", "nosuchuser"}, 1, "No such user: nosuchuser!\n", ""},
        {{"loc-validation", "--user", unknownId}, 1, "No such user: " + unknownId + "!\n", ""},
        {{"loc-validation", "--user", "alice:4242", "--canceled"},
         0,
         "",
         "Error reading preferred languages for user alice: "},
        {{"loc-validation", "--user", "0", "--shutdown"}, 0, "", "Graceful shutdown did not finish in time"},
        {{"loc-validation", "--loggedout", "--user", "root"}, 0, "", "Graceful reboot was terminated by logout"},
        // Nobody at the console here: the notice is root's.
        {{"loc-validation"}, 0, "", "Error reading preferred languages for user root: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.back());
        const bxtest::Result result = run(row.arguments);
        EXPECT_EQ(result.status, row.status) << result.err;
        EXPECT_EQ(result.out, row.out);
        if (!row.line.empty()) {
            EXPECT_TRUE(logged(result.pid, row.line));
        }
        // A notice that cannot be shown is only logged: the status stays 0.
        if (row.status == 0) {
            EXPECT_TRUE(logged(result.pid, "error showing required notification: "));
        }
    }
}

TEST_F(TidewakeProgram, LocValidationLaterIsAnOrdinaryArgument) {
    if (!bxtest::canDropToStranger()) GTEST_SKIP() << "needs root to drop to another user";
    // An ordinary command line that asks for help: the word is no mode there.
    const bxtest::Result result = run({"-h", "loc-validation", "--user", "nosuchuser"}, bxtest::strangerUid());
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "\n" + kUsage + "\n");
}

}  // namespace
