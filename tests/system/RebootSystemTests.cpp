// The standard reboot task end to end: a registered agent whose policy holds a reboot level of criticality 200
// and the restart engine. Dispatched by the control tool, the task asks the daemon's reboot control, which
// starts the installed safe-reboot tool with the level's options; the tool (its stand-in prompt answers at
// once) restarts through our `shutdown`, which only logs. With the plain user at the console of a display of
// the test's own, the real prompt answers; the sample engine's control lock asks through it too.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Convert.h"
#include "tests/support/Child.h"
#include "tests/support/InstalledAgent.h"
#include "tests/support/Required.h"
#include "tests/support/StoreRecords.h"
#include "tests/support/TempDir.h"
#include "tests/support/Wait.h"
#include "tests/support/XDesktop.h"
#include "tests/system/ConsoleAgentSuite.h"

namespace {

using namespace std::chrono_literals;

const char* const kEnrolmentKey = "enrol-Reboot-Task-7Qm4Lx9Tz2";
const char* const kRestartEngine = "B85E07D8-8D3C-4C32-9A9D-B4ED0FA8D7AF";
const char* const kRebootOperation = "A15C1CE7-AA37-41D1-B25E-F65161671904";

// A policy of the console's defaults with the restart engine, its task and reboot levels up to `minimum`;
// `levelExtra` adds attributes to the level's options, `parts` more policy parts.
nlohmann::json rebootPolicy(const std::string& name, const std::string& minimum, const std::string& levelExtra = "",
                            const nlohmann::json& parts = nlohmann::json::object()) {
    nlohmann::json policy = {
        {"defaults", true},
        {"name", name},
        {"engines", std::string("<engine id=\"") + kRestartEngine +
                        "\" description=\"Restart\" executionType=\"CommandLine\" "
                        "executionPrefix=\"Tidewake.app/Contents/MacOS/Tidewake\"><packages><package "
                        "platformId=\"{platform}\" tag=\"" +
                        bxtest::InstalledAgent::kPlatformManifestKey +
                        "\"/></packages><operations><engineOperation id=\"" + kRebootOperation +
                        "\" description=\"Reboot\"/></operations><signerInfo trustAnySigner=\"true\"/></engine>"
                        // The sample engine, for its control lock.
                        "<engine id=\"" BX_SAMPLE_COMMAND_LINE_ENGINE_ID "\" description=\"Sample Queries\" "
                        "executionType=\"CommandLine\" executionPrefix=\"sample_engine\"><packages><package "
                        "platformId=\"{platform}\" tag=\"" BX_SAMPLE_MANIFEST_KEY "\"/></packages><operations/>"
                        "<signerInfo trustAnySigner=\"true\"/></engine>"},
        {"parts",
         {{"serializationInformation.xml",
           std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<serializationInformation><schedules/><operations>"
                       "<operation name=\"Restart\" policyName=\"reboot.txt\" operationId=\"") +
               kRebootOperation + "\" engineId=\"" + kRestartEngine +
               "\" userVisible=\"true\"/></operations></serializationInformation>\n"},
          {"tasks/reboot.txt", ""},
          {"agentRebootSettingsV2.xml",
           "<agentRebootSettings><rebootSettings deviceType=\"workstation\" minimumLevel=\"" + minimum +
               "\"><level criticality=\"200\"><rebootOptions rebootAction=\"always\" initialCountdown=\"PT60M\" "
               "extendIncrementMinutes=\"1\" shutdownDialogSeconds=\"60\" isExtendAllowed=\"true\" "
               "isCancelRebootAllowed=\"true\"" +
               levelExtra + "/></level></rebootSettings></agentRebootSettings>"}}},
    };
    for (const auto& [part, text] : parts.items()) policy["parts"][part] = text;
    return policy;
}

// The custom icon's one colour, to find it on the screen.
const char* const kIconColour = "#C8197D";

// A 64 × 64 PNG of that colour.
std::vector<uint8_t> customIcon(const std::filesystem::path& folder) {
    const auto file = folder / "icon.png";
    const auto made = bxtest::run(bxtest::Launch::program(
        "/usr/bin/convert", {"-size", "64x64", std::string("xc:") + kIconColour, file.string()}));
    if (made.status != 0) return {};
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// How many pixels of the picture have exactly that colour.
long pixelsOfColour(const std::filesystem::path& picture, const std::string& colour) {
    const auto counted = bxtest::run(bxtest::Launch::program(
        "/usr/bin/convert", {picture.string(), "-fill", "black", "+opaque", colour, "-fill", "white", "-opaque", colour,
                             "-format", "%[fx:round(mean*w*h)]", "info:"}));
    return counted.status == 0 ? std::atol(counted.out.c_str()) : -1;
}

std::string fileText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct RebootState {
    systest::ConsoleAgent suite{"reboot-task-console", {}};
    std::string failure;
};

class RebootSystemTest : public systest::SuiteTest<RebootState> {
protected:
    static void SetUpTestSuite() {
        state_ = new RebootState;
        // The sample engine asks for control locks.
        state_->suite.addEnginePackage(BX_SAMPLE_PACKAGE);
        state_->failure = startAndRegister();
    }

    // logind's view for the safe-reboot tool: the plain user's active graphical session on the display, until
    // the object ends.
    struct ConsoleUser {
        explicit ConsoleUser(const std::string& display) {
            const std::string uid = std::to_string(agent().userUid());
            std::ofstream(agent().outside("/run/systemd/sessions/c7"))
                << "UID=" << uid << "\nACTIVE=1\nTYPE=x11\nDISPLAY=" << display << "\n";
            std::ofstream(agent().outside("/run/systemd/seats/seat0"))
                << "ACTIVE=c7\nACTIVE_UID=" << uid << "\nCAN_GRAPHICAL=1\n";
        }
        ~ConsoleUser() {
            std::filesystem::remove(agent().outside("/run/systemd/seats/seat0"));
            std::filesystem::remove(agent().outside("/run/systemd/sessions/c7"));
        }
        ConsoleUser(const ConsoleUser&) = delete;
        ConsoleUser& operator=(const ConsoleUser&) = delete;
    };

    // The daemon's files for the prompt in the shared temporary folder.
    static std::vector<std::filesystem::path> customizationFiles() {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(agent().outside("/private/tmp"))) {
            const std::string name = entry.path().filename().string();
            if (name.find(".reboot.strings_") != std::string::npos || name.find(".reboot.icon_") != std::string::npos)
                files.push_back(entry.path());
        }
        return files;
    }

    static bool nothingPending() {
        const auto state = nlohmann::json::parse(ctl({"agent-state", "--topics", "rebootControl"}).out, nullptr, false);
        return state.is_object() && state["rebootControl"]["pendingReboots"].empty();
    }

    static std::string control(const std::string& path, const nlohmann::json& body) {
        const auto reply = state_->suite.consoleControl("POST", path, body.dump());
        return reply.status == 200 ? std::string() : path + ": " + reply.error + reply.body;
    }

    static std::string startAndRegister() {
        if (auto error = state_->suite.start(); !error.empty() || !state_->suite.skip().empty()) return error;
        if (auto error = control("/registration", {{"cookies", {kEnrolmentKey}}}); !error.empty()) return error;
        if (auto error = control("/agentsupport/policy", rebootPolicy("Reboot Policy", "200")); !error.empty())
            return error;
        if (auto error = state_->suite.startDaemon(); !error.empty()) return error;
        if (auto error = state_->suite.registerAgent(kEnrolmentKey); !error.empty()) return error;
        return state_->suite.checkInUntilPolicy("Reboot Policy");
    }

    static bxtest::Result ctl(std::vector<std::string> arguments) {
        return state_->suite.control(std::move(arguments));
    }

    // Dispatches the standard reboot task; its job id.
    static std::string dispatchReboot() {
        const auto dispatched = ctl({"dispatch", "--engine", kRestartEngine, "--operation", kRebootOperation,
                                     "--paramData", "tasks/reboot.txt"});
        std::smatch match;
        if (!std::regex_match(dispatched.out, match, std::regex("^Dispatched job:([0-9A-F-]{36})\n$"))) {
            ADD_FAILURE() << dispatched.out << dispatched.err;
            return {};
        }
        return match[1].str();
    }

    // The task's record once it ended (null when it never did).
    static nlohmann::json endedRecord(const std::string& job) {
        nlohmann::json found;
        bxtest::waitUntilPaced(
            [&] {
                const auto history =
                    ctl({"task-history", "--detail", "--predicate", std::string("engineID=") + kRestartEngine}).out;
                const auto records = nlohmann::json::parse(history, nullptr, false);
                if (!records.is_array()) return false;
                for (const auto& record : records)
                    if (record.value("groupID", "") == job) {
                        const std::string status = record.value("status", "");
                        if (status != "Succeeded" && status != "Failed" && status != "Not Runnable") return false;
                        found = record;
                        return true;
                    }
                return false;
            },
            180s);
        return found;
    }

    // The messages holding the text: a whole read of the agent's store, so for a message's words only; a wait
    // counts through the agent's follower, which reads only what is new at each look.
    static std::vector<std::string> logLines(const std::string& text) {
        std::vector<std::string> lines;
        for (const auto& record :
             bxtest::storeRecords([&](const oslog::Record& r) { return r.message.find(text) != std::string::npos; },
                                  agent().outside("/var/log/unifiedlog")))
            lines.push_back(record.message);
        return lines;
    }

    // What the safe-reboot tool, its prompt and the tools they started logged: why a wait ran out.
    static std::string toolRecords() {
        std::string text;
        for (const auto& record : bxtest::storeRecords(
                 [](const oslog::Record& r) {
                     const std::string program = std::filesystem::path(r.programPath).filename().string();
                     return program == "Tidewake" || program == "Nudgebox" || program == "shutdown" ||
                            program == "launchctl" || program == "osascript" || program == "sudo";
                 },
                 agent().outside("/var/log/unifiedlog")))
            text += std::filesystem::path(record.programPath).filename().string() + "[" + std::to_string(record.pid) +
                    "]: " + record.message + "\n";
        return text;
    }
};

// Level 200 (a countdown of 60 minutes in steps of one, a 60-second dialog, postpone and cancel allowed): the
// tool starts with exactly those options and restarts through our `shutdown`; the task reads "Reboot scheduled".
TEST_F(RebootSystemTest, TheRebootTaskStartsTheToolWithItsLevelsOptionsAndTheToolRestarts) {
    const size_t restartsBefore = agent().countLogLines("restart requested by");
    const std::string job = dispatchReboot();
    ASSERT_FALSE(job.empty());
    const auto record = endedRecord(job);
    ASSERT_FALSE(record.is_null()) << ctl({"task-history"}).out;
    EXPECT_EQ(record.value("resultDescription", ""), "Reboot scheduled") << record.dump();
    EXPECT_EQ(record.value("status", ""), "Succeeded") << record.dump();
    EXPECT_TRUE(bxtest::waitUntil([&] { return agent().countLogLines("restart requested by") > restartsBefore; }, 120s))
        << ctl({"agent-state", "--topics", "rebootControl"}).out;
    const auto launched = logLines("launched with options");
    ASSERT_FALSE(launched.empty());
    EXPECT_TRUE(std::regex_search(
        launched.back(), std::regex("\"-s\", \"60\", \"-i\", \"1\", \"-d\", \"[0-9]{1,2}/[0-9]{1,2}/[0-9]{4}\", "
                                    "\"-t\", \"[0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}\", \"-o\", \"7\", \"-w\", \"60\", "
                                    "\"-n\", \"[^\"]+\", \"-us\"\\]$")))
        << launched.back();
    // The request ends with the tool: nothing is left pending.
    EXPECT_TRUE(bxtest::waitUntilPaced(
        [&] {
            const auto state =
                nlohmann::json::parse(ctl({"agent-state", "--topics", "rebootControl"}).out, nullptr, false);
            return state.is_object() && state["rebootControl"]["pendingReboots"].empty();
        },
        60s))
        << ctl({"agent-state", "--topics", "rebootControl"}).out;
}

// A policy whose levels stop below the task's criticality rejects it: exit 2, and no tool starts.
TEST_F(RebootSystemTest, APolicyBelowTheTasksLevelRejectsItAndStartsNoTool) {
    ASSERT_EQ(control("/agentsupport/policy", rebootPolicy("Reboot Policy Low", "100")), "");
    ASSERT_EQ(state_->suite.checkInUntilPolicy("Reboot Policy Low"), "");
    const size_t launchesBefore = logLines("launched with options").size();
    const std::string job = dispatchReboot();
    ASSERT_FALSE(job.empty());
    const auto record = endedRecord(job);
    ASSERT_FALSE(record.is_null()) << ctl({"task-history"}).out;
    EXPECT_EQ(record.value("resultDescription", ""), "Reboot rejected") << record.dump();
    EXPECT_EQ(record.value("status", ""), "Failed") << record.dump();  // the task's exit status 2
    EXPECT_EQ(logLines("launched with options").size(), launchesBefore);
    // Put back for any case that runs after.
    ASSERT_EQ(control("/agentsupport/policy", rebootPolicy("Reboot Policy", "200")), "");
    ASSERT_EQ(state_->suite.checkInUntilPolicy("Reboot Policy"), "");
}

// The plain user at the console on a display of the test's own, and a policy with custom prompt texts and a
// custom icon: the reboot task brings the prompt on that display, the icon on it; Return lets the restart go
// on, Escape cancels it. The customization files the daemon wrote for the prompt are gone after each run.
TEST_F(RebootSystemTest, ThePromptOnTheUsersDisplayAnswersForTheUser) {
    bxtest::XDesktop desktop(bxtest::XDesktop::Access::anyLocalClient);
    BX_REQUIRE(desktop);
    bxtest::TempDir scratch("reboot-icon");
    const std::vector<uint8_t> icon = customIcon(scratch.path());
    ASSERT_FALSE(icon.empty());
    nlohmann::json policy = rebootPolicy(
        "Reboot Policy Prompt", "200",
        " customStrings=\"tasks/rebootstrings.json\" customIcon=\"tasks/rebooticon.png\"",
        {{"tasks/rebootstrings.json", R"({"fallback": "en", "localizations": {"en": {"title": "Restart for updates",
                                         "caption": "Your administrator asks for a restart."}}})"}});
    policy["binaryParts"] = {{"tasks/rebooticon.png", pk::CConvert::ToBase64String(icon)}};
    ASSERT_EQ(control("/agentsupport/policy", policy), "");
    ASSERT_EQ(state_->suite.checkInUntilPolicy("Reboot Policy Prompt"), "");
    const ConsoleUser user(desktop.display());

    struct Case {
        const char* key;
        bool restarts;
        const char* shot;
    };
    for (const Case& c : {Case{"Return", true, "reboot-prompt-end-to-end.png"}, Case{"Escape", false, nullptr}}) {
        SCOPED_TRACE(c.key);
        const size_t restartsBefore = agent().countLogLines("restart requested by");
        const size_t canceledBefore = agent().countLogLines("reboot canceled by user");
        const std::string job = dispatchReboot();
        ASSERT_FALSE(job.empty());
        const auto window = desktop.findWindow("^Nudgebox \\(", 120s);
        ASSERT_TRUE(window) << ctl({"agent-state", "--topics", "rebootControl"}).out;
        // The daemon handed the policy's icon over as it came, in a file of its own.
        const auto files = customizationFiles();
        EXPECT_EQ(files.size(), 2u);
        for (const auto& file : files)
            if (file.extension() == ".png") EXPECT_EQ(fileText(file), std::string(icon.begin(), icon.end()));
        // Drawn once its first frame is, the custom icon on it (64 × 64 pixels of its colour; its edges may blend).
        if (c.shot) {
            const auto shot = bxtest::XDesktop::artifacts() / c.shot;
            long iconPixels = 0;
            EXPECT_TRUE(bxtest::XDesktop::lookUntil(
                [&] {
                    return desktop.screenshot(*window, shot) > 16u &&
                           (iconPixels = pixelsOfColour(shot, kIconColour)) >= 56 * 56;
                },
                60s))
                << iconPixels;
        }
        EXPECT_EQ(logLines("Using custom prompt title 'Restart for updates'").size(), c.restarts ? 1u : 2u);
        EXPECT_EQ(logLines("Trying to load custom icon from file://").size(), c.restarts ? 1u : 2u);
        EXPECT_TRUE(logLines("Failed to load custom icon").empty());
        ASSERT_TRUE(desktop.key(*window, {c.key}));
        const auto record = endedRecord(job);
        ASSERT_FALSE(record.is_null()) << ctl({"task-history"}).out;
        if (c.restarts) {
            EXPECT_EQ(record.value("resultDescription", ""), "Reboot scheduled") << record.dump();
            EXPECT_TRUE(
                bxtest::waitUntil([&] { return agent().countLogLines("restart requested by") > restartsBefore; }, 120s))
                << toolRecords();
        } else {
            EXPECT_TRUE(bxtest::waitUntil(
                [&] { return agent().countLogLines("reboot canceled by user") > canceledBefore; }, 120s))
                << toolRecords();
        }
        // The request ends with the tool; its files go with it.
        EXPECT_TRUE(bxtest::waitUntilPaced([&] { return nothingPending() && customizationFiles().empty(); }, 60s))
            << ctl({"agent-state", "--topics", "rebootControl"}).out;
        if (!c.restarts) EXPECT_EQ(agent().countLogLines("restart requested by"), restartsBefore);
    }
    // Put back for any case that runs after.
    ASSERT_EQ(control("/agentsupport/policy", rebootPolicy("Reboot Policy", "200")), "");
    ASSERT_EQ(state_->suite.checkInUntilPolicy("Reboot Policy"), "");
}

// The sample engine asks for a control lock, waiting at most 75 s: reboot control asks the user through the
// tool's prompt. Nobody answers; once the wait is over the daemon stops the tool with SIGHUP, the tool hands
// it on and the prompt shows its cancel notice. The engine hears that the wait timed out (5) with no lock,
// and nothing restarts.
TEST_F(RebootSystemTest, AControlLockWhoseWaitEndsWhileItsPromptShowsCancelsThePrompt) {
    bxtest::XDesktop desktop(bxtest::XDesktop::Access::anyLocalClient);
    BX_REQUIRE(desktop);
    const ConsoleUser user(desktop.display());
    const size_t restartsBefore = agent().countLogLines("restart requested by");
    const size_t noticesBefore = agent().countLogLines("request was canceled by HUP signal -> notifying user");
    const size_t confirmedBefore = agent().countLogLines("User confirmed cancel notification alert -> terminating now");
    const auto started = std::chrono::steady_clock::now();
    bxtest::Child engine(agent().inside(bxtest::Launch::program(
        (agent().agentFolder() / "Engines/BXSAMPLE/sample_engine").string(), {"control-lock", "75"})));

    const auto prompt = desktop.findWindow("^Nudgebox \\(", 75s);
    if (!prompt) {
        engine.waitFor(30s);
        std::string lines;
        for (const char* text : {"control lock", "Tidewake", "launched with options", "prompt"})
            for (const auto& line : logLines(text)) lines += line + "\n";
        FAIL() << "no prompt; the engine: " << engine.readAll() << "\nlog:\n" << lines;
    }
    // Drawn once its first frame is: more than a flat colour.
    EXPECT_GT(desktop.drawnScreenshot(*prompt, bxtest::XDesktop::artifacts() / "reboot-control-lock-prompt.png", 16),
              16u);
    // No notice before the wait is over.
    ASSERT_TRUE(bxtest::waitUntil(
        [&] { return agent().countLogLines("request was canceled by HUP signal -> notifying user") > noticesBefore; },
        120s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 70s);
    const auto notice = desktop.findWindow("^Nudgebox$", 60s);
    ASSERT_TRUE(notice);
    // The whole screen once the notice is drawn on the prompt.
    EXPECT_TRUE(bxtest::XDesktop::lookUntil(
        [&] {
            return desktop.screenshot(*notice,
                                      bxtest::XDesktop::artifacts() / "reboot-control-lock-cancel-notice.png") > 8u &&
                   desktop.screenshot("root", bxtest::XDesktop::artifacts() / "reboot-control-lock-cancel-notice.png") >
                       16u;
        },
        60s));
    ASSERT_TRUE(engine.waitFor(60s));
    const std::string answered = engine.readAll();
    EXPECT_EQ(engine.wait(), 1) << answered;
    EXPECT_NE(answered.find("control-lock acquire: 0x00000000\ncontrol-lock outcome: 5, no lock\n"), std::string::npos)
        << answered;
    // The user's OK ends the prompt.
    ASSERT_TRUE(desktop.key(*notice, {"Return"}));
    EXPECT_TRUE(desktop.waitUntilGone("^Nudgebox", 60s));
    EXPECT_EQ(agent().countLogLines("User confirmed cancel notification alert -> terminating now"),
              confirmedBefore + 1);
    EXPECT_TRUE(bxtest::waitUntilPaced([&] { return nothingPending() && customizationFiles().empty(); }, 60s))
        << ctl({"agent-state", "--topics", "rebootControl"}).out;
    EXPECT_EQ(agent().countLogLines("restart requested by"), restartsBefore);
}

}  // namespace
