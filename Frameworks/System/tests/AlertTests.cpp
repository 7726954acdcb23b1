/*
 * Checks how an alert is shown, by running the real command chain with small shell scripts in
 * place of the system tools. Tools writes the scripts and starts the ShowAlert child with the
 * environment that selects them; each script records its arguments and hands over to the next, and
 * the last one's exit status decides what the child prints. The time-out limits are tested on the
 * command alone, without starting anything.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Frameworks/System/Alert.h"
#include "Frameworks/System/Users.h"
#include "tests/support/Child.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Runs in a process of its own, so the tools folder set for it does not touch the test's
// environment. The result goes back as a word on the output; the exit status is 0 even for a
// failed alert.
BX_TEST_CHILD(ShowAlert) {
    const auto result = sys::displayAlert(std::stod(arguments.at(0)), "Restart required", "Soon.", "");
    std::cout << (result == sys::AlertResult::dismissed  ? "dismissed"
                  : result == sys::AlertResult::timedOut ? "timedOut"
                                                         : "failed")
              << std::endl;
    return 0;
}

// Stand-in tools that record their arguments and pass on to the next, as launchctl asuser and sudo do; the
// notice ends with the status in the folder's "status" file.
struct Tools {
    Tools() {
        // shift 2 drops "asuser" and the uid, so exec starts the sudo script with what is left.
        script("launchctl", "echo \"launchctl $*\" >> \"$BXT_RECORD\"\nshift 2\nexec \"$@\"\n");
        // shift 3 drops "-n", "-u" and "#uid", which leaves the notice and its arguments.
        script("sudo", "echo \"sudo $1 $2 $3\" >> \"$BXT_RECORD\"\nshift 3\nexec \"$@\"\n");
        script("usernotice", "echo \"usernotice $*\" >> \"$BXT_RECORD\"\nexit $(cat \"$(dirname \"$0\")/status\")\n");
    }
    void script(const std::string& name, const std::string& body) {
        std::ofstream(folder / name) << "#!/bin/sh\n" << body;
        ::chmod((folder / name).c_str(), 0755);
    }
    std::string run(const std::string& status, const std::string& timeout) {
        // Rewritten for each run, since the notice script reads it only when it exits.
        std::ofstream(folder / "status") << status << "\n";
        auto launch = bxtest::Launch::self("ShowAlert", {timeout});
        launch.set("BX_TOOLS_DIR", folder.path().string()).set("BXT_RECORD", record.string());
        const auto result = bxtest::run(launch);
        EXPECT_EQ(result.status, 0) << result.err;
        return result.out;
    }
    bxtest::TempDir folder{"alert-tools", 0755};
    bxtest::TempDir scratch{"alert-record"};
    // Built from scratch, so it must stay declared after it.
    fs::path record = scratch / "record";
};

TEST(DisplayAlert, RunsTheNoticeAsTheConsoleUserThroughAsuserAndSudo) {
    Tools tools;
    const std::pair<const char*, const char*> cases[] = {
        {"0", "dismissed\n"}, {"2", "timedOut\n"}, {"1", "failed\n"}, {"64", "failed\n"}};
    // Only 0 and 2 have a meaning of their own; other statuses count as failed.
    for (const auto& [status, expected] : cases) EXPECT_EQ(tools.run(status, "2.5"), expected) << status;

    const std::string uid = std::to_string(sys::consoleUserID());
    std::ifstream in(tools.record);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) lines.push_back(line);
    // Four runs of three scripts each append 12 lines. ASSERT stops the test here, before a
    // shorter list is indexed.
    ASSERT_EQ(lines.size(), 12u);
    const fs::path folder = tools.folder.path();
    // "$*" joins the arguments with blanks, so the header appears without quotes. The time-out of
    // 2.5 seconds is rounded up to 3.
    EXPECT_EQ(lines[0], "launchctl asuser " + uid + " " + (folder / "sudo").string() + " -n -u #" + uid + " " +
                            (folder / "usernotice").string() +
                            " --header Restart required --message Soon. --button OK --timeout 3");
    EXPECT_EQ(lines[1], "sudo -n -u #" + uid);
    EXPECT_EQ(lines[2], "usernotice --header Restart required --message Soon. --button OK --timeout 3");
}

TEST(DisplayAlert, TheTimeOutIsWholeSecondsFromOneToADay) {
    // Zero, negative and not-a-number values give the least time, 1 second; huge and infinite ones
    // give 86400, which is 24 * 60 * 60.
    const std::pair<double, const char*> cases[] = {{2.5, "3"}, {60, "60"},      {0, "1"},           {-5, "1"},
                                                    {NAN, "1"}, {1e12, "86400"}, {INFINITY, "86400"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(sys::alertCommand(501, seconds, "h", "m", "OK").back(), text) << seconds;
    const auto command = sys::alertCommand(501, 5, "h", "m", "");
    // Element 3 is the path of sudo, which depends on the machine, so it is compared with itself.
    EXPECT_EQ(std::vector<std::string>(command.begin() + 1, command.begin() + 7),
              (std::vector<std::string>{"asuser", "501", command[3], "-n", "-u", "#501"}));
    // An empty button text becomes "OK".
    EXPECT_EQ(command[13], "OK");
}

}  // namespace
