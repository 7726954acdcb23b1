/*
 * Asks the console user through a separate prompt program whether the computer may restart or shut
 * down, and then carries it out. start() either shows the prompt, whose answer reaches
 * promptAnswered(), or goes straight to rebootOrShutdown(), which first tries a graceful restart
 * through the Finder and then enforces it with the shutdown tool. The prompt runs as a job on a
 * serial queue; jobsRunning_ keeps the object alive until that job has gone, and ending_ and
 * promptCmd_ let a signal end it. Two further entries show a single notice for checking
 * translations and open the prompter's about window.
 */
#include "Tidewake/Tidewake/Tidewaker.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Semaphore.h"
#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/System/Tools.h"
#include "Mac/Common/Logging/BXLog.h"
#include "Tidewake/Shared/PowerNotifications.h"
#include "Tidewake/Shared/StringTable.h"

// A macro and not a function, so that file, line and function are those of the place that logs.
#define TIDEWAKE_LOG(level, ...) writeToLog(BXLogCategoryReboot, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Handed to posix_spawn so that the child gets this process's environment.
extern char** environ;

namespace tidewake {

namespace fs = std::filesystem;

namespace {

constexpr const char* kErrorDomain = "Tidewake";
constexpr int64_t kNoPrompterExecutable = -54;
constexpr int64_t kEncodingFailed = -1700;
constexpr int64_t kPromptDied = 9667;
// What the notice call gives when the notice could not be shown.
constexpr int32_t kAlertFailed = -1;

// Takes the sequence length from the lead byte and then checks that the following bytes have the
// form 10xxxxxx. For C3 A9, C3 >> 5 is 6, so the length is 2, and A9 & C0 is 80, which passes. A
// lone C3 at the end fails because two bytes would run past the text. Empty text is valid.
bool validUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return false;
        i += length;
    }
    return true;
}

// Domain, code and text: the code tells a crashed prompt (9667) from an unknown answer.
std::string errorText(const ns::ErrorPtr& error) { return error ? error->description() : std::string(); }

// The strings of the found entry lie in the local buffer, so the name is copied into the result
// before the buffer goes. A failed lookup and an unknown name both give nullopt.
std::optional<ConsoleUser> accountByName(const std::string& name) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return std::nullopt;
    return ConsoleUser{found->pw_name ? found->pw_name : "", static_cast<uint32_t>(found->pw_uid)};
}

}  // namespace

// Names the exit statuses that promptJob(), promptAnswered() and endBySignal() work with. A number
// outside the list stays readable: 7 gives "unknown <7>".
std::string exitCodeText(int32_t code) {
    switch (code) {
        case 0:
            return "ok";
        case 1:
            return "cancel";
        case 2:
            return "timeout";
        case 3:
            return "error";
        case 4:
            return "aborted";
        default:
            return "unknown <" + std::to_string(code) + ">";
    }
}

std::string_view resultText(NudgeboxResult result) {
    switch (result) {
        case NudgeboxResult::confirmed:
            return "confirmed";
        case NudgeboxResult::canceled:
            return "canceled";
        case NudgeboxResult::timeout:
            return "timeout";
        case NudgeboxResult::error:
            return "error";
    }
    // Reached for a value outside the enumeration, which a cast can produce.
    return "error";
}

// Used for log lines: de and en give ["de", "en"], an empty list gives [].
std::string arrayNotation(const std::vector<std::string>& items) {
    std::string text = "[";
    for (size_t i = 0; i < items.size(); ++i) text += (i ? ", \"" : "\"") + items[i] + "\"";
    return text + "]";
}

// The first element is the program's own name, so a size of 1 means no arguments. The order
// matters: loc-validation wins whatever the user and the parent are. A double click is assumed for
// a user other than root, without arguments, whose parent is process 1; everything else is the
// command line.
EntryMode entryMode(const std::vector<std::string>& arguments, uid_t realUid, pid_t parentPid) {
    if (arguments.size() >= 2 && arguments[1] == "loc-validation") return EntryMode::locValidation;
    if (realUid != 0 && arguments.size() <= 1 && parentPid == 1) return EntryMode::doubleClick;
    return EntryMode::commandLine;
}

// A missing prompter is logged but does not stop the construction. prompterBundle_ then stays
// empty, runPrompter() throws and localizedString() returns its key, while a forced restart still
// works.
Tidewaker::Tidewaker(OCRebootOptions options, TidewakerSetup setup)
    : options_(std::move(options)), setup_(std::move(setup)) {
    const fs::path item = setup_.toolBundle / "Contents" / "MacOS" / "Nudgebox.app";
    std::error_code ec;
    // The status of the item itself, not of a link's target, so a link with this name does not
    // count as a bundle.
    const auto status = fs::symlink_status(item, ec);
    if (ec || !fs::exists(status)) {
        TIDEWAKE_LOG(BXLogLevelError, "Error locating Nudgebox");
    } else if (!fs::is_directory(status)) {
        TIDEWAKE_LOG(BXLogLevelError, "Huuh? Nudgebox not a bundle @ %s",
                     ns::URL::fileURLWithPath(item.string()).absoluteString());
    } else {
        prompterBundle_ = item;
    }
}

// Queued blocks hold a bare pointer to this object, so destruction waits until the last of them
// has been released. Destroying the object from inside such a job would therefore wait for ever.
Tidewaker::~Tidewaker() {
    std::unique_lock lock(jobMutex_);
    jobDone_.wait(lock, [&] { return jobsRunning_ == 0; });
}

// Looked up again at each call from the bundle's Info dictionary. A result means that a regular
// file was there at that moment.
std::optional<fs::path> Tidewaker::prompterExecutable() const {
    if (!prompterBundle_) return std::nullopt;
    const ns::Value name =
        ns::Bundle::bundleWithPath(*prompterBundle_).objectForInfoDictionaryKey("CFBundleExecutable");
    const std::string* text = name.string();
    // The value must be a plain file name. A slash, "." or ".." would lead the path out of
    // Contents/MacOS or to a folder.
    if (!text || text->empty() || text->find('/') != std::string::npos || *text == "." || *text == "..")
        return std::nullopt;
    const fs::path executable = *prompterBundle_ / "Contents" / "MacOS" / *text;
    std::error_code ec;
    if (!fs::is_regular_file(executable, ec)) return std::nullopt;
    return executable;
}

// The setup may supply its own lookup; without one the system's is used. alert() follows the same
// pattern.
fs::path Tidewaker::tool(std::string_view name) const {
    return setup_.toolPath ? setup_.toolPath(name) : sys::toolPath(name);
}

sys::AlertResult Tidewaker::alert(double seconds, const std::string& header, const std::string& message) const {
    return setup_.showAlert ? setup_.showAlert(seconds, header, message) : sys::displayAlert(seconds, header, message);
}

// True means that the prompt path was taken and promptAnswered() gives the exit status; with
// nobody logged in, that has already happened on return. False means that nothing is pending:
// either there was nothing to ask, or the forced restart has run to its end.
bool Tidewaker::start() {
    TIDEWAKE_LOG(BXLogLevelDebug, "Reboot options: %s", options_.description());
    if (options_.options != 0 || options_.initialTime != 0) {
        showPrompt([this](NudgeboxResult answer, const ns::ErrorPtr& error) { promptAnswered(answer, error); });
        return true;
    }
    if (options_.promptOnlyMode || options_.demoMode) {
        TIDEWAKE_LOG(BXLogLevelInfo, "No user interaction -> return ok immediately");
        return false;
    }
    TIDEWAKE_LOG(BXLogLevelInfo, "Forced reboot - no user interaction");
    // No prompt was shown, so the pause after it is skipped.
    rebootOrShutdown(false);
    return false;
}

// With nobody at the console the completion runs at once on the calling thread; otherwise it runs
// on the runner queue. Callers must cope with both.
void Tidewaker::showPrompt(Completion completion) {
    const std::optional<ConsoleUser> user = currentConsoleUser();
    if (!user) {
        TIDEWAKE_LOG(BXLogLevelInfo, "No user logged in -> treat as confirmed");
        completion(NudgeboxResult::confirmed, nullptr);
        return;
    }
    TIDEWAKE_LOG(BXLogLevelInfo, "Prompting user %s (uid %u)", user->name, user->uid);
    // Installed before the prompt is started, so that a signal during it goes through
    // endBySignal().
    installPromptSignalHandlers();
    try {
        // The completion is passed as a copy, so it is still usable in the catch block.
        // runPrompter() throws for a missing executable before it queues anything, so that error
        // is not answered twice.
        runPrompter(*user, completion);
    } catch (const RebootOptionsError& e) {
        TIDEWAKE_LOG(BXLogLevelError, "Error prompting user: %s", errorText(e.error()));
        completion(NudgeboxResult::error, e.error());
    }
}

// Returns while the job may still be waiting in the queue. The command line object is shared
// between the job, promptCmd_ and the caller.
std::shared_ptr<CommandLine> Tidewaker::runPrompter(const ConsoleUser& user, Completion completion) {
    if (!prompterExecutable())
        throw RebootOptionsError(
            ns::Error::make(kErrorDomain, kNoPrompterExecutable, "Error getting prompter executable"));
    auto runner = std::make_shared<CommandLine>();
    // Stored before the job can start the prompt, so that a signal never misses a running one.
    promptCmd_.set(runner);
    // Made at first use and kept. Being serial, it runs one prompt at a time.
    if (!runnerQueue_) runnerQueue_ = dispatch::Queue::createSerial("NudgeboxRunner");
    {
        // Counted before the block is queued; otherwise the destructor could find zero and finish
        // while a job is still to come.
        std::lock_guard lock(jobMutex_);
        ++jobsRunning_;
    }
    // Counted down when the block goes, also when the program's end drops it before it ran.
    auto counted = std::shared_ptr<void>(nullptr, [this](void*) {
        // A shared_ptr with a deleter calls it even for a null pointer, once, when the last copy
        // goes. Copies of the block thus still count as one job.
        std::lock_guard lock(jobMutex_);
        --jobsRunning_;
        // Notified under the lock: the destructor cannot leave its wait, and take the condition
        // variable with it, before the lock is released.
        jobDone_.notify_all();
    });
    // The user is captured by value, as the caller's object may be gone when the block runs.
    runnerQueue_->async([this, runner, user, completion = std::move(completion), counted = std::move(counted)] {
        promptJob(runner, user, completion);
        // No prompt runs any more: a later signal has nothing to reach.
        promptCmd_.set(nullptr);
    });
    return runner;
}

// Builds the arguments for launchctl. For uid 501 they begin with asuser 501, then sudo -n -u #501
// and the prompter: asuser enters the user's session, and sudo changes the user id. With -n sudo
// fails instead of asking for a password, and the # marks a numeric id. The prompter's own options
// follow, so their order after its path must stay.
std::vector<std::string> Tidewaker::prompterArguments(const ConsoleUser& user, const std::string& json) const {
    const std::string uid = std::to_string(user.uid);
    // Stands in when the setup has no log, so that the prompter still gets a value for each log
    // option.
    const BXLog defaults(std::nullopt, BXLogLevelInfo, false);
    const BXLog& log = setup_.log ? *setup_.log : defaults;
    std::vector<std::string> arguments{"asuser",
                                       uid,
                                       tool("sudo").string(),
                                       "-n",
                                       "-u",
                                       "#" + uid,
                                       prompterExecutable().value_or(fs::path()).string(),
                                       "--options",
                                       json,
                                       "--log-subsystem",
                                       log.subsystem().value_or(std::string()),
                                       "--log-persistence",
                                       std::to_string(log.persistenceLevel()),
                                       "--trace-enabled",
                                       log.traceLoggingEnabled() ? "true" : "false"};
    // Foundation reads such a pair as a setting that goes before the stored one. The list de, en
    // becomes "(de,en)". If the user's languages cannot be read, the pair is left out.
    if (const auto languages = getPreferredLanguages(user)) {
        std::string joined;
        for (const auto& language : *languages) joined += (joined.empty() ? "" : ",") + language;
        arguments.push_back("-AppleLanguages");
        arguments.push_back("(" + joined + ")");
    }
    return arguments;
}

// Runs on the runner queue and blocks it while the prompt is open. It calls the completion once,
// or not at all when a signal has set ending_, because endBySignal() then gives the exit status
// itself.
void Tidewaker::promptJob(const std::shared_ptr<CommandLine>& runner, const ConsoleUser& user,
                          const Completion& completion) {
    ns::ErrorPtr error;
    const std::optional<std::string> json = options_.jsonData(&error);
    // Text that was produced but is not UTF-8 gets an error of its own; when jsonData() failed,
    // the error it set is kept.
    if (json && !validUtf8(*json)) error = ns::Error::make(kErrorDomain, kEncodingFailed, "Error encoding options");
    if (!json || !validUtf8(*json)) {
        TIDEWAKE_LOG(BXLogLevelError, "Error encoding options: %s", errorText(error));
        completion(NudgeboxResult::error, error);
        return;
    }
    const std::vector<std::string> arguments = prompterArguments(user, *json);
    const ns::URL launchctl = ns::URL::fileURLWithPath(tool("launchctl").string());
    int attempts = 0;
    int32_t status = 0;
    int64_t reason = 0;
    std::string errors;
    for (;;) {
        // Checked before each start, for a signal that came while the job was queued or between
        // two attempts.
        if (ending_.load()) return;
        status = runner->run(launchctl, arguments);
        reason = runner->exitReason();
        errors = runner->errorOutResult().value_or(std::string());
        TIDEWAKE_LOG(BXLogLevelDebug, "reboot prompt ended with status = %d, reason = %lld", status,
                     static_cast<long long>(reason));
        // A signal handler ended the request and the prompt with it: nothing more to answer.
        if (ending_.load()) return;
        // Reason 1 is a normal exit, whose status is judged below. Another reason leads to a new
        // attempt until kPromptAttempts runs have been made.
        if (reason == 1) break;
        // Worked out before the counter goes up, with the same comparison as the break below, so
        // the logged "giving up" agrees with what happens.
        const bool last = attempts + 1 >= kPromptAttempts;
        TIDEWAKE_LOG(BXLogLevelWarning, "reboot prompt terminated abnormally [%s]: %s", last ? "giving up" : "retrying",
                     errors);
        if (++attempts >= kPromptAttempts) break;
    }
    if (reason == 1) {
        // The statuses have the meanings given in exitCodeText(). Others, 4 among them, drop
        // through to the unknown result.
        switch (status) {
            case 0:
                completion(NudgeboxResult::confirmed, nullptr);
                return;
            case 1:
                completion(NudgeboxResult::canceled, nullptr);
                return;
            case 2:
                completion(NudgeboxResult::timeout, nullptr);
                return;
            case 3:
                TIDEWAKE_LOG(BXLogLevelError, "Error returned from reboot prompt: %s", errors);
                // No error object is passed, so promptAnswered() handles this in its switch and
                // not in its error branch.
                completion(NudgeboxResult::error, nullptr);
                return;
            default:
                break;
        }
    }
    TIDEWAKE_LOG(BXLogLevelWarning, "Unknown reboot prompt result %s", reason == 1 ? std::to_string(status) : "nil");
    // With reason 2 the status is a signal number. The four listed signals point to a crash and
    // end as an error; another one counts as consent. Status 15 (SIGTERM) gives confirmed, status
    // 11 (SIGSEGV) gives an error with code 9667.
    if (reason == 2 && status != SIGILL && status != SIGBUS && status != SIGSEGV && status != SIGSYS) {
        TIDEWAKE_LOG(BXLogLevelWarning, "Treating termination due to unhandled signal %d as reboot confirmation",
                     status);
        completion(NudgeboxResult::confirmed, nullptr);
        return;
    }
    // After a normal exit the unknown status becomes the error code, so an exit with 4 gives code
    // 4.
    completion(NudgeboxResult::error,
               ns::Error::make(kErrorDomain, reason == 1 ? status : kPromptDied,
                               "Error launching reboot prompt: " + (errors.empty() ? "<unknown error>" : errors)));
}

// Turns the answer into an exit status and, unless the run is prompt-only or a demo, into the
// restart. There a cancel is what stops it: an error or a timeout goes ahead as a confirmation
// does.
void Tidewaker::promptAnswered(NudgeboxResult answer, const ns::ErrorPtr& error) {
    const std::string what = options_.reboot ? "reboot" : "shutdown";
    const bool interactiveOnly = options_.promptOnlyMode || options_.demoMode;
    int status = 0;
    if (error) {
        TIDEWAKE_LOG(BXLogLevelError, "Error prompting user: %s %s", errorText(error),
                     interactiveOnly ? std::string() : "-> will continue to " + what);
        if (interactiveOnly) {
            TIDEWAKE_LOG(BXLogLevelError, "Exiting with status error");
            status = 3;
        } else {
            // The status stays 0 here; 3 is kept for runs that do nothing but prompt.
            rebootOrShutdown(true);
        }
    } else {
        switch (answer) {
            case NudgeboxResult::canceled:
                TIDEWAKE_LOG(BXLogLevelInfo, "%s canceled by user", what);
                status = 1;
                break;
            case NudgeboxResult::error:
                TIDEWAKE_LOG(BXLogLevelError, "%s prompt got an error -> still continuing as if confirmed", what);
                if (!interactiveOnly) rebootOrShutdown(true);
                break;
            case NudgeboxResult::confirmed:
                TIDEWAKE_LOG(BXLogLevelInfo, "%s confirmed by user", what);
                if (!interactiveOnly) rebootOrShutdown(true);
                TIDEWAKE_LOG(BXLogLevelError, "Exiting with status ok");
                break;
            case NudgeboxResult::timeout:
                TIDEWAKE_LOG(BXLogLevelInfo, "%s prompt timed out -> assuming OK", what);
                if (!interactiveOnly) rebootOrShutdown(true);
                TIDEWAKE_LOG(BXLogLevelError, "Exiting with status timeout");
                status = 2;
                break;
        }
    }
    // Comes last, since rebootOrShutdown() blocks and has to be through before the process is
    // asked to end.
    if (setup_.exit) setup_.exit(status);
}

// Without a handler object in the setup, signals keep the effect they had. The handlers capture
// this object, so it has to outlive them.
void Tidewaker::installPromptSignalHandlers() {
    if (!setup_.signalHandlers) return;
    setup_.signalHandlers->installHandler(
        SIGTERM, "TERM", [this] { endBySignal("Bye, bye... terminating with status ok", 0, SIGTERM); });
    // Status 4 is "aborted". The prompt is sent SIGTERM here, not the SIGINT that arrived, whereas
    // a hang-up is passed on as it came.
    setup_.signalHandlers->installHandler(SIGINT, "INT",
                                          [this] { endBySignal("Now terminating with aborted", 4, SIGTERM); });
    setup_.signalHandlers->installHandler(SIGHUP, "HUP",
                                          [this] { endBySignal("Bye, bye... terminating with status ok", 0, SIGHUP); });
}

void Tidewaker::endBySignal(const char* line, int status, int forward) {
    // The flag first: the prompt job must not take the prompt's end for a crash and start it again.
    ending_.store(true);
    // The exchange takes the command line out in one step, so two signals cannot both forward to
    // it. Null means that no prompt is running; the exit below follows all the same.
    if (const std::shared_ptr<CommandLine> runner = promptCmd_.exchange(nullptr)) runner->sendSignal(forward);
    TIDEWAKE_LOG(BXLogLevelDebug, "%s", line);
    if (setup_.exit) setup_.exit(status);
}

// Picks the moment up to which graceful attempts may go on. Take a wait time of 600 s and a
// minimum of 120 s: a latest time 1000 s away gives 600, one 300 s away gives 300, and one 60 s
// away gives 120. The minimum thus wins over the latest reboot time when that is near or already
// past.
ns::Date Tidewaker::calculateGracefulRebootTimeout() const {
    const ns::Date now = ns::Date::now();
    const ns::Date t = now.dateByAddingTimeInterval(setup_.gracefulRebootWaitTime);
    if (t < options_.latestRebootTime) return t;
    if (options_.latestRebootTime.timeIntervalSinceDate(now) > setup_.minimumTimeForGracefulRebootAttempts)
        return options_.latestRebootTime;
    return now.dateByAddingTimeInterval(setup_.minimumTimeForGracefulRebootAttempts);
}

// Blocks the calling thread through all attempts. Leaving the loop, for whatever reason, leads to
// the enforced shutdown; the reasons differ in the notice that is shown.
void Tidewaker::rebootOrShutdown(bool asResultOfPrompt) {
    if (asResultOfPrompt) std::this_thread::sleep_for(setup_.pauseAfterPrompt);
    const auto semaphore = dispatch::Semaphore::create(0);
    // Captured by value together with the semaphore, so the handler on the listener thread shares
    // ownership and does not refer to this stack frame.
    auto logoutCompleted = std::make_shared<std::atomic<bool>>(false);
    PowerNotifications notifications(setup_.notificationCenter ? *setup_.notificationCenter
                                                               : ns::DistributedNotificationCenter::defaultCenter());
    // Registered before the first attempt, so that a quick answer to it is not missed. The other
    // three notification types are ignored here.
    registerForPowerNotifications(notifications, [semaphore, logoutCompleted](PowerNotificationType type) {
        if (type == PowerNotificationType::logoutPointOfNoReturn) {
            TIDEWAKE_LOG(BXLogLevelDebug, "User successfully completed logout...");
            // Set before the signal, so that the waiting thread sees it when it wakes and can tell
            // a logout from a cancel.
            logoutCompleted->store(true);
            semaphore->signal();
        } else if (type == PowerNotificationType::logoutCanceled) {
            TIDEWAKE_LOG(BXLogLevelDebug, "User canceled logout...");
            semaphore->signal();
        }
    });
    // Fixed once, after the pause: all attempts share this deadline, and a retry does not extend
    // it.
    const ns::Date deadline = calculateGracefulRebootTimeout();
    TIDEWAKE_LOG(BXLogLevelInfo, "Timeout for graceful reboot attempts: %s", deadline.description());
    // Also the command in the AppleScript sent to the Finder, so the wording must stay "restart"
    // or "shut down".
    const std::string what = options_.reboot ? "restart" : "shut down";

    // The console user is looked up anew for each attempt. When nobody is logged in, there is no
    // one to ask and the loop is skipped or ends.
    while (const std::optional<ConsoleUser> user = currentConsoleUser()) {
        TIDEWAKE_LOG(BXLogLevelInfo, "Attempting graceful %s from user context %s (%u)...", what, user->name,
                     user->uid);
        CommandLine finder;
        const int32_t status =
            finder.run(ns::URL::fileURLWithPath(tool("launchctl").string()),
                       std::vector<std::string>{"asuser", std::to_string(user->uid), tool("osascript").string(), "-e",
                                                "tell application \"Finder\" to " + what});
        // The Finder could not be asked, so waiting for a logout would be pointless; no notice is
        // shown on this path.
        if (status != 0) {
            const std::string errors = finder.errorOutResult().value_or(std::string());
            TIDEWAKE_LOG(BXLogLevelError, "Error trying graceful %s: %d %s", what, status,
                         errors.empty() ? std::string("unknown error") : errors);
            break;
        }
        TIDEWAKE_LOG(BXLogLevelDebug, "Now waiting for reboot to happen...");
        // Rounded to whole seconds and capped at 86400, one day: 89.6 s left gives a wait of 90 s.
        // With zero or less there is no wait, and the round is treated as timed out.
        const double wait = std::round(deadline.timeIntervalSinceNow());
        const bool signalled =
            wait > 0 && semaphore->waitFor(std::chrono::seconds(static_cast<int64_t>(std::min(wait, 86400.0))));
        // The logout went through, so no further attempt is made for this user.
        if (signalled && logoutCompleted->load()) {
            showGracefulRebootFailedNotification(false, *user, true, what);
            break;
        }
        if (!signalled) {
            // The flag is read again, because the logout may have completed just after the wait
            // ran out.
            showGracefulRebootFailedNotification(false, *user, logoutCompleted->load(), what);
            break;
        }
        // Reached after a cancel. A retry is made while the interval still fits before the
        // deadline: with an interval of 300 s and 200 s left, the loop gives up and shows the
        // final notice.
        if (ns::Date::now().dateByAddingTimeInterval(setup_.intervalBetweenGracefulRebootAttempts) < deadline) {
            showGracefulRebootFailedNotification(true, *user, false, what);
            continue;
        }
        showGracefulRebootFailedNotification(false, *user, false, what);
        break;
    }

    TIDEWAKE_LOG(BXLogLevelWarning, "Enforcing %s...", what);
    CommandLine shutdown;
    // A shut-down halts at once: "now" alone would ask for single-user mode of this family of tools.
    const int32_t status = shutdown.run(ns::URL::fileURLWithPath(tool("shutdown").string()),
                                        std::vector<std::string>{options_.reboot ? "-r" : "-h", "now"});
    // A failure is logged and nothing more; the method returns and the caller goes on to its own
    // end.
    if (status != 0)
        TIDEWAKE_LOG(BXLogLevelError, "%s failed with status %d: %s", what, status,
                     shutdown.errorOutResult().value_or(std::string()));
    notifications.unregisterFromMachNotifications();
}

// Uid 0 stands for no user at the console. An account without a name and the name "loginwindow"
// are treated the same way, so the callers see just a real login.
std::optional<ConsoleUser> Tidewaker::currentConsoleUser() const {
    const uid_t uid = sys::consoleUserID(setup_.consoleUserSources);
    if (uid == 0) return std::nullopt;
    const auto account = setup_.accountOf ? setup_.accountOf(uid) : sys::userInfo(uid);
    if (!account || account->name.empty() || account->name == "loginwindow") return std::nullopt;
    return ConsoleUser{account->name, static_cast<uint32_t>(uid)};
}

// Nullopt means unknown, and the callers then do without a language. Read failures go through
// fail() as warnings; a file that parses but has no usable list is logged as information.
std::optional<std::vector<std::string>> Tidewaker::getPreferredLanguages(const ConsoleUser& user) const {
    const auto fail = [&](const std::string& why) -> std::optional<std::vector<std::string>> {
        TIDEWAKE_LOG(BXLogLevelWarning, "Error reading preferred languages for user %s: %s", user.name, why);
        return std::nullopt;
    };
    // Root reads a file the user controls: the home from the account database, never through a link or
    // into a FIFO, only the user's own plain file, and only a small one.
    const auto account = setup_.accountOf ? setup_.accountOf(user.uid) : sys::userInfo(user.uid);
    if (!account || account->homeDirectory.empty()) return fail("no home folder in the account database");
    const fs::path file = account->homeDirectory / "Library/Preferences/.GlobalPreferences.plist";
    // O_NONBLOCK keeps the open from hanging on a FIFO, O_NOFOLLOW refuses a link as the file, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(file.string() + ": " + std::strerror(errno));
    struct stat info {};
    // Collects the reason instead of returning at once, so that all paths after the open pass the
    // one close below.
    std::string why;
    ns::Data bytes;
    // Checks the open descriptor and not the path, so the file examined is the file read, even if
    // the path is changed meanwhile.
    if (::fstat(fd, &info) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        why = file.string() + " is not a regular file";
    } else if (info.st_uid != user.uid) {
        why = file.string() + " is not the user's own";
    } else {
        // One byte more than allowed: a file of exactly the limit passes, and one that fills the
        // extra byte is known to be too large without reading on.
        bytes.resize(kMaxPreferencesSize + 1);
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            // A read broken off by a signal is repeated. Otherwise a negative result keeps its
            // reason, and zero is the end of the file.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) why = std::strerror(errno);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done > kMaxPreferencesSize) why = file.string() + " is larger than 64 KiB";
        // Cut to what was read, so that the parser does not see the unused zero bytes.
        bytes.resize(done);
    }
    ::close(fd);
    if (!why.empty()) return fail(why);
    ns::ErrorPtr error;
    const std::optional<ns::Value> plist = ns::PropertyListSerialization::propertyListWithData(bytes, &error);
    if (!plist || !plist->dictionary()) return fail(error ? errorText(error) : "not a dictionary");
    const auto found = plist->dictionary()->find("AppleLanguages");
    if (found != plist->dictionary()->end()) {
        if (const ns::Array* array = found->second.array()) {
            std::vector<std::string> languages;
            bool texts = true;
            for (const auto& item : *array) {
                // One item that is not text makes the whole list unusable; it is not returned in
                // part. An empty array does give an empty list.
                if (!item.string())
                    texts = false;
                else
                    languages.push_back(*item.string());
            }
            if (texts) return languages;
        }
    }
    TIDEWAKE_LOG(BXLogLevelInfo, "Could not determine preferred languages for user %s: %s", user.name,
                 found == plist->dictionary()->end() ? std::string("nil") : found->second.description());
    return std::nullopt;
}

// The keys are the English texts themselves, so returning the key still leaves something to read
// when the bundle, the table or the entry is missing.
std::string Tidewaker::localizedString(const std::string& key,
                                       const std::optional<std::vector<std::string>>& preferredLanguages) const {
    if (!prompterBundle_) return key;
    const fs::path resources = *prompterBundle_ / "Contents" / "Resources";
    std::optional<StringTable> table;
    if (preferredLanguages) {
        // Matches against the localizations the bundle has and passes on the single best one.
        // Without a match, or if its table cannot be read, the default below applies.
        if (const auto match = matchLocalization(*preferredLanguages, bundleLocalizations(*prompterBundle_)))
            table = StringTable::forLanguages(resources, {*match}, nullptr);
    }
    // The bundle's own choice for this process: its development language.
    if (!table) table = StringTable::forLanguages(resources, {}, nullptr);
    return table ? table->localizedString(key, key) : key;
}

// Shows one of two notices: after a cancel with a retry to come it runs for 30 seconds, otherwise
// it announces the enforced end and runs for 10. userLoggedOut changes the log line and not the
// text shown.
void Tidewaker::showGracefulRebootFailedNotification(bool rebootCanceledByUser, const ConsoleUser& user,
                                                     bool userLoggedOut, const std::string& what) {
    const auto languages = getPreferredLanguages(user);
    TIDEWAKE_LOG(BXLogLevelDebug, "Preferred languages for user %s: %s", user.name,
                 languages ? arrayNotation(*languages) : std::string("<none>"));
    std::string header;
    std::string message;
    double seconds = 10;
    if (rebootCanceledByUser) {
        TIDEWAKE_LOG(BXLogLevelWarning, "Graceful %s was canceled", what);
        // The English texts below are also the lookup keys of the string table. Changing a word
        // here loses the translation unless the tables change with it.
        header =
            options_.reboot ? "The computer still needs to be restarted." : "The computer still needs to be shut down.";
        message = options_.reboot ? "Press \"OK\" to retry now. If you do nothing, the next restart attempt will start "
                                    "in %@."
                                  : "Press \"OK\" to retry now. If you do nothing, the next shut down attempt will "
                                    "start in %@.";
        seconds = 30;
    } else {
        if (userLoggedOut)
            TIDEWAKE_LOG(BXLogLevelInfo,
                         "Graceful %s was terminated by logout - no longer attempting graceful reboots, because user "
                         "has logged out",
                         what);
        else
            TIDEWAKE_LOG(BXLogLevelWarning, "Graceful %s did not finish in time", what);
        header = options_.reboot ? "The computer is going to restart." : "The computer is going to shut down.";
        message = options_.reboot ? "Press \"OK\" to restart now. If you do nothing, your computer is going to "
                                    "restart in %@."
                                  : "Press \"OK\" to shut down now. If you do nothing, your computer is going to "
                                    "shut down in %@.";
    }
    // Translated while the placeholder is still in place, since the key contains "%@"; the
    // duration is put in afterwards.
    header = localizedString(header, languages);
    message = localizedString(message, languages);
    const std::string duration = formatTimeInterval(seconds, true, UnitsStyle::full, prompterBundle_, languages);
    // The search goes on behind the inserted text: with a match at 20 and a duration of 10
    // characters it resumes at 30. A "%@" inside the duration would thus not be replaced again.
    for (size_t at = message.find("%@"); at != std::string::npos; at = message.find("%@", at + duration.size()))
        message.replace(at, 2, duration);
    // The button pressed is not evaluated; just a failure to show the notice is logged.
    const sys::AlertResult result = alert(seconds, header, message);
    if (result == sys::AlertResult::failed)
        TIDEWAKE_LOG(BXLogLevelWarning, "error showing required notification: %d", kAlertFailed);
}

// Shows a single notice for the given flags and user, without any restart, so that its translation
// can be looked at. Returns 1 when the user cannot be found and 0 otherwise, whether or not the
// notice appeared.
int Tidewaker::runForLocValidation(const std::vector<std::string>& arguments, TidewakerSetup setup) {
    OCRebootOptions options;
    const auto has = [&](const char* flag) {
        return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
    };
    const bool canceled = has("--canceled");
    const bool loggedOut = has("--loggedout");
    const bool shutdown = has("--shutdown");
    std::optional<std::string> value;
    // A --user at the very end has no value and is treated as if it were absent.
    if (const auto at = std::find(arguments.begin(), arguments.end(), "--user");
        at != arguments.end() && std::next(at) != arguments.end())
        value = *std::next(at);
    // Reads the value without a check, so it may be called only where --user was given.
    const auto noSuchUser = [&] {
        std::printf("No such user: %s!\n", value->c_str());
        std::fflush(stdout);
        return 1;
    };
    // All characters must be used up and the number must fit 32 bits: 4294967296 is one too large
    // and gives nullopt.
    const auto parseUid = [](std::string_view digits) -> std::optional<uint32_t> {
        uint32_t uid = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return uid;
    };
    ConsoleUser user;
    if (value) {
        const auto allDigits = [](std::string_view text) {
            return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
        };
        // "name:uid" (a name without ':', then digits), or a uid alone.
        const size_t colon = value->find(':');
        // "user:501" is taken as it stands, without an account lookup, so the name need not exist.
        // With ":501" the colon is at position 0, the text is not all digits either, and it ends
        // up in the lookup by name.
        if (colon != std::string::npos && colon > 0 && allDigits(std::string_view(*value).substr(colon + 1))) {
            const auto uid = parseUid(std::string_view(*value).substr(colon + 1));
            if (!uid) return noSuchUser();
            user = ConsoleUser{value->substr(0, colon), *uid};
        } else if (allDigits(*value)) {
            const auto uid = parseUid(*value);
            // A uid alone needs an account, because the notice's log lines use the name.
            const auto account = uid ? (setup.accountOf ? setup.accountOf(*uid) : sys::userInfo(*uid)) : std::nullopt;
            if (!account || account->name.empty()) return noSuchUser();
            user = ConsoleUser{account->name, *uid};
        } else {
            const auto account = accountByName(*value);
            if (!account) return noSuchUser();
            user = *account;
        }
    }
    options.reboot = !shutdown;
    // The setup is moved away here, so the account lookups above have to come first.
    Tidewaker tidewaker(options, std::move(setup));
    // Without --user the notice is for whoever is at the console, or for root with uid 0 if there
    // is nobody.
    if (!value) user = tidewaker.currentConsoleUser().value_or(ConsoleUser{"root", 0});
    // The last argument goes into log lines; the text on the screen follows options.reboot.
    tidewaker.showGracefulRebootFailedNotification(canceled, user, loggedOut, shutdown ? "shutdown" : "reboot");
    return 0;
}

// Starts the prompter with --about as the current user and returns without waiting for it.
void Tidewaker::runForUserDoubleClick() {
    const std::optional<fs::path> executable = prompterExecutable();
    if (!executable) {
        TIDEWAKE_LOG(BXLogLevelError, "Error locating prompter bundle");
        return;
    }
    // posix_spawn wants writable character pointers, so both arguments are local strings that live
    // until the call has returned.
    std::string path = executable->string();
    std::string about = "--about";
    char* argv[] = {path.data(), about.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    lifetime::setChildSignalDefaults(attributes);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns the error number itself, so that value is turned into text and not
    // errno.
    if (failed != 0) TIDEWAKE_LOG(BXLogLevelError, "Error running prompter bundle: %s", std::strerror(failed));
}

}  // namespace tidewake
