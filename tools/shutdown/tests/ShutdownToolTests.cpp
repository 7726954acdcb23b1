/*
 * Runs the shutdown and osascript programs as child processes and checks their exit status and
 * output. For shutdown it also reads the unified log's store, where accepted requests must appear
 * and refused ones must not. Records are tied to this process by the pid at the end of their
 * message, and counts taken before and after each test keep earlier requests apart. The accepted
 * cases need the tests to run as root.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "Frameworks/Log/Show.h"
#include "tests/support/Child.h"

namespace {

// The messages the shutdown stand-in filed that name this test process as the caller.
std::vector<std::string> requestsOfThisProcess() {
    // The opening "(pid " belongs to the match: with the number alone, pid 12 would also match a
    // message that ends in 112).
    const std::string suffix = " (pid " + std::to_string(::getpid()) + ")";
    std::vector<std::string> messages;
    oslog::visitStoreRecords(oslog::storeFolder(), [&](const oslog::Record& record) {
        // The size check comes first because the subtraction after it is unsigned and would wrap
        // for a message shorter than the suffix.
        if (record.subsystem == "shutdown" && record.category == "power" && record.message.size() > suffix.size() &&
            record.message.compare(record.message.size() - suffix.size(), suffix.size(), suffix) == 0)
            messages.push_back(record.message);
        return true;
    });
    return messages;
}

// Reads the same kind of source as the tool, which takes its parent's name from that process's
// comm file, so both texts agree even where the name is cut short.
std::string ownName() {
    std::string name;
    std::getline(std::ifstream("/proc/self/comm"), name);
    return name;
}

TEST(ShutdownTool, RequestsAreOnlyLogged) {
    ASSERT_EQ(::geteuid(), 0u) << "the stand-in, as the platform's tool, serves root only";
    // This process may already have requests in the store, so the checks below count from here.
    const auto before = requestsOfThisProcess().size();
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-r", "now"}, "restart requested by "},
        {{"-h", "now"}, "halt requested by "},
        {{"now"}, "halt requested by "},
    };
    for (const auto& [arguments, message] : cases) {
        const auto result = bxtest::run(bxtest::Launch::program(SHUTDOWN_PROGRAM, arguments));
        EXPECT_EQ(result.status, 0) << arguments.front() << ": " << result.err;
        EXPECT_TRUE(result.out.empty() && result.err.empty()) << result.out << result.err;
    }
    const auto requests = requestsOfThisProcess();
    // Fatal, because the lines below index the list: with 4 earlier requests it must hold 7, and
    // the new ones are at 4, 5 and 6, in the order of the cases.
    ASSERT_EQ(requests.size(), before + 3);
    const std::string caller = ownName() + " (pid " + std::to_string(::getpid()) + ")";
    EXPECT_EQ(requests[before], "restart requested by " + caller);
    EXPECT_EQ(requests[before + 1], "halt requested by " + caller);
    EXPECT_EQ(requests[before + 2], "halt requested by " + caller);
}

TEST(ShutdownTool, AnythingElseIsRefused) {
    const auto before = requestsOfThisProcess().size();
    // The tool compares the whole argument list, so a missing, extra or joined word is enough for
    // refusal. The arguments are checked before the user, so these rows get the usage line even as
    // root.
    const std::vector<std::string> cases[] = {
        {}, {"-r"}, {"-r", "+5"}, {"-r", "now", "extra"}, {"-k", "now"}, {"-p", "now"}, {"reboot"}, {"-rnow"}};
    for (const auto& arguments : cases) {
        const auto result = bxtest::run(bxtest::Launch::program(SHUTDOWN_PROGRAM, arguments));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    // Not root: refused before anything is logged.
    const auto stranger = bxtest::run(bxtest::Launch::program(SHUTDOWN_PROGRAM, {"-r", "now"}).as(65534));
    EXPECT_EQ(stranger.status, 1);
    EXPECT_EQ(stranger.err, "shutdown: NOT super-user\n");
    // One count covers all nine refused runs, the eight rows and the one without root.
    EXPECT_EQ(requestsOfThisProcess().size(), before);
}

// Both programs' refusals end with 1, so the message tells the cases apart: the two known Finder
// requests get the exact "not available" text, and everything else, even another Finder command,
// gets the one about what is supported.
TEST(OsascriptTool, TheFinderIsNotAvailable) {
    for (const char* what : {"restart", "shut down"}) {
        const auto result = bxtest::run(
            bxtest::Launch::program(OSASCRIPT_PROGRAM, {"-e", std::string("tell application \"Finder\" to ") + what}));
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "osascript: Finder is not available\n");
    }
    const std::vector<std::string> others[] = {
        {}, {"-e", "tell application \"Finder\" to sleep"}, {"-e", "display dialog \"hi\""}, {"script.scpt"}};
    for (const auto& arguments : others) {
        const auto result = bxtest::run(bxtest::Launch::program(OSASCRIPT_PROGRAM, arguments));
        EXPECT_EQ(result.status, 1);
        EXPECT_NE(result.err.find("only the Finder's"), std::string::npos) << result.err;
    }
}

}  // namespace
