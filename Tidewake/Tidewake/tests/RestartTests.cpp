// The graceful attempts from the user's session, their deadline and notices, and the enforcement.
#include <algorithm>
#include <cmath>
#include <future>

#include "Tidewake/Tidewake/tests/TidewakeFixture.h"

namespace tidewake::test {
namespace {

using Restart = TidewakeFixture;

// The cap is applied first and the minimum after it: 600 is cut to 300, 180 and 61 stay as they
// are, and 30 is raised to 60. A latest reboot time already two minutes past (-120) therefore
// still leaves 60 seconds for graceful attempts.
TEST_F(Restart, DeadlineIsAtMostTheWaitAndAtLeastTheMinimum) {
    TidewakerSetup s = setup();
    s.gracefulRebootWaitTime = 300;
    s.minimumTimeForGracefulRebootAttempts = 60;
    struct Row {
        double latestFromNow;
        double deadlineFromNow;
    };
    const Row rows[] = {{600, 300}, {180, 180}, {30, 60}, {-120, 60}, {61, 61}};
    for (const Row& row : rows) {
        OCRebootOptions o = options(1, 120);
        o.latestRebootTime = ns::Date::now().dateByAddingTimeInterval(row.latestFromNow);
        Tidewaker tidewaker(o, s);
        const double got = tidewaker.calculateGracefulRebootTimeout().timeIntervalSinceNow();
        // The rows count from a clock reading taken before the call and the result is measured
        // after it, hence the tolerance of a second.
        EXPECT_NEAR(got, row.deadlineFromNow, 1.0) << row.latestFromNow;
    }
}

TEST_F(Restart, CancelWithTimeLeftRetriesThenLogoutEnforces) {
    // The graceful path needs somebody at the console; without the seat file the flow has no
    // user's session to ask.
    setConsoleUser(true);
    TidewakerSetup s = setup();
    // Twenty seconds leave room for a retry after the cancellation, as setup() puts one second
    // between attempts.
    s.gracefulRebootWaitTime = 20;
    Tidewaker tidewaker(options(0, 0), s);
    // rebootOrShutdown blocks until the flow is over, so it runs on its own thread while this one
    // plays the user. The future is declared after the tidewaker it refers to: if an assertion
    // leaves the test early, the future's destructor waits for the call before the tidewaker is
    // destroyed.
    auto done = std::async(std::launch::async, [&] { tidewaker.rebootOrShutdown(false); });
    ASSERT_TRUE(waitFor([&] { return finderAttempts() == 1; }));
    // The recording script joins its arguments with spaces, so "-e" and the script text that
    // follows it appear as one line.
    EXPECT_EQ(readLines(records_ / "osascript"), std::vector<std::string>{"-e tell application \"Finder\" to restart"});
    // The notification is posted after the waiting line is logged, because one sent earlier could
    // come before the flow listens for an answer. The second attempt waits for the same line to
    // reach a count of two.
    ASSERT_TRUE(waitFor([&] { return log_.count("Now waiting for reboot to happen...") == 1; }));
    post(PowerNotificationType::logoutCanceled);
    ASSERT_TRUE(waitFor([&] { return finderAttempts() == 2; }));
    ASSERT_TRUE(waitFor([&] { return log_.count("Now waiting for reboot to happen...") == 2; }));
    // Past this point a logout can no longer be cancelled, so the second wait ends here and the
    // flow goes on to the enforcement instead of a third attempt.
    post(PowerNotificationType::logoutPointOfNoReturn);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);

    const std::vector<Notice> shown = notices();
    // The cancellation brings the retry notice with its 30 second countdown, the enforcement the
    // final one with 10. The fixture's alert returns at once, so the test sits through neither.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].header, "The computer still needs to be restarted.");
    EXPECT_EQ(shown[0].message,
              "Press \"OK\" to retry now. If you do nothing, the next restart attempt will start in 30 seconds.");
    EXPECT_EQ(shown[0].seconds, 30);
    EXPECT_EQ(shown[1].header, "The computer is going to restart.");
    EXPECT_EQ(shown[1].message,
              "Press \"OK\" to restart now. If you do nothing, your computer is going to restart in 10 seconds.");
    EXPECT_EQ(shown[1].seconds, 10);
    EXPECT_EQ(log_.count("Graceful restart was canceled"), 1u);
    EXPECT_EQ(log_.count("Graceful restart was terminated by logout"), 1u);
    // The name and number come from the seat file's uid, looked up through the fixture's
    // accountOf.
    EXPECT_EQ(log_.count("Attempting graceful restart from user context nobody (65534)..."), 2u);
    // Two graceful attempts still end in a single forced restart.
    EXPECT_EQ(shutdowns(), std::vector<std::string>{"-r now"});
}

TEST_F(Restart, CancelTooLateEnforces) {
    setConsoleUser(true);
    TidewakerSetup s = setup();
    s.gracefulRebootWaitTime = 4;
    // With a deadline of 4 seconds, an attempt 30 seconds after the cancellation would fall beyond
    // it, so the flow must enforce instead of asking again.
    s.intervalBetweenGracefulRebootAttempts = 30;
    Tidewaker tidewaker(options(0, 0), s);
    auto done = std::async(std::launch::async, [&] { tidewaker.rebootOrShutdown(false); });
    ASSERT_TRUE(waitFor([&] { return log_.count("Now waiting for reboot to happen...") == 1; }));
    post(PowerNotificationType::logoutCanceled);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(finderAttempts(), 1u);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].header, "The computer is going to restart.");
    EXPECT_EQ(notices()[0].seconds, 10);
    // A cancellation with no room for another attempt is reported as running out of time, and the
    // one notice is the final one, not the offer to retry.
    EXPECT_EQ(log_.count("Graceful restart did not finish in time"), 1u);
    EXPECT_EQ(shutdowns(), std::vector<std::string>{"-r now"});
}

TEST_F(Restart, NoAnswerUntilTheDeadline) {
    setConsoleUser(true);
    TidewakerSetup s = setup();
    s.gracefulRebootWaitTime = 3;
    // Wait and minimum are both 3 and the latest reboot time is an hour away, so the deadline is 3
    // seconds whichever bound decides.
    s.minimumTimeForGracefulRebootAttempts = 3;
    Tidewaker tidewaker(options(0, 0), s);
    const auto started = std::chrono::steady_clock::now();
    // Nothing has to be posted during the wait, so the call can run on the test's own thread.
    tidewaker.rebootOrShutdown(false);
    // The wait ends at the deadline, three seconds after the start, give or take the rounding to seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    EXPECT_EQ(log_.count("Graceful restart did not finish in time"), 1u);
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(shutdowns(), std::vector<std::string>{"-r now"});
}

TEST_F(Restart, FinderFailingEnforcesAtOnce) {
    setConsoleUser(true);
    // The osascript script reads this file for its exit status, so the request is still recorded
    // but then fails with 1.
    writeText(dir_.path() / "tools/osascript.status", "1\n");
    Tidewaker tidewaker(options(0, 0), setup());
    const auto started = std::chrono::steady_clock::now();
    tidewaker.rebootOrShutdown(false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(log_.count("Error trying graceful restart: 1 unknown error"), 1u);
    // A request that fails outright goes straight to the enforcement, without the notice that a
    // cancelled or unanswered one brings.
    EXPECT_TRUE(notices().empty());
    EXPECT_EQ(shutdowns(), std::vector<std::string>{"-r now"});
}

TEST_F(Restart, ShutDownHalts) {
    // With no console user there is nobody to ask, so start() goes directly to the enforcement.
    // With reboot set to false, shutdown gets -h in place of -r.
    setConsoleUser(false);
    OCRebootOptions o = options(0, 0);
    o.reboot = false;
    Tidewaker tidewaker(o, setup());
    EXPECT_FALSE(tidewaker.start());
    EXPECT_EQ(log_.count("Enforcing shut down..."), 1u);
    EXPECT_EQ(shutdowns(), std::vector<std::string>{"-h now"});
}

TEST_F(Restart, NoticesInTheUsersLanguageFromThePromptsTables) {
    // An empty table is enough to make English a language the bundle offers; its texts then fall
    // back to their keys.
    writeStrings("en", {});
    writeStrings("de",
                 {{"The computer still needs to be shut down.", "Der Computer muss noch ausgeschaltet werden."},
                  {"Press \"OK\" to retry now. If you do nothing, the next shut down attempt will start in %@.",
                   "Drücken Sie \"OK\", um es jetzt erneut zu versuchen. Sonst startet der nächste Versuch in %@."}});
    writeLanguages({"de-CH", "en"});
    OCRebootOptions o = options(0, 0);
    o.reboot = false;
    Tidewaker tidewaker(o, setup());
    // The user is handed over directly, so this test needs no seat file.
    const ConsoleUser user{"nobody", kPromptUid};
    tidewaker.showGracefulRebootFailedNotification(true, user, false, "shut down");
    ASSERT_EQ(notices().size(), 1u);
    EXPECT_EQ(notices()[0].header, "Der Computer muss noch ausgeschaltet werden.");
    // The duration put in for %@ is in German as well, though the table holds no entry for it.
    EXPECT_EQ(notices()[0].message,
              "Drücken Sie \"OK\", um es jetzt erneut zu versuchen. Sonst startet der nächste Versuch in 30 Sekunden.");
    EXPECT_EQ(log_.count("Preferred languages for user nobody: [\"de-CH\", \"en\"]"), 1u);
    // A text the table lacks stays the key; without languages the bundle's own choice (English) serves.
    tidewaker.showGracefulRebootFailedNotification(false, user, true, "shut down");
    // Sentence and duration are localized separately: the sentence falls back to its English key
    // while the duration keeps to the chosen German, which gives "10 Sekunden" inside an English
    // text.
    EXPECT_EQ(notices()[1].header, "The computer is going to shut down.");
    EXPECT_EQ(notices()[1].message,
              "Press \"OK\" to shut down now. If you do nothing, your computer is going to shut "
              "down in 10 Sekunden.");
    // The languages are read again for each notice, so removing the file between two calls takes
    // effect on the same tidewaker.
    fs::remove(home_ / "Library/Preferences/.GlobalPreferences.plist");
    tidewaker.showGracefulRebootFailedNotification(true, user, false, "shut down");
    EXPECT_EQ(notices()[2].header, "The computer still needs to be shut down.");
    EXPECT_NE(notices()[2].message.find("in 30 seconds."), std::string::npos);
    EXPECT_EQ(log_.count("Preferred languages for user nobody: <none>"), 1u);
}

TEST_F(Restart, NoticeThatCannotBeShownIsOnlyLogged) {
    TidewakerSetup s = setup();
    // This replaces the fixture's recording alert, so the log line is the one trace the notice
    // leaves.
    s.showAlert = [](double, const std::string&, const std::string&) { return sys::AlertResult::failed; };
    Tidewaker tidewaker(options(0, 0), s);
    tidewaker.showGracefulRebootFailedNotification(false, ConsoleUser{"nobody", kPromptUid}, false, "restart");
    EXPECT_EQ(log_.count("error showing required notification: -1"), 1u);
}

TEST_F(Restart, DurationTexts) {
    // The empty tables just make both languages available; the unit words in the rows cannot come
    // from them.
    writeStrings("en", {});
    writeStrings("de", {});
    const std::optional<fs::path> bundle = prompt_;
    const std::vector<std::string> de{"de-CH", "en"};
    const std::vector<std::string> en{"en"};
    struct Row {
        double seconds;
        bool withSeconds;
        UnitsStyle style;
        const std::vector<std::string>* languages;
        const char* text;
    };
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds. Units that are zero drop out (3600 is "1
    // hour"), but a zero duration keeps "0 seconds". Without seconds the value is rounded to the
    // nearest minute with halves going up: 90 gives 2 minutes, 30 gives 1, and 3725 gives 1:02.
    const Row rows[] = {
        {30, true, UnitsStyle::full, &en, "30 seconds"},
        {30, true, UnitsStyle::full, &de, "30 Sekunden"},
        {10, true, UnitsStyle::full, &de, "10 Sekunden"},
        {3725, true, UnitsStyle::full, &en, "1 hour, 2 minutes, 5 seconds"},
        {3725, true, UnitsStyle::full, &de, "1 Stunde, 2 Minuten und 5 Sekunden"},
        {3600, true, UnitsStyle::full, &en, "1 hour"},
        {90, false, UnitsStyle::full, &en, "2 minutes"},
        {30, false, UnitsStyle::full, &en, "1 minute"},
        {0, true, UnitsStyle::full, &en, "0 seconds"},
        {125, true, UnitsStyle::shortStyle, &en, "2 min, 5 sec"},
        {125, true, UnitsStyle::abbreviated, &en, "2m 5s"},
        {30, true, UnitsStyle::positional, &en, "0:30"},
        {3725, true, UnitsStyle::positional, &de, "1:02:05"},
        {3725, false, UnitsStyle::positional, &en, "1:02"},
    };
    for (const Row& row : rows) {
        const std::string text = formatTimeInterval(row.seconds, row.withSeconds, row.style, bundle, *row.languages);
        EXPECT_EQ(text, row.text) << row.seconds << " style " << static_cast<int>(row.style);
        if (!row.withSeconds) {
            EXPECT_EQ(text.find("second"), std::string::npos);
            EXPECT_EQ(text.find("Sekunde"), std::string::npos);
        }
    }
    // A duration no formatter can take.
    EXPECT_EQ(formatTimeInterval(std::nan(""), true, UnitsStyle::full, bundle, en), "00:00");
    // The exact number of hours for so large a value is left open; the checks below hold just its
    // shape.
    const std::string huge = formatTimeInterval(1e300, true, UnitsStyle::full, bundle, en);
    // Hours, then two digits of minutes (no <regex>: it cost this batch about 5 s of compile CPU).
    const size_t colon = huge.find(':');
    // An empty part does not count as digits, so a text that starts with the colon fails.
    const auto digits = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    ASSERT_NE(colon, std::string::npos) << huge;
    EXPECT_TRUE(digits(huge.substr(0, colon))) << huge;
    // The length is compared first, which keeps both index reads inside the string. A first digit
    // of at most 5 keeps the minutes below 60.
    EXPECT_TRUE(huge.size() == colon + 3 && huge[colon + 1] >= '0' && huge[colon + 1] <= '5' &&
                digits(huge.substr(colon + 2)))
        << huge;
}

// "de-CH" falls back to its bare language, "pt_BR" matches in spite of the underscore, and "EN-us"
// in spite of its case once "fr" has found nothing. "Base" is never a fallback: without a match
// the result is nullopt.
TEST(TidewakeLocalizations, MatchPreferredLanguages) {
    const std::vector<std::string> offered{"Base", "de", "en", "pt-BR"};
    EXPECT_EQ(matchLocalization({"de-CH", "en"}, offered), "de");
    EXPECT_EQ(matchLocalization({"pt_BR"}, offered), "pt-BR");
    EXPECT_EQ(matchLocalization({"fr", "EN-us"}, offered), "en");
    EXPECT_EQ(matchLocalization({"fr"}, offered), std::nullopt);
    EXPECT_EQ(matchLocalization({}, offered), std::nullopt);
}

}  // namespace
}  // namespace tidewake::test
