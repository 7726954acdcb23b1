// The prompt program on a desktop of its own (Xvfb with openbox): what it shows, its answers by keyboard,
// its time-out, SIGHUP, the close button and postponement; screenshots are kept in <build>/test-artifacts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "Frameworks/Log/Log.h"
#include "Tidewake/Shared/OCRebootOptions.h"
#include "tests/support/Child.h"
#include "tests/support/Required.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/XDesktop.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const kPromptWindow = "^Nudgebox \\(";

class NudgeboxProgram : public ::testing::Test {
protected:
    void SetUp() override { BX_REQUIRE(desktop_); }

    tidewake::OCRebootOptions request(uint64_t mask, double initialTime = 600, double latestIn = 3600) {
        tidewake::OCRebootOptions options;
        options.reboot = true;
        options.options = mask;
        options.initialTime = initialTime;
        options.incrementTime = 300;
        options.latestRebootTime = ns::Date::now().dateByAddingTimeInterval(latestIn);
        return options;
    }

    bxtest::Launch prompt(std::vector<std::string> arguments, const std::string& languages = "(en)") {
        std::vector<std::string> all = std::move(arguments);
        for (const char* a :
             {"--log-subsystem", "com.brellix.test.nudgebox", "--log-persistence", "5", "--trace-enabled", "false"})
            all.push_back(a);
        if (!languages.empty()) all.insert(all.end(), {"-AppleLanguages", languages});
        auto launch = desktop_.client(BX_NUDGEBOX, all);
        launch.set("BX_LOG_STORE", logs_.path().string());
        launch.captureErrors = true;
        return launch;
    }
    bxtest::Launch prompt(const tidewake::OCRebootOptions& options, const std::string& languages = "(en)") {
        return prompt({"--options", options.jsonData()}, languages);
    }

    // Lines of the prompt's log holding the text.
    std::size_t logged(const std::string& text) const {
        std::size_t count = 0;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(logs_.path(), ec))
            for (const auto& record : oslog::readRecords(entry.path()))
                if (record.message.find(text) != std::string::npos) ++count;
        return count;
    }
    bool waitLogged(const std::string& text, std::size_t count = 1) const {
        return bxtest::waitUntil([&] { return logged(text) >= count; }, 60s);
    }

    // The prompt window is on the screen, centred, of a sensible size and drawn.
    void expectShownWell(const std::string& window, const std::string& shot) {
        const auto g = desktop_.geometry(window);
        ASSERT_TRUE(g);
        EXPECT_GE(g->width, 400);
        EXPECT_LE(g->width, 900);
        EXPECT_GE(g->height, 150);
        EXPECT_LE(g->height, 700);
        EXPECT_NEAR(g->x + g->width / 2, bxtest::XDesktop::kWidth / 2, 40) << g->x;
        EXPECT_NEAR(g->y + g->height / 2, bxtest::XDesktop::kHeight / 2, 60) << g->y;
        EXPECT_GT(desktop_.drawnScreenshot(window, bxtest::XDesktop::artifacts() / shot, 16), 16u);
    }

    bxtest::XDesktop desktop_;
    bxtest::TempDir logs_{"nudgebox-logs"};
};

TEST_F(NudgeboxProgram, OptionsThatAreNoRequestEndWithThreeAndNoWindow) {
    const std::vector<std::string> bad[] = {{"--options", "\xff\xfe{}"}, {"--options", "{\"reboot\": true}"}};
    for (const auto& arguments : bad) {
        const auto result = bxtest::run(prompt(arguments), {}, 60s);
        EXPECT_EQ(result.status, 3) << result.err;
    }
    EXPECT_FALSE(desktop_.windowShown("Nudgebox"));
    EXPECT_EQ(logged("Error getting JSON data from options arguments"), 1u);
    EXPECT_EQ(logged("Error decoding options from argument: "), 1u);
    // Given its log values on the command line, it never reads the agent's configuration.
    EXPECT_EQ(logged("config.plist"), 0u);
}

// The safe-reboot tool reports the prompt's standard error as the reason of its answer 3: without a display
// it is the reason itself, also logged.
TEST_F(NudgeboxProgram, WithoutADisplayTheReasonIsOnStandardErrorAndTheAnswerIsThree) {
    // Not the desktop's client: no display of any kind (a later unset would not take back its DISPLAY).
    auto launch = bxtest::Launch::program(BX_NUDGEBOX, {"--options", request(0x1).jsonData(), "--log-subsystem",
                                                        "com.brellix.test.nudgebox", "--log-persistence", "5"});
    launch.unset("DISPLAY")
        .unset("WAYLAND_DISPLAY")
        .set("GDK_BACKEND", "x11")
        .set("BX_LOG_STORE", logs_.path().string());
    const auto result = bxtest::run(launch, {}, 60s);
    EXPECT_EQ(result.status, 3) << result.err;
    // The reason is the first line; a sanitized build may add its leak-suppression summary at exit.
    EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1), "No display to show the prompt on\n") << result.err;
    EXPECT_EQ(logged("No display to show the prompt on"), 1u);
}

TEST_F(NudgeboxProgram, WithoutOptionsTheAboutWindowAndClosingItEnds) {
    bxtest::Child child(prompt({"--about"}));
    const auto window = desktop_.findWindow("^About Nudgebox$");
    ASSERT_TRUE(window);
    EXPECT_GT(desktop_.drawnScreenshot(*window, bxtest::XDesktop::artifacts() / "nudgebox-about.png", 8), 8u);
    EXPECT_FALSE(desktop_.windowShown(kPromptWindow));
    ASSERT_TRUE(desktop_.key(*window, {"alt+F4"}));
    ASSERT_TRUE(child.waitFor(30s));
    EXPECT_EQ(child.wait(), 0) << child.errors();
    EXPECT_EQ(logged("launched without options specified (maybe double-clicked by user) -> showing about window..."),
              1u);
    EXPECT_EQ(logged("terminating after about window was closed: "), 1u);
}

TEST_F(NudgeboxProgram, KeyboardAnswersAndTheTimeOut) {
    struct Case {
        const char* what;
        uint64_t mask;
        double initialTime;
        std::vector<std::string> keys;
        int status;
    };
    const Case cases[] = {
        {"Return", 4, 600, {"Return"}, 0},
        {"Escape with Cancel", 4, 600, {"Escape"}, 1},
        // Escape without Cancel does nothing; Return then answers.
        {"Escape without Cancel", 0, 600, {"Escape", "Return"}, 0},
        {"time-out", 4, 3, {}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        bxtest::Child child(prompt(request(c.mask, c.initialTime)));
        const auto window = desktop_.findWindow(kPromptWindow);
        ASSERT_TRUE(window);
        if (!c.keys.empty()) {
            ASSERT_TRUE(desktop_.key(*window, {c.keys.front()}));
            if (c.keys.size() > 1) {
                EXPECT_FALSE(child.waitFor(1s));
                ASSERT_TRUE(desktop_.key(*window, {c.keys.back()}));
            }
        }
        ASSERT_TRUE(child.waitFor(60s));
        EXPECT_EQ(child.wait(), c.status) << child.errors();
        if (c.status == 2) {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);
        }
        EXPECT_TRUE(desktop_.waitUntilGone(kPromptWindow));
    }
}

TEST_F(NudgeboxProgram, HangupShowsTheCancelNoticeOnce) {
    bxtest::Child child(prompt(request(4)));
    ASSERT_TRUE(desktop_.findWindow(kPromptWindow));
    ASSERT_TRUE(waitLogged("called to show prompt with options: "));
    child.signal(SIGHUP);
    ASSERT_TRUE(waitLogged("Starting cancel notification alert sheet"));
    child.signal(SIGHUP);
    ASSERT_TRUE(waitLogged("Another cancel notification was already shown, not showing again"));
    // The notice is a dialog on the prompt; Return presses its OK.
    const auto dialog = desktop_.findWindow("^Nudgebox$");
    ASSERT_TRUE(dialog);
    EXPECT_GT(desktop_.drawnScreenshot("root", bxtest::XDesktop::artifacts() / "nudgebox-cancel-notice.png", 8), 8u);
    ASSERT_TRUE(desktop_.key(*dialog, {"Return"}));
    ASSERT_TRUE(child.waitFor(30s));
    EXPECT_EQ(child.wait(), 1) << child.errors();
    EXPECT_EQ(logged("User confirmed cancel notification alert -> terminating now"), 1u);
}

TEST_F(NudgeboxProgram, CloseButtonAsksAndConfirmedIsConsent) {
    bxtest::Child child(prompt(request(4)));
    const auto window = desktop_.findWindow(kPromptWindow);
    ASSERT_TRUE(window);
    ASSERT_TRUE(desktop_.key(*window, {"alt+F4"}));
    ASSERT_TRUE(waitLogged("currently prompting user for reboot/shutdown -> show confirmation before terminating"));
    const auto dialog = desktop_.findWindow("^Nudgebox$");
    ASSERT_TRUE(dialog);
    EXPECT_GT(desktop_.drawnScreenshot("root", bxtest::XDesktop::artifacts() / "nudgebox-quit-confirmation.png", 8),
              8u);
    ASSERT_TRUE(desktop_.key(*dialog, {"Return"}));
    ASSERT_TRUE(child.waitFor(30s));
    EXPECT_EQ(child.wait(), 0) << child.errors();
    EXPECT_EQ(logged("user confirmed app termination"), 1u);
}

TEST_F(NudgeboxProgram, PostponeMinimisesAndTheTimerOrTheUserShowsAgain) {
    struct Case {
        double increment;
        bool restoredByUser;
        const char *hidden, *shownAgain;
    };
    const Case cases[] = {
        {4, false, "Hiding prompt for 00:04 until ", "Showing prompt again, because postpone timer expired - "},
        {300, true, "Hiding prompt for 05:00 until ", "Showing prompt again, because the application became active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hidden);
        tidewake::OCRebootOptions options = request(1, 120);
        options.incrementTime = c.increment;
        bxtest::Child child(prompt(options));
        const auto window = desktop_.findWindow(kPromptWindow);
        ASSERT_TRUE(window);
        // From OK, one step back is the Postpone button (no Cancel here); space presses it.
        ASSERT_TRUE(desktop_.key(*window, {"shift+Tab", "space"}));
        ASSERT_TRUE(waitLogged(c.hidden));
        EXPECT_TRUE(desktop_.waitUntilGone(kPromptWindow));
        // Restoring it from the task bar: the window manager activates it.
        if (c.restoredByUser) {
            ASSERT_EQ(desktop_.xdotool({"windowactivate", *window}).status, 0);
        }
        ASSERT_TRUE(waitLogged(c.shownAgain));
        EXPECT_TRUE(desktop_.findWindow(kPromptWindow));
        ASSERT_TRUE(desktop_.key(*window, {"Return"}));
        ASSERT_TRUE(child.waitFor(30s));
        EXPECT_EQ(child.wait(), 0) << child.errors();
    }
}

// For people to look at: the restart prompt with everything on it, in English and German, and customised.
// GL's libraries mapped into the process, and threads of Mesa's software rasteriser, by name.
std::vector<std::string> glTraces(pid_t pid) {
    std::vector<std::string> found;
    const std::regex gl("(_dri\\.so|libEGL_mesa|libGLX_mesa|libgallium|libLLVM|libvulkan_)");
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);)
        if (std::regex_search(line, gl)) found.push_back(line.substr(line.rfind(' ') + 1));
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.rfind("llvmpipe", 0) == 0) found.push_back("thread " + name);
    }
    return found;
}

// The prompt chooses cairo without GL itself: started with nothing of GTK's in its environment (as the
// safe-reboot tool starts it: the session's display only) or with variables that ask for GL, it is drawn and
// maps no GL driver and runs no rasteriser thread. (The tests' own windows get GL off by their environment,
// so only these cases show the prompt's own choice.)
TEST_F(NudgeboxProgram, DrawsWithoutGlHoweverItIsStarted) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> set;
    };
    const Case cases[] = {
        {"the session's display only", {}},
        {"GL asked for", {{"GSK_RENDERER", "gl"}, {"GDK_DEBUG", "gl-egl"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bxtest::Launch launch = prompt(request(4, 600));
        for (const auto& [name, value] : bxtest::XDesktop::kGtkVariables) launch.unset(name);
        for (const auto& [name, value] : c.set) launch.set(name, value);
        bxtest::Child child(std::move(launch));
        const auto window = desktop_.findWindow(kPromptWindow);
        ASSERT_TRUE(window);
        EXPECT_GT(desktop_.drawnScreenshot(*window, bxtest::XDesktop::artifacts() / "nudgebox-no-gl.png", 16), 16u);
        const std::vector<std::string> traces = glTraces(child.pid());
        EXPECT_TRUE(traces.empty()) << traces.front();
        ASSERT_TRUE(desktop_.key(*window, {"Return"}));
        ASSERT_TRUE(child.waitFor(60s));
        EXPECT_EQ(child.wait(), 0) << child.errors();
    }
}

TEST_F(NudgeboxProgram, Screenshots) {
    bxtest::TempDir files("nudgebox-custom", 0755);
    const fs::path strings = files.path() / "strings.json";
    std::ofstream(strings) << R"({"fallback": "en", "localizations": {"en": {"title": "Time for a restart",
        "caption": "Your IT team installs updates tonight. Use %@ as you like."}}})";
    const fs::path icon = files.path() / "icon.png";
    fs::copy_file(fs::path(BX_NUDGEBOX_BUNDLE) / "Contents/Resources/power.png", icon);

    struct Case {
        const char* shot;
        const char* languages;
        bool custom;
    };
    for (const Case& c :
         {Case{"nudgebox-restart-en.png", "(en)", false}, Case{"nudgebox-restart-de.png", "(de-CH,en)", false},
          Case{"nudgebox-custom.png", "(en)", true}}) {
        SCOPED_TRACE(c.shot);
        tidewake::OCRebootOptions options = request(5, 600);
        options.programName = "Patchwise";
        options.reason = "Security update 2026-12";
        options.userName = "admin";
        if (c.custom) {
            options.customStringsFile = ns::URL::fileURLWithPath(strings.string());
            options.customIconFile = ns::URL::fileURLWithPath(icon.string());
        }
        bxtest::Child child(prompt(options, c.languages));
        const auto window = desktop_.findWindow(kPromptWindow);
        ASSERT_TRUE(window);
        expectShownWell(*window, c.shot);
        ASSERT_TRUE(desktop_.key(*window, {"Escape"}));
        ASSERT_TRUE(child.waitFor(30s));
        EXPECT_EQ(child.wait(), 1) << child.errors();
    }
    EXPECT_EQ(logged("Using custom prompt title 'Time for a restart' and caption 'Your IT team"), 1u);
    EXPECT_EQ(logged("Trying to load custom icon from file://"), 1u);
    EXPECT_EQ(logged("Failed to load custom icon"), 0u);
}

}  // namespace
