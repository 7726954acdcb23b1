/*
 * Builds a directory tree for one test and hands the flow a setup whose paths and callbacks
 * largely lead back into it. What happened returns by two routes: scripts append lines to files
 * under records_, which readLines turns into lists and counts, and callbacks append to vectors
 * guarded by mutex_. A test first arranges prompt mode, console user and languages, then takes
 * setup() and options(), runs the flow and reads the results. The flow may run on another thread,
 * so results are polled with waitFor or copied under the lock.
 */
#pragma once
// A test copy of the tool's bundle whose prompt is a script, tools that record what they were asked, a
// console user by a seat file, and the flow run in process with the exit, the notice and the
// notification centre in the test's hands.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "Tidewake/Shared/PowerNotifications.h"
#include "Tidewake/Tidewake/Tidewaker.h"
#include "tests/support/FixedLog.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"

namespace tidewake::test {

namespace fs = std::filesystem;

// The account the prompt runs as: it exists everywhere, and sudo and launchctl asuser need a real one.
inline constexpr uid_t kPromptUid = 65534;

// A file that is missing or cannot be opened reads as an empty string, not as an error.
inline std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A missing file gives an empty list, so the counts built on this are 0 until a script has first
// run.
inline std::vector<std::string> readLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stream is a temporary that closes at the end of its statement, so the text is complete
// before the mode is set. The explicit chmod gives the exact mode, whatever the umask took away at
// creation.
inline void writeText(const fs::path& file, const std::string& text, mode_t mode = 0644) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::trunc) << text;
    ::chmod(file.c_str(), mode);
}

template <class Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it runs at least once and still counts if it
    // came true during the last sleep.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The order of the fields matters: showAlert fills them by position.
struct Notice {
    double seconds;
    std::string header;
    std::string message;
};

class TidewakeFixture : public ::testing::Test {
protected:
    // Mode 0755 lets the account of kPromptUid enter the directory and reach the prompt inside it.
    TidewakeFixture() : dir_("tidewake", 0755) {
        bundle_ = dir_.path() / "Tidewake.app";
        prompt_ = bundle_ / "Contents/MacOS/Nudgebox.app";
        records_ = dir_.path() / "records";
        // The prompt appends here from its own account, so the folder is opened to everyone by the
        // chmod, which the umask does not narrow.
        fs::create_directories(records_);
        ::chmod(records_.c_str(), 0777);
        // The executable named here must match the script's file name under Contents/MacOS.
        writeText(prompt_ / "Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                  "\t<key>CFBundleExecutable</key>\n\t<string>Nudgebox</string>\n</dict>\n</plist>\n");
        // The scripted prompt: records its arguments and runs, then does what "mode" says.
        writeText(prompt_ / "Contents/MacOS/Nudgebox",
                  "#!/bin/sh\n"
                  "rec='" +
                      records_.string() +
                      "'\n"
                      "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo --end--; } >> \"$rec/argv\"\n"
                      "id -u >> \"$rec/runs\"\n"
                      "mode=$(cat \"$(dirname \"$0\")/mode\" 2>/dev/null)\n"
                      "case \"$mode\" in\n"
                      "exit*) exit \"${mode#exit }\" ;;\n"
                      "signal*) ulimit -c 0; kill -s \"${mode#signal }\" $$ ;;\n"
                      "wait)\n"
                      // The sleeper goes before the record: a test that saw the record may kill this
                      // script at once, which would leave the sleeper behind.
                      "  trap 'kill $sleeper 2>/dev/null; echo HUP >> \"$rec/signals\"; exit 0' HUP\n"
                      "  trap 'kill $sleeper 2>/dev/null; echo TERM >> \"$rec/signals\"; exit 143' TERM\n"
                      "  sleep 600 </dev/null >/dev/null 2>&1 &\n"
                      "  sleeper=$!\n"
                      "  echo waiting >> \"$rec/waiting\"\n"
                      "  wait $sleeper ;;\n"
                      "esac\n",
                  0755);
        // By default the prompt ends at once with success; a test that wants anything else sets
        // its mode before the run.
        setPromptMode("exit 0");
        // Recording stand-ins of the tools the flow runs directly.
        writeText(dir_.path() / "tools/shutdown",
                  "#!/bin/sh\necho \"$*\" >> '" + (records_ / "shutdown").string() + "'\nexit 0\n", 0755);
        // The call is recorded before the exit, so failed attempts count too. The status comes
        // from osascript.status, or is 0 while that file does not exist.
        writeText(dir_.path() / "tools/osascript",
                  "#!/bin/sh\necho \"$*\" >> '" + (records_ / "osascript").string() +
                      "'\n"
                      "exit $(cat '" +
                      (dir_.path() / "tools/osascript.status").string() + "' 2>/dev/null || echo 0)\n",
                  0755);
        // The folder starts empty, which means nobody is at the console.
        seats_ = dir_.path() / "seats";
        fs::create_directories(seats_);
        home_ = dir_.path() / "home";
        fs::create_directories(home_ / "Library/Preferences");
        ::chown(home_.c_str(), kPromptUid, kPromptUid);
    }

    // The script reads the mode on each run, so it can change between runs. "exit 3" ends with
    // status 3, "signal TERM" makes the script kill itself with that signal, and "wait" blocks
    // until HUP or TERM arrives or its long sleep ends.
    void setPromptMode(const std::string& mode) { writeText(prompt_ / "Contents/MacOS/mode", mode + "\n"); }
    // Removing a seat file that is not there is no error, so false may be set on a fresh fixture.
    void setConsoleUser(bool present) {
        if (present)
            writeText(seats_ / "seat0", "ACTIVE_UID=" + std::to_string(kPromptUid) + "\nCAN_GRAPHICAL=1\n");
        else
            fs::remove(seats_ / "seat0");
    }
    // The order of the list is the user's order of preference.
    void writeLanguages(const std::vector<std::string>& languages) {
        ns::Array array;
        for (const auto& language : languages) array.emplace_back(language);
        const fs::path file = home_ / "Library/Preferences/.GlobalPreferences.plist";
        fs::remove(file);
        // A failed ASSERT leaves this helper but not the test that called it, which goes on with
        // the failure recorded.
        ASSERT_TRUE(
            ns::writePropertyListToFile(ns::Dictionary{{"AppleLanguages", ns::Value(array)}}, file, nullptr, 0644));
        ::chown(file.c_str(), kPromptUid, kPromptUid);
    }
    // An empty list still writes a table and so adds the language to the bundle. If a key is
    // repeated, its last text wins.
    void writeStrings(const std::string& language, const std::vector<std::pair<std::string, std::string>>& texts) {
        ns::Dictionary table;
        for (const auto& [key, value] : texts) table[key] = ns::Value(value);
        const fs::path file = prompt_ / "Contents/Resources" / (language + ".lproj") / "Localizable.strings";
        fs::create_directories(file.parent_path());
        ASSERT_TRUE(ns::writePropertyListToFile(table, file, nullptr, 0644));
    }

    // Each call makes a fresh value that the test may alter before passing it on. The callbacks
    // capture this fixture, so whatever holds them must not outlive it.
    TidewakerSetup setup() {
        TidewakerSetup s;
        // A restart that nobody answers gives up after a second.
        s.gracefulRebootWaitTime = 1;
        s.intervalBetweenGracefulRebootAttempts = 1;
        s.minimumTimeForGracefulRebootAttempts = 1;
        s.pauseAfterPrompt = std::chrono::milliseconds(0);
        s.toolBundle = bundle_;
        // Apart from launchctl and sudo, any name resolves into the test's tools folder. This is
        // what keeps "shutdown" from reaching the system's tool and halting the machine that runs
        // the tests.
        s.toolPath = [this](std::string_view name) -> fs::path {
            if (name == "launchctl") return BX_LAUNCHCTL;
            if (name == "sudo") return BX_SUDO;
            return dir_.path() / "tools" / name;
        };
        // The second path is never created, so the seat file alone decides who is at the console.
        s.consoleUserSources = {seats_, dir_.path() / "no-console"};
        // The prompt's account gets the test's home, where writeLanguages puts the preferences;
        // other accounts are looked up for real.
        s.accountOf = [this](uid_t uid) -> std::optional<sys::UserInfo> {
            if (uid != kPromptUid) return sys::userInfo(uid);
            return sys::UserInfo{kPromptUid, kPromptUid, "nobody", home_};
        };
        // The alert answers at once, so no countdown is waited out.
        s.showAlert = [this](double seconds, const std::string& header, const std::string& message) {
            std::lock_guard lock(mutex_);
            notices_.push_back({seconds, header, message});
            return sys::AlertResult::dismissed;
        };
        // This is the centre that post() sends through; the setup just borrows it.
        s.notificationCenter = &center_;
        // The prompt takes over the test program's logger, as the tool's main hands it its context's.
        s.log = &bxtest::programContext().log();
        // The status is recorded and the process goes on, so code after the call still runs and
        // several statuses can collect.
        s.exit = [this](int status) {
            std::lock_guard lock(mutex_);
            statuses_.push_back(status);
            changed_.notify_all();
        };
        return s;
    }

    // The first exit status, waited for.
    std::optional<int> exitStatus(std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        // The predicate is tested before waiting, so a status recorded earlier returns at once;
        // nullopt means the limit ran out.
        if (!changed_.wait_for(lock, limit, [&] { return !statuses_.empty(); })) return std::nullopt;
        return statuses_.front();
    }
    std::vector<int> statuses() {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::vector<Notice> notices() {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    // The script writes one line with its uid per run, so lines equal runs.
    size_t promptRuns() const { return readLines(records_ / "runs").size(); }
    std::vector<std::string> shutdowns() const { return readLines(records_ / "shutdown"); }
    size_t finderAttempts() const { return readLines(records_ / "osascript").size(); }
    void post(PowerNotificationType type) { ASSERT_TRUE(center_.postNotificationName(notificationName(type))); }

    // The latest reboot time is an hour away, so the short waits of setup() decide the deadline
    // unless a test changes it.
    static OCRebootOptions options(uint64_t mask, double initialTime, bool promptOnly = false) {
        OCRebootOptions o;
        o.reboot = true;
        o.options = mask;
        o.initialTime = initialTime;
        o.promptOnlyMode = promptOnly;
        o.latestRebootTime = ns::Date::now().dateByAddingTimeInterval(3600);
        return o;
    }

    bxtest::LogLines log_;
    bxtest::TempDir dir_;
    fs::path bundle_, prompt_, records_, seats_, home_;
    // Members are initialized in the order of declaration, so dir_ has to stay above this one,
    // which takes its path.
    ns::DistributedNotificationCenter center_{dir_.path() / "notifications"};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> statuses_;
    std::vector<Notice> notices_;
};

}  // namespace tidewake::test
