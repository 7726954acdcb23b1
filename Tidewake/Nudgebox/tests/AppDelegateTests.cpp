// The prompt's behaviour with a fake window, timers the test fires and a clock it moves.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <map>

#include "Tidewake/Nudgebox/AppDelegate.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"

namespace nudgebox {
namespace {

// Harness clocks begin here and request() counts the latest restart time from it, so a latestIn of
// 120 is reached by advancing 120 s in total after the launch.
const ns::Date kStart = ns::Date::dateWithTimeIntervalSinceReferenceDate(800000000);

// Stands in for the window by keeping the last values the delegate handed over, so a test reads
// the state instead of drawing it. The number of present() calls is kept beside the visible flag,
// which tells a prompt that was never shown from one shown and hidden again.
struct FakeView : PromptView {
    void setContent(const PromptContent& c) override { content = c; }
    void setCountdown(const std::string& l, const std::string& b) override {
        line = l;
        badge = b;
    }
    void setPostpone(const PostponeControls& c) override { postpone = c; }
    void present() override {
        visible = true;
        ++presented;
    }
    void hide() override { visible = false; }
    // Unlike hide(), which a postponement uses, this leaves a mark that is not reset, so tests can
    // tell the prompt's final removal from a temporary one.
    void orderOut() override {
        visible = false;
        orderedOut = true;
    }
    bool promptVisible() const override { return visible; }
    // The callback is stored, not run: the alert stays open until press() answers it or
    // closeAlert() drops it unanswered.
    void showAlert(const AlertTexts& a, std::function<void(int)> d) override {
        alert = a;
        done = std::move(d);
    }
    void closeAlert() override {
        alert.reset();
        done = nullptr;
    }
    void showAbout(const AboutTexts& a, bool) override { about = a; }
    bool aboutVisible() const override { return about.has_value(); }
    // Accepts whatever it is given, so a fallback to the standard icon seen in a test cannot come
    // from the view refusing the file.
    bool loadIcon(const IconChoice& icon) override {
        loadedIcon = icon;
        return true;
    }
    // Presses a button of the shown alert.
    void press(int button) {
        // The callback is taken out and the alert cleared before it runs, because the answer may
        // itself show or close an alert, and clearing afterwards would wipe out that new state. An
        // alert must be open: calling an empty std::function throws.
        auto d = std::move(done);
        alert.reset();
        d(button);
    }

    PromptContent content;
    std::string line, badge;
    PostponeControls postpone;
    bool visible = false, orderedOut = false;
    int presented = 0;
    std::optional<AlertTexts> alert;
    std::function<void(int)> done;
    std::optional<AboutTexts> about;
    std::optional<IconChoice> loadedIcon;
};

// Nothing fires by itself here. Harness::advance() looks through the entries, moves the clock and
// calls the callbacks, so a test of an hour's countdown takes no real time.
struct FakeTimers : Timers {
    struct Entry {
        ns::Date due;
        double seconds;
        bool repeats;
        std::function<void()> fire;
    };
    Id start(double seconds, bool repeats, std::function<void()> fire) override {
        // Ids count up from 1, so 0 is not handed out, and an id is not used again after its timer
        // is gone. The due time is read from the test's clock, which therefore must be set before
        // the first start.
        entries[++last] = {now().dateByAddingTimeInterval(seconds), seconds, repeats, std::move(fire)};
        return last;
    }
    // Erasing an id that is no longer in the map does nothing, so a one-shot timer's callback may
    // invalidate its own id although advance() has already removed it.
    void invalidate(Id id) override { entries.erase(id); }
    std::function<ns::Date()> now;
    std::map<Id, Entry> entries;
    Id last = 0;
};

// One prompt process: the delegate with its fake window, timers, main queue and clock.
struct Harness {
    Harness() {
        // The callbacks capture this harness by address, and the delegate gets pointers to its
        // members, so a Harness must stay where it was built and not be copied or moved.
        timers_.now = [this] { return now_; };
        AppEnvironment env;
        env.now = [this] { return now_; };
        // Blocks wait in a queue until runMain(), which lets a test look at the state between a
        // call and the work it put off.
        env.onMain = [this](std::function<void()> block) { main_.push_back(std::move(block)); };
        // Statuses are collected instead of ending the process, so a prompt that answered twice
        // would show up as a second element.
        env.exit = [this](int status) { exits_.push_back(status); };
        env.view = &view_;
        env.timers = &timers_;
        env.installHangupHandler = [this](std::function<void()> handler) { hangup_ = std::move(handler); };
        env.about = {"Nudgebox", "Version: 1.0 (1.0)", "Copyright"};
        delegate_ = std::make_unique<AppDelegate>(std::move(env));
    }

    void runMain() {
        while (!main_.empty()) {
            // The block leaves the queue before it runs, since it may queue further blocks. The
            // loop goes on until those have run too.
            auto block = std::move(main_.front());
            main_.pop_front();
            block();
        }
    }
    // Moves the clock on, firing due timers in order as the main loop would.
    void advance(double seconds) {
        // The end is fixed before any timer fires, because the clock moves step by step below.
        // With a repeating timer of 1 s, advance(3) fires it at 1, 2 and 3 s: a timer due exactly
        // at the end still counts.
        const ns::Date end = now_.dateByAddingTimeInterval(seconds);
        for (;;) {
            auto next = timers_.entries.end();
            // Finds the earliest timer due by the end. The comparison is strict and the map is
            // ordered by id, so of two due at the same moment the one started first wins. The
            // search begins anew after each firing, as a callback may start or invalidate timers.
            for (auto it = timers_.entries.begin(); it != timers_.entries.end(); ++it)
                if (it->second.due.timeIntervalSinceDate(end) <= 0 &&
                    (next == timers_.entries.end() || it->second.due.timeIntervalSinceDate(next->second.due) < 0))
                    next = it;
            if (next == timers_.entries.end()) break;
            // The clock stands at the due time while the callback runs, so the time left it
            // computes is that of its own second and not of the end of the whole step.
            now_ = next->second.due;
            // A copy, because the callback may invalidate its own timer, which would destroy the
            // stored function while it is running.
            auto fire = next->second.fire;
            // The entry is renewed or removed before the call, so a callback that stops its own
            // repeating timer is not undone afterwards. The next time is reckoned from the due
            // time and does not drift. A repeating interval of 0 would keep this loop from ending.
            if (next->second.repeats)
                next->second.due = now_.dateByAddingTimeInterval(next->second.seconds);
            else
                timers_.entries.erase(next);
            fire();
            runMain();
        }
        now_ = end;
        runMain();
    }
    // Sends the request through its JSON form, as the command line would, so encoding and decoding
    // are covered as well. An empty result means the start went on; a status the prompt ends with
    // later, even a time-out at once, arrives in exits_ instead.
    std::optional<int> launch(const OCRebootOptions& options) {
        auto failed = delegate_->applicationDidFinishLaunching({"Nudgebox", "--options", options.jsonData()});
        runMain();
        return failed;
    }
    OCRebootOptions request(uint64_t mask, double initial, double increment, double latestIn) {
        OCRebootOptions options;
        options.reboot = true;
        options.options = mask;
        options.initialTime = initial;
        options.incrementTime = increment;
        options.latestRebootTime = kStart.dateByAddingTimeInterval(latestIn);
        return options;
    }

    bxtest::LogLines log_;
    ns::Date now_ = kStart;
    FakeView view_;
    FakeTimers timers_;
    std::deque<std::function<void()>> main_;
    std::vector<int> exits_;
    std::function<void()> hangup_;
    // Declared last and so destroyed first, while the view, timers and queue it was given still
    // exist.
    std::unique_ptr<AppDelegate> delegate_;
};

// Each test gets a new harness through the fixture. Tests that go through several prompts build a
// Harness for each, since an answered prompt takes no second answer.
class AppDelegateTest : public ::testing::Test, public Harness {};

TEST_F(AppDelegateTest, OptionsThatAreNoRequestEndTheStartWithThreeAndShowNothing) {
    // The second is good JSON that lacks what a request needs. The last is well-formed too, an
    // empty object after 71680 blanks, 71682 bytes in all.
    const std::vector<std::string> bad[] = {
        {"Nudgebox", "--options", "\xff\xfe"},
        {"Nudgebox", "--options", "{\"initialTime\": 5}"},
        {"Nudgebox", "--options", "not json"},
        {"Nudgebox", "--options", std::string(70 * 1024, ' ') + "{}"},
    };
    // The status comes back as the return value, before any main loop is needed, and not through
    // the exit callback.
    for (const auto& arguments : bad) EXPECT_EQ(delegate_->applicationDidFinishLaunching(arguments), 3);
    runMain();
    EXPECT_EQ(view_.presented, 0);
    EXPECT_FALSE(view_.about);
    EXPECT_EQ(log_.count("Error getting JSON data from options arguments"), 1u);
    EXPECT_EQ(log_.count("Error decoding options from argument: "), 3u);
}

TEST_F(AppDelegateTest, WithoutOptionsTheAboutWindowAndItsClosingEnds) {
    // An "--options" with no value after it counts as no options: it leads to the about window,
    // not to the start error.
    for (const auto& arguments :
         std::vector<std::vector<std::string>>{{"Nudgebox", "--about"}, {"Nudgebox", "--options"}, {"Nudgebox"}}) {
        Harness fresh;
        EXPECT_EQ(fresh.delegate_->applicationDidFinishLaunching(arguments), std::nullopt);
        ASSERT_TRUE(fresh.view_.about);
        EXPECT_EQ(fresh.view_.about->version, "Version: 1.0 (1.0)");
        EXPECT_EQ(fresh.view_.presented, 0);
        fresh.delegate_->windowClosed();
        EXPECT_TRUE(fresh.exits_.empty());  // asynchronously
        fresh.runMain();
        EXPECT_EQ(fresh.exits_, std::vector<int>{0});
    }
}

TEST_F(AppDelegateTest, CountdownStartsAtTheEarlierOfInitialTimeAndLatest) {
    // initialTime 300, latest 120 s ahead: 2 minutes.
    ASSERT_EQ(launch(request(4, 300, 0, 120)), std::nullopt);
    EXPECT_EQ(view_.line, "The restart will automatically start in 2 minutes.");
    EXPECT_EQ(view_.badge, "2:00");
    EXPECT_TRUE(view_.visible);
    EXPECT_TRUE(view_.content.cancelVisible);
    // 120 − 61 leaves 59 s, just under the minute where the badge changes from the positional to
    // the abbreviated form.
    advance(61);
    EXPECT_EQ(view_.line, "The restart will automatically start in 59 seconds.");
    EXPECT_EQ(view_.badge, "59s");
    EXPECT_TRUE(exits_.empty());
    advance(59);
    EXPECT_EQ(exits_, std::vector<int>{2});
    EXPECT_EQ(log_.count("User did not respond to reboot prompt in time -> completing prompt"), 1u);
    EXPECT_EQ(log_.count("Terminating with exit value 2"), 1u);
    // A timer left running after the answer could fire into a prompt that has already ended.
    EXPECT_TRUE(timers_.entries.empty());
}

TEST_F(AppDelegateTest, MaskOneWithoutInitialTimeTimesOutAtOnceWithoutPostpone) {
    // The earlier of 0 s and 3600 s is now, so the time is up as soon as the prompt starts. The
    // request itself is valid, hence the empty result of launch().
    ASSERT_EQ(launch(request(1, 0, 300, 3600)), std::nullopt);
    EXPECT_FALSE(view_.postpone.buttonVisible);
    EXPECT_FALSE(view_.content.cancelVisible);
    EXPECT_EQ(exits_, std::vector<int>{2});
}

TEST_F(AppDelegateTest, AnswersEndWithTheirStatus) {
    struct Case {
        uint64_t mask;
        std::function<void(AppDelegate&)> answer;
        // Empty means that the prompt is still waiting.
        std::vector<int> exits;
    };
    const Case cases[] = {
        {4, [](AppDelegate& d) { d.okPressed(); }, {0}},
        {4, [](AppDelegate& d) { d.cancelPressed(); }, {1}},
        // Escape without Cancel shown does nothing.
        {0, [](AppDelegate& d) { d.cancelPressed(); }, {}},
        // A second answer after the first is no answer.
        {4,
         [](AppDelegate& d) {
             d.okPressed();
             d.cancelPressed();
         },
         {0}},
    };
    for (const Case& c : cases) {
        Harness fresh;
        ASSERT_EQ(fresh.launch(fresh.request(c.mask, 300, 0, 3600)), std::nullopt);
        c.answer(*fresh.delegate_);
        // The clock is not moved, so with 300 s on the countdown the statuses below can come from
        // the answer alone.
        fresh.runMain();
        EXPECT_EQ(fresh.exits_, c.exits);
        EXPECT_EQ(fresh.view_.orderedOut, !c.exits.empty());
    }
}

TEST_F(AppDelegateTest, HangupShowsTheCancelNoticeOnceAndItsEndCancels) {
    ASSERT_EQ(launch(request(4, 300, 0, 3600)), std::nullopt);
    // The launch installs the handler; the test calls it in place of a real SIGHUP.
    ASSERT_TRUE(hangup_);
    hangup_();
    runMain();
    ASSERT_TRUE(view_.alert);
    EXPECT_EQ(view_.alert->message, "The request was cancelled.");
    EXPECT_EQ(view_.alert->buttons, std::vector<std::string>{"OK"});
    hangup_();
    runMain();
    EXPECT_EQ(log_.count("Another cancel notification was already shown, not showing again"), 1u);
    // The countdown stopped: only the notice's timer is left.
    ASSERT_EQ(timers_.entries.size(), 1u);
    EXPECT_EQ(timers_.entries.begin()->second.seconds, 30);
    view_.press(0);
    runMain();
    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_EQ(log_.count("User confirmed cancel notification alert -> terminating now"), 1u);
}

TEST_F(AppDelegateTest, TheCancelNoticeEndsByItselfAfterThirtySeconds) {
    ASSERT_EQ(launch(request(4, 300, 0, 3600)), std::nullopt);
    hangup_();
    runMain();
    // One second short of the limit nothing may have happened yet; the next step lands exactly on
    // 30 s and must end the prompt.
    advance(29);
    EXPECT_TRUE(exits_.empty());
    advance(1);
    EXPECT_EQ(exits_, std::vector<int>{1});
    EXPECT_EQ(log_.count("Cancel notification alert timeout -> terminating now"), 1u);
}

TEST_F(AppDelegateTest, TerminationRequestWhilePromptingAsks) {
    // Mask 5 joins the 4 that shows Cancel and the 1 that allows postponing, which this test needs
    // to hide the prompt.
    ASSERT_EQ(launch(request(5, 300, 300, 3600)), std::nullopt);
    // Rejected: the prompt goes on.
    delegate_->applicationShouldTerminate();
    ASSERT_TRUE(view_.alert);
    EXPECT_EQ(view_.alert->message, "Do you want to restart the computer now?");
    EXPECT_EQ(view_.alert->informative, "If you quit now, this will accept the restart operation as prompted.");
    view_.press(1);
    EXPECT_TRUE(exits_.empty());
    EXPECT_EQ(log_.count("user rejected app termination"), 1u);
    // While hidden by a postponement the prompt comes back for the question; confirmed is consent (0).
    delegate_->postponePressed();
    EXPECT_FALSE(view_.visible);
    delegate_->applicationShouldTerminate();
    EXPECT_TRUE(view_.visible);
    view_.press(0);
    // Checked without runMain(): the confirmed question ends the prompt within the button's own
    // call.
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_EQ(log_.count("user confirmed app termination"), 1u);
}

TEST_F(AppDelegateTest, TerminationAfterTheAnswerIsAtOnce) {
    // No launch here, so the delegate holds no request and has nothing to ask about: it ends with
    // 0 directly, with no alert.
    Harness fresh;
    fresh.delegate_->applicationShouldTerminate();
    EXPECT_EQ(fresh.exits_, std::vector<int>{0});
    EXPECT_EQ(fresh.log_.count("no options -> can terminate now."), 1u);
}

TEST_F(AppDelegateTest, PostponeHidesAndTheTimerOrActivationShowsAgain) {
    // Latest in an hour, increment 300, initial 120.
    ASSERT_EQ(launch(request(1, 120, 300, 3600)), std::nullopt);
    EXPECT_TRUE(view_.postpone.buttonVisible);
    EXPECT_EQ(view_.postpone.buttonTitle, "Remind me in 5 min");
    delegate_->postponePressed();
    // New time-out: now + 300 + 120; hidden for min(300, 420 − 30) = 300 s.
    EXPECT_EQ(delegate_->promptTimeout()->timeIntervalSinceDate(now_), 420);
    EXPECT_FALSE(view_.visible);
    EXPECT_EQ(log_.count("Hiding prompt for 05:00 until "), 1u);
    // 299 s and then 1 s pin the return to the 300th second. The time-out at 420 s is then still
    // 120 s away, the initial time once more.
    advance(299);
    EXPECT_FALSE(view_.visible);
    advance(1);
    EXPECT_TRUE(view_.visible);
    EXPECT_EQ(log_.count("Showing prompt again, because postpone timer expired - "), 1u);
    EXPECT_FALSE(delegate_->postponeTimerSet());

    // Again, then restored by the user before the timer.
    delegate_->postponePressed();
    EXPECT_FALSE(view_.visible);
    // Well before the 300 s are over, so it is the activation and not the timer that brings the
    // prompt back. The timer must go with it, or it would fire later for a prompt already shown.
    advance(10);
    delegate_->applicationDidBecomeActive();
    runMain();
    EXPECT_TRUE(view_.visible);
    EXPECT_EQ(log_.count("Showing prompt again, because the application became active"), 1u);
    EXPECT_FALSE(delegate_->postponeTimerSet());
    // Active while shown: nothing.
    delegate_->applicationDidBecomeActive();
    EXPECT_EQ(log_.count("Showing prompt again, because the application became active"), 1u);
    EXPECT_TRUE(exits_.empty());
}

TEST_F(AppDelegateTest, PostponeCloseToTheTimeOutKeepsThePromptShown) {
    // Latest 80 s ahead: the new time-out is at most 80 s away, more than 60: hidden for 80 − 30 = 50 s.
    ASSERT_EQ(launch(request(1, 30, 300, 80)), std::nullopt);
    delegate_->postponePressed();
    EXPECT_EQ(delegate_->promptTimeout()->timeIntervalSinceDate(now_), 80);
    EXPECT_FALSE(view_.visible);
    EXPECT_EQ(log_.count("Hiding prompt for 00:50 until "), 1u);
    // The new time-out sits at the latest restart time itself, so there is no later moment left to
    // postpone to.
    EXPECT_EQ(log_.count("further extensions disabled"), 1u);

    // Latest 50 s ahead: a new time-out under 60 s, the prompt stays.
    Harness fresh;
    // 30 + 300 s is cut to the 50 s that are left. Hiding the prompt for part of so short a time
    // is refused, and no postpone timer is started.
    ASSERT_EQ(fresh.launch(fresh.request(1, 30, 300, 50)), std::nullopt);
    fresh.delegate_->postponePressed();
    EXPECT_TRUE(fresh.view_.visible);
    EXPECT_FALSE(fresh.delegate_->postponeTimerSet());
}

TEST_F(AppDelegateTest, TimeOutWhileHiddenCountsAsTimeout) {
    ASSERT_EQ(launch(request(1, 60, 600, 700)), std::nullopt);
    delegate_->postponePressed();
    // Time-out at latest (700 s), hidden for min(600, 670) = 600 s... then shown, then the time-out.
    EXPECT_FALSE(view_.visible);
    // A single step carries the clock over both the end of the hiding and the time-out. The timers
    // fire in the order they are due, and exactly one status may come of it.
    advance(700);
    EXPECT_EQ(exits_, std::vector<int>{2});
}

TEST_F(AppDelegateTest, CustomIconThatIsNoImageFallsBackToTheStandardOne) {
    bxtest::TempDir dir;
    const auto gif = dir.path() / "icon.gif";
    // The signature is that of a GIF, neither of the two accepted formats. The temporary stream
    // closes at the end of the statement, so the bytes are on disk before the launch reads them.
    std::ofstream(gif) << "GIF89a" << std::string(64, 'x');
    OCRebootOptions options = request(4, 300, 0, 3600);
    // Differs from what request() sets, so the check below shows that the standard icon still
    // follows the kind of request after the fallback.
    options.reboot = false;
    options.customIconFile = ns::URL::fileURLWithPath(gif.string());
    ASSERT_EQ(launch(options), std::nullopt);
    ASSERT_TRUE(view_.loadedIcon);
    EXPECT_FALSE(view_.loadedIcon->reboot);
    EXPECT_FALSE(view_.loadedIcon->customFile);
    EXPECT_EQ(log_.count("Trying to load custom icon from file://"), 1u);
    EXPECT_EQ(log_.count("Failed to load custom icon from file://"), 1u);
}

}  // namespace
}  // namespace nudgebox
