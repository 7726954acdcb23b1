#pragma once
// Tidewaker: one restart or shut-down request of the safe-reboot tool. It asks the console user through the
// prompt application (run as that user through launchctl asuser and sudo), maps the answer to the tool's
// exit status and, where the answer allows, tries a graceful restart from the user's session before it
// enforces one with the shutdown tool. Everything the process would otherwise take from the machine (tools,
// the console user, accounts, the notice, the notification centre, how the process ends) comes in through
// TidewakerSetup, so tests run the flow in process with short times.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Frameworks/System/Alert.h"
#include "Frameworks/System/Users.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "Tidewake/Shared/Atomic.h"
#include "Tidewake/Shared/OCRebootOptions.h"
#include "Tidewake/Shared/SignalHandlers.h"

class BXLog;

namespace dispatch {
class Queue;
}

namespace tidewake {

// The tool's exit status (the daemon's TidewakeExitCode): "ok", "cancel", "timeout", "error", "aborted",
// else "unknown <n>".
std::string exitCodeText(int32_t code);

// The prompt's answer, which is also its exit status.
enum class NudgeboxResult : uint8_t { confirmed = 0, canceled = 1, timeout = 2, error = 3 };
std::string_view resultText(NudgeboxResult result);

struct ConsoleUser {
    std::string name;
    uint32_t uid = 0;
    friend bool operator==(const ConsoleUser&, const ConsoleUser&) = default;
};

// Swift-like array notation for log lines: ["a", "b"].
std::string arrayNotation(const std::vector<std::string>& items);

struct TidewakerSetup {
    // Seconds.
    double gracefulRebootWaitTime = 300;
    double intervalBetweenGracefulRebootAttempts = 30;
    double minimumTimeForGracefulRebootAttempts = 60;
    // The pause before a restart that follows a prompt.
    std::chrono::milliseconds pauseAfterPrompt{1000};
    // The tool's bundle (Tidewake.app); the prompt application lies in its Contents/MacOS.
    std::filesystem::path toolBundle;
    // Where "launchctl", "sudo", "osascript" and "shutdown" are; sys::toolPath when empty.
    std::function<std::filesystem::path(std::string_view)> toolPath;
    sys::ConsoleUserSources consoleUserSources;
    // The account database; sys::userInfo when empty.
    std::function<std::optional<sys::UserInfo>(uid_t)> accountOf;
    // The notice in the console user's session; sys::displayAlert when empty.
    std::function<sys::AlertResult(double seconds, const std::string& header, const std::string& message)> showAlert;
    // The login window's notifications arrive here; the default centre when null.
    ns::DistributedNotificationCenter* notificationCenter = nullptr;
    // The prompting phase's signal handlers go here; none are installed when null.
    SignalHandlers* signalHandlers = nullptr;
    // Ends the process with a status; called at most once per request, from any thread.
    std::function<void(int)> exit;
    // The logger whose subsystem and levels the prompt application takes over (the program context's); the
    // default settings without a subsystem when null.
    const BXLog* log = nullptr;
};

class Tidewaker {
public:
    using Completion = std::function<void(NudgeboxResult, ns::ErrorPtr)>;

    Tidewaker(OCRebootOptions options, TidewakerSetup setup);
    // Waits for a prompt job that is still running.
    ~Tidewaker();
    Tidewaker(const Tidewaker&) = delete;
    Tidewaker& operator=(const Tidewaker&) = delete;

    // The flow's start: true when a prompt was started (the request then ends through setup.exit, from the
    // completion or a signal handler); false when it ended here (exit status 0).
    bool start();
    void showPrompt(Completion completion);
    // Starts the prompt job on the "NudgeboxRunner" queue and returns its runner at once; throws
    // RebootOptionsError (domain "Tidewake", -54) without a prompt executable.
    std::shared_ptr<CommandLine> runPrompter(const ConsoleUser& user, Completion completion);
    // What the prompt's answer does: the log line, the restart, the status passed to setup.exit.
    void promptAnswered(NudgeboxResult answer, const ns::ErrorPtr& error);

    void rebootOrShutdown(bool asResultOfPrompt);
    ns::Date calculateGracefulRebootTimeout() const;
    std::optional<ConsoleUser> currentConsoleUser() const;
    std::optional<std::vector<std::string>> getPreferredLanguages(const ConsoleUser& user) const;
    std::string localizedString(const std::string& key,
                                const std::optional<std::vector<std::string>>& preferredLanguages) const;
    void showGracefulRebootFailedNotification(bool rebootCanceledByUser, const ConsoleUser& user, bool userLoggedOut,
                                              const std::string& what);

    // The launchctl arguments of one prompt run.
    std::vector<std::string> prompterArguments(const ConsoleUser& user, const std::string& json) const;

    // Shows one graceful-restart notice for review ("loc-validation" and its switches, arguments[0] the
    // program); the exit status (1 for an unknown user).
    static int runForLocValidation(const std::vector<std::string>& arguments, TidewakerSetup setup);
    // Starts the prompt application with "--about" as the calling user, without waiting.
    void runForUserDoubleClick();

    const std::optional<std::filesystem::path>& prompterBundle() const { return prompterBundle_; }
    std::optional<std::filesystem::path> prompterExecutable() const;
    const OCRebootOptions& options() const { return options_; }

    // A prompt larger than this on the command line is refused by the kernel anyway; the languages
    // file of a user is small.
    static constexpr std::size_t kMaxPreferencesSize = 64 * 1024;
    static constexpr int kPromptAttempts = 5;

private:
    void promptJob(const std::shared_ptr<CommandLine>& runner, const ConsoleUser& user, const Completion& completion);
    void installPromptSignalHandlers();
    void endBySignal(const char* line, int status, int forward);
    std::filesystem::path tool(std::string_view name) const;
    sys::AlertResult alert(double seconds, const std::string& header, const std::string& message) const;

    const OCRebootOptions options_;
    TidewakerSetup setup_;
    std::optional<std::filesystem::path> prompterBundle_;
    Atomic<std::shared_ptr<CommandLine>> promptCmd_;
    // Set by a signal handler that ends the request: the prompt job starts no further run.
    std::atomic<bool> ending_{false};
    std::shared_ptr<dispatch::Queue> runnerQueue_;
    std::mutex jobMutex_;
    std::condition_variable jobDone_;
    int jobsRunning_ = 0;
};

// How the program was started: "loc-validation" as its first argument; a user other than root with no
// argument whose parent is launchd (a double-click); else a command line.
enum class EntryMode { locValidation, doubleClick, commandLine };
EntryMode entryMode(const std::vector<std::string>& arguments, uid_t realUid, pid_t parentPid);

// Units styles of the duration text, with the platform's raw values.
enum class UnitsStyle { positional = 0, abbreviated = 1, shortStyle = 2, full = 3, spellOut = 4, brief = 5 };

// The localized duration text of the notices and the prompt: hours, minutes (and seconds) in the locale of
// the first of the languages that the bundle has; "%02d:%02d" when no text can be formed.
std::string formatTimeInterval(double seconds, bool withSeconds, UnitsStyle unitsStyle,
                               const std::optional<std::filesystem::path>& localeBundle,
                               const std::optional<std::vector<std::string>>& preferredLanguages);
// The same in the locale of a localization already chosen (none: the process's locale).
std::string formatTimeInterval(double seconds, bool withSeconds, UnitsStyle unitsStyle,
                               const std::optional<std::string>& localization);

// The languages a bundle's resources offer ("de" for "de.lproj"), sorted.
std::vector<std::string> bundleLocalizations(const std::filesystem::path& bundle);
// The first of the preferred languages the localizations match: exactly, then by the language alone
// ("de-CH" finds "de"); none otherwise.
std::optional<std::string> matchLocalization(const std::vector<std::string>& preferred,
                                             const std::vector<std::string>& localizations);

}  // namespace tidewake
