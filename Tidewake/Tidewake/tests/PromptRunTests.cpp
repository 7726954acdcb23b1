// The request's run: whether to prompt, the prompt's launch and retries, and what each answer does.
#include <fcntl.h>
#include <sys/stat.h>

#include "Tidewake/Tidewake/tests/TidewakeFixture.h"
#include "tests/support/FixedLog.h"

namespace tidewake::test {
namespace {

using PromptRun = TidewakeFixture;

// With both numbers 0 there is nobody to ask, so the restart is issued inside start(), which
// returns false. The exit callback is not called, hence the empty statuses(); main supplies the 0
// in that case.
TEST_F(PromptRun, NoInteractionRestartsAtOnceWithoutPrompt) {
    setConsoleUser(false);
    Tidewaker tidewaker(options(0, 0), setup());
    EXPECT_FALSE(tidewaker.start());
    EXPECT_EQ(log_.count("Forced reboot - no user interaction"), 1u);
    EXPECT_EQ(log_.count("Enforcing restart..."), 1u);
    EXPECT_EQ(shutdowns(), std::vector<std::string>{"-r now"});
    EXPECT_EQ(promptRuns(), 0u);
    EXPECT_TRUE(statuses().empty());
}

// The third argument makes the request prompt-only. With no prompt to show either, start() returns
// false and no shutdown command is run.
TEST_F(PromptRun, PromptOnlyWithoutInteractionEndsAtOnce) {
    Tidewaker tidewaker(options(0, 0, true), setup());
    EXPECT_FALSE(tidewaker.start());
    EXPECT_EQ(log_.count("No user interaction -> return ok immediately"), 1u);
    EXPECT_TRUE(shutdowns().empty());
}

// A mask other than 0 is enough to call for a prompt, even when the second number is 0. start()
// now returns true, and the status arrives through the callback once the prompt has answered.
TEST_F(PromptRun, MaskAloneStillPromptsAndConfirmationRestarts) {
    setConsoleUser(true);
    Tidewaker tidewaker(options(kShowCancel, 0), setup());
    EXPECT_TRUE(tidewaker.start());
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(promptRuns(), 1u);
    // The prompt ran as the console user, not as root.
    EXPECT_EQ(readLines(records_ / "runs"), std::vector<std::string>{std::to_string(kPromptUid)});
    EXPECT_EQ(log_.count("Prompting user nobody (uid 65534)"), 1u);
    EXPECT_EQ(log_.count("reboot confirmed by user"), 1u);
    EXPECT_EQ(shutdowns(), std::vector<std::string>{"-r now"});
}

// Unlike a request without interaction, this one wants a prompt but finds no user to show it to.
// It takes the path of a confirmed answer: start() returns true and the status comes through the
// callback.
TEST_F(PromptRun, NobodyAtTheConsoleCountsAsConfirmed) {
    setConsoleUser(false);
    {
        // The inner scope destroys this Tidewaker before the statuses are cleared for the second
        // request.
        Tidewaker tidewaker(options(1, 120), setup());
        EXPECT_TRUE(tidewaker.start());
        EXPECT_EQ(exitStatus(), 0);
    }
    EXPECT_EQ(log_.count("No user logged in -> treat as confirmed"), 1u);
    EXPECT_EQ(promptRuns(), 0u);
    EXPECT_EQ(shutdowns(), std::vector<std::string>{"-r now"});

    // A prompt-only request has nothing more to do.
    statuses_.clear();
    Tidewaker promptOnly(options(1, 120, true), setup());
    EXPECT_TRUE(promptOnly.start());
    EXPECT_EQ(exitStatus(), 0);
    // Still the one command of the first request: the record was not cleared, so a second restart
    // would make it 2.
    EXPECT_EQ(shutdowns().size(), 1u);
}

// 7 is outside the known answers 0 to 3, so it becomes an error object. Since the request is not
// prompt-only, the error does not stop the restart, and the status is 0 rather than 3.
TEST_F(PromptRun, UnknownAnswerIsAnErrorThatStillRestarts) {
    setConsoleUser(true);
    setPromptMode("exit 7");
    Tidewaker tidewaker(options(1, 120), setup());
    EXPECT_TRUE(tidewaker.start());
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(promptRuns(), 1u);
    EXPECT_EQ(log_.count("Unknown reboot prompt result 7"), 1u);
    EXPECT_EQ(log_.count("Code=7 \"Error launching reboot prompt: <unknown error>\""), 1u);
    EXPECT_EQ(log_.count("-> will continue to reboot"), 1u);
    EXPECT_EQ(shutdowns(), std::vector<std::string>{"-r now"});
}

// A prompt ended by a signal is started again, up to five runs in all: four log lines say
// retrying, the fifth says giving up. When the last end was by SIGKILL (9), it counts as a
// confirmation, so the status is 0. The request is prompt-only, so no restart follows.
TEST_F(PromptRun, PromptKilledFiveTimesCountsAsConsent) {
    setConsoleUser(true);
    setPromptMode("signal KILL");
    Tidewaker tidewaker(options(1, 120, true), setup());
    EXPECT_TRUE(tidewaker.start());
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_EQ(promptRuns(), 5u);
    EXPECT_EQ(log_.count("reboot prompt terminated abnormally [retrying]"), 4u);
    EXPECT_EQ(log_.count("reboot prompt terminated abnormally [giving up]"), 1u);
    EXPECT_EQ(log_.count("Unknown reboot prompt result nil"), 1u);
    EXPECT_EQ(log_.count("Treating termination due to unhandled signal 9 as reboot confirmation"), 1u);
    EXPECT_EQ(log_.count("reboot confirmed by user"), 1u);
}

// The same five runs as with SIGKILL, but a crash by SIGSEGV is not taken as consent. It ends as
// an error object, which gives a prompt-only request the status 3.
TEST_F(PromptRun, PromptCrashingFiveTimesIsAnError) {
    setConsoleUser(true);
    setPromptMode("signal SEGV");
    Tidewaker tidewaker(options(1, 120, true), setup());
    EXPECT_TRUE(tidewaker.start());
    EXPECT_EQ(exitStatus(), 3);
    EXPECT_EQ(promptRuns(), 5u);
    EXPECT_EQ(log_.count("Code=9667"), 1u);
    EXPECT_EQ(log_.count("Exiting with status error"), 1u);
    EXPECT_EQ(log_.count("Treating termination"), 0u);
    EXPECT_TRUE(shutdowns().empty());
}

// Runs each answer for an ordinary and a prompt-only request. The restart happens unless the user
// canceled or the request is prompt-only, while the status depends on the answer alone: 0, 1 and 2
// are passed on, and 3 becomes 0.
TEST_F(PromptRun, EveryAnswerGivesItsStatusAndAction) {
    struct Row {
        int answer;
        bool interactiveOnly;
        const char* line;
        bool restarts;
        int status;
    };
    const Row rows[] = {
        {0, false, "reboot confirmed by user", true, 0},
        {0, true, "reboot confirmed by user", false, 0},
        {1, false, "reboot canceled by user", false, 1},
        {1, true, "reboot canceled by user", false, 1},
        {2, false, "reboot prompt timed out -> assuming OK", true, 2},
        {2, true, "reboot prompt timed out -> assuming OK", false, 2},
        // The prompt's own error answer goes on as if confirmed; only an error object gives 3.
        {3, false, "reboot prompt got an error -> still continuing as if confirmed", true, 0},
        {3, true, "reboot prompt got an error -> still continuing as if confirmed", false, 0},
    };
    setConsoleUser(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.answer) + (row.interactiveOnly ? " interactive only" : ""));
        // The record of shutdown commands outlives a row. Without the removal, a restart from an
        // earlier row would be counted in this one.
        fs::remove(records_ / "shutdown");
        {
            // An old status left here could be taken for this row's answer by exitStatus(). mutex_
            // guards the list against the exit callback.
            std::lock_guard lock(mutex_);
            statuses_.clear();
        }
        // The log keeps growing over the rows, and the two rows of an answer share their text, so
        // only the increase by one is checked.
        const size_t before = log_.count(row.line);
        setPromptMode("exit " + std::to_string(row.answer));
        Tidewaker tidewaker(options(1, 120, row.interactiveOnly), setup());
        ASSERT_TRUE(tidewaker.start());
        EXPECT_EQ(exitStatus(), row.status);
        EXPECT_EQ(log_.count(row.line), before + 1);
        EXPECT_EQ(shutdowns().size(), row.restarts ? 1u : 0u);
    }
    // Four rows end with 0, yet this text is expected only twice, while both rows with status 2
    // log theirs. The line is therefore no count of the exits.
    EXPECT_EQ(log_.count("Exiting with status ok"), 2u);
    EXPECT_EQ(log_.count("Exiting with status timeout"), 2u);
}

TEST_F(PromptRun, MissingPromptIsAnErrorObject) {
    setConsoleUser(true);
    fs::remove_all(prompt_);
    Tidewaker tidewaker(options(1, 120, true), setup());
    // Logged before start() is called: the constructor already looks for the bundle. The failure
    // is not final there; start() still returns true and reports 3 through the callback.
    EXPECT_EQ(log_.count("Error locating Nudgebox"), 1u);
    EXPECT_TRUE(tidewaker.start());
    EXPECT_EQ(exitStatus(), 3);
    EXPECT_EQ(log_.count("Code=-54 \"Error getting prompter executable\""), 2u);  // where it failed, and the answer
}

// Fixes the order of the whole command: launchctl's part, then sudo's, then the prompt's own
// arguments. sudo gets -n so that it never waits for a password, and the # marks 65534 as a user
// ID, not a name.
TEST_F(PromptRun, PromptCommandLineCarriesOptionsLoggingAndLanguages) {
    setConsoleUser(true);
    writeLanguages({"de-CH", "en"});
    const OCRebootOptions request = options(1, 120);
    Tidewaker tidewaker(request, setup());
    const ConsoleUser user{"nobody", kPromptUid};
    const std::string json = request.jsonData();
    const BXLog& log = bxtest::programContext().log();
    const std::vector<std::string> expected{"asuser",
                                            "65534",
                                            BX_SUDO,
                                            "-n",
                                            "-u",
                                            "#65534",
                                            (prompt_ / "Contents/MacOS/Nudgebox").string(),
                                            "--options",
                                            json,
                                            "--log-subsystem",
                                            log.subsystem().value_or(""),
                                            "--log-persistence",
                                            std::to_string(log.persistenceLevel()),
                                            "--trace-enabled",
                                            log.traceLoggingEnabled() ? "true" : "false",
                                            "-AppleLanguages",
                                            "(de-CH,en)"};
    EXPECT_EQ(tidewaker.prompterArguments(user, json), expected);

    // What the prompt itself got after launchctl and sudo: everything from "--options" on, the JSON intact.
    ASSERT_TRUE(tidewaker.start());
    EXPECT_EQ(exitStatus(), 0);
    std::vector<std::string> got = readLines(records_ / "argv");
    // pop_back() on an empty vector is undefined, so the test has to stop here if nothing was
    // recorded.
    ASSERT_FALSE(got.empty());
    got.pop_back();  // --end--
    // The first seven entries, from "asuser" to the prompt's path, are used up on the way, so the
    // comparison begins at index 7, "--options". The JSON is then at index 1 of what the prompt
    // got.
    EXPECT_EQ(got, std::vector<std::string>(expected.begin() + 7, expected.end()));
    EXPECT_EQ(OCRebootOptions::fromJSON(got.at(1)).options, 1u);
}

TEST_F(PromptRun, LanguagesOnlyFromTheUsersOwnSmallPlainFile) {
    const ConsoleUser user{"nobody", kPromptUid};
    const fs::path file = home_ / "Library/Preferences/.GlobalPreferences.plist";
    Tidewaker tidewaker(options(1, 120), setup());

    writeLanguages({"de-CH", "en"});
    // The good file comes first: it shows that the lookup works, so that the empty results below
    // are due to each case's change.
    EXPECT_EQ(tidewaker.getPreferredLanguages(user), (std::vector<std::string>{"de-CH", "en"}));

    const fs::path elsewhere = dir_.path() / "other.plist";
    // The link's target is a valid file of the right owner, so that case can fail only because of
    // the link itself.
    fs::copy_file(file, elsewhere);
    ::chown(elsewhere.c_str(), kPromptUid, kPromptUid);
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"missing", [&] { fs::remove(file); }},
        {"a link", [&] { fs::remove(file), fs::create_symlink(elsewhere, file); }},
        {"a FIFO",
         [&] { fs::remove(file), ::mkfifo(file.c_str(), 0644), ::chown(file.c_str(), kPromptUid, kPromptUid); }},
        {"another owner's", [&] { writeLanguages({"de"}), ::chown(file.c_str(), 0, 0); }},
        {"1 MiB",
         [&] {
             // 1 << 20 is 1048576 bytes. truncate() lengthens the valid file with zero bytes up to
             // that size.
             writeLanguages({"de"});
             ::truncate(file.c_str(), 1 << 20);
         }},
        {"no languages",
         [&] {
             fs::remove(file);
             // A readable property list that lacks the languages. This case gives the "nil"
             // message counted at the end, not a read error.
             ASSERT_TRUE(ns::writePropertyListToFile(ns::Dictionary{{"Other", ns::Value(1)}}, file, nullptr, 0644));
             ::chown(file.c_str(), kPromptUid, kPromptUid);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const auto started = std::chrono::steady_clock::now();
        // Every case must give nullopt, not an empty list, and the command line then leaves out
        // -AppleLanguages altogether.
        EXPECT_EQ(tidewaker.getPreferredLanguages(user), std::nullopt);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));  // a FIFO never blocks
        const auto arguments = tidewaker.prompterArguments(user, "{}");
        EXPECT_EQ(std::count(arguments.begin(), arguments.end(), "-AppleLanguages"), 0);
    }
    // Five of the six cases are read errors, and the last one is the file without languages. The
    // counts are lower bounds because building the command line may look the languages up again.
    EXPECT_GE(log_.count("Error reading preferred languages for user nobody: "), 5u);
    EXPECT_GE(log_.count("Could not determine preferred languages for user nobody: nil"), 1u);
}

TEST_F(PromptRun, DoubleClickStartsThePromptsAboutWindow) {
    Tidewaker tidewaker(OCRebootOptions(), setup());
    tidewaker.runForUserDoubleClick();
    // runForUserDoubleClick() does not hand back the prompt's end, so the test waits for both
    // recorded lines; "--end--" shows that the record is complete.
    ASSERT_TRUE(waitFor([&] { return readLines(records_ / "argv").size() >= 2; }));
    EXPECT_EQ(readLines(records_ / "argv"), (std::vector<std::string>{"--about", "--end--"}));

    fs::remove_all(prompt_);
    Tidewaker without(OCRebootOptions(), setup());
    // With the bundle gone the call only logs the error and returns.
    without.runForUserDoubleClick();
    EXPECT_EQ(log_.count("Error locating prompter bundle"), 1u);
}

// loc-validation as the first argument decides by itself, whatever the user and the parent. A
// double-click needs three things at once: no arguments, a user other than root, and parent 1. The
// last three rows each break one of them and fall back to commandLine.
TEST(TidewakeEntry, ModeByFirstArgumentUserAndParent) {
    struct Row {
        std::vector<std::string> arguments;
        uid_t uid;
        pid_t parent;
        EntryMode mode;
    };
    const Row rows[] = {
        {{"Tidewake", "loc-validation"}, 0, 77, EntryMode::locValidation},
        {{"Tidewake", "loc-validation", "--user", "x"}, 501, 1, EntryMode::locValidation},
        {{"Tidewake", "-s", "1", "loc-validation"}, 0, 77, EntryMode::commandLine},
        {{"Tidewake"}, 501, 1, EntryMode::doubleClick},
        {{"Tidewake"}, 0, 1, EntryMode::commandLine},
        {{"Tidewake"}, 501, 77, EntryMode::commandLine},
        {{"Tidewake", "-h"}, 501, 1, EntryMode::commandLine},
    };
    for (const Row& row : rows)
        EXPECT_EQ(entryMode(row.arguments, row.uid, row.parent), row.mode) << row.arguments.size();
}

TEST(TidewakeEntry, ExitCodeTexts) {
    EXPECT_EQ(exitCodeText(0), "ok");
    EXPECT_EQ(exitCodeText(1), "cancel");
    EXPECT_EQ(exitCodeText(2), "timeout");
    EXPECT_EQ(exitCodeText(3), "error");
    EXPECT_EQ(exitCodeText(4), "aborted");
    // Numbers outside 0 to 4, negative ones included, keep their value in the text.
    EXPECT_EQ(exitCodeText(9), "unknown <9>");
    EXPECT_EQ(exitCodeText(-1), "unknown <-1>");
}

}  // namespace
}  // namespace tidewake::test
