/*
 * Runs a reboot prompt from the launch arguments to the process's exit status. The launch step
 * decodes the options and queues the prompt, which fills the view, sets a deadline and starts a
 * one-second countdown. A button, the deadline or an acknowledged cancel notice then goes through
 * one completion step, whose handler queues the exit with the result as status; a confirmed quit
 * exits with 0 without it. A set completion handler marks a prompt that still awaits its answer,
 * so most steps test it first. Queued blocks, timers and dialog callbacks reach the delegate
 * through a weak reference and do nothing once it is gone.
 */
#include "Tidewake/Nudgebox/AppDelegate.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Common/PlatformKit/core/LogSink.h"

// A macro, so that file, line and function are those of the logging call.
#define NUDGEBOX_LOG(level, ...) writeToLog(BXLogCategoryReboot, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace nudgebox {

namespace {

// The value after the first occurrence of an option; none when it is missing or the last argument.
std::optional<std::string> optionValue(const std::vector<std::string>& arguments, std::string_view name) {
    // Index 0 is the program path and is not searched.
    for (std::size_t i = 1; i < arguments.size(); ++i)
        if (arguments[i] == name) {
            // The next argument is taken as it stands, even when it looks like an option itself.
            if (i + 1 < arguments.size()) return arguments[i + 1];
            return std::nullopt;
        }
    return std::nullopt;
}

// Decodes each sequence to its code point, because the byte pattern alone cannot show a forbidden
// value. The bytes C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9, which is accepted; C0 80 gives 0,
// which is below 0x80 and so an overlong form. Empty text is valid.
bool validUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        uint32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            length = 2;
            point = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            length = 3;
            point = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            length = 4;
            point = c & 0x07;
        } else {
            // A continuation byte without a lead byte (0x80 to 0xBF), or a byte from 0xF8 up,
            // cannot start a sequence.
            return false;
        }
        // A sequence cut off by the end of the text is refused before its missing bytes are read.
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            point = (point << 6) | (next & 0x3f);
        }
        // Overlong forms, surrogates and points beyond Unicode are no UTF-8.
        if ((length == 2 && point < 0x80) || (length == 3 && point < 0x800) || (length == 4 && point < 0x10000) ||
            point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

std::string errorText(const ns::ErrorPtr& error) { return error ? error->description() : std::string("nil"); }

}  // namespace

// The delegate holds the lasting reference to this shared pointer cell; callbacks hold weak ones
// and lock them only while they run.
AppDelegate::AppDelegate(AppEnvironment environment)
    : env_(std::move(environment)), self_(std::make_shared<AppDelegate*>(this)) {}

AppDelegate::~AppDelegate() {
    *self_ = nullptr;
    if (alertUpdateTimer_) env_.timers->invalidate(alertUpdateTimer_->id);
    if (postponeTimer_) env_.timers->invalidate(postponeTimer_->id);
}

// Text beyond 159 characters is cut off, not written past the buffer.
std::string AppDelegate::Timer::description() const {
    char text[160];
    std::snprintf(text, sizeof text, "<Timer %u fire date: %s, interval: %g>", id, fireDate.description().c_str(),
                  interval);
    return text;
}

// Starts a timer and returns its record; the caller must store it to be able to stop it. The fire
// date is that of the first firing and does not move on for a repeating timer. The interval is 0
// for a one-shot timer.
AppDelegate::Timer AppDelegate::startTimer(double seconds, bool repeats, std::function<void()> fire) {
    Timer timer;
    timer.fireDate = env_.now().dateByAddingTimeInterval(seconds);
    timer.interval = repeats ? seconds : 0;
    std::weak_ptr<AppDelegate*> weak = self_;
    // The actions passed in capture a bare `this`, so this check is what keeps them from running
    // on a destroyed delegate.
    timer.id = env_.timers->start(seconds, repeats, [weak, fire = std::move(fire)] {
        if (auto self = weak.lock(); self && *self) fire();
    });
    return timer;
}

// One slot serves two timers in turn: the countdown tick, then the timeout of the cancel notice.
void AppDelegate::stopAlertUpdateTimer() {
    if (alertUpdateTimer_) env_.timers->invalidate(alertUpdateTimer_->id);
    alertUpdateTimer_.reset();
}

// Replaces the postpone timer, stopping the previous one so that at most one is pending. None just
// cancels. The old timer may have fired already, as when reshow clears it; its id must then be
// harmless to invalidate, as it is in GlibTimers.
void AppDelegate::setPostponeTimer(std::optional<Timer> timer) {
    if (postponeTimer_) {
        NUDGEBOX_LOG(BXLogLevelDebug, "Invalidating previous postpone timer %s", postponeTimer_->description());
        env_.timers->invalidate(postponeTimer_->id);
    }
    NUDGEBOX_LOG(BXLogLevelDebug, "Setting postpone timer to %s", timer ? timer->description() : std::string("nil"));
    postponeTimer_ = std::move(timer);
}

// An empty result means the main loop should go on, either for the prompt or for the about window;
// only unusable options give a status.
std::optional<int> AppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& arguments) {
    NUDGEBOX_LOG(BXLogLevelDebug, "launched with options %s", tidewake::arrayNotation(arguments));
    const std::optional<std::string> json = optionValue(arguments, "--options");
    if (!json) {
        NUDGEBOX_LOG(BXLogLevelInfo,
                     "launched without options specified (maybe double-clicked by user) -> showing about window...");
        aboutMode_ = true;
        about();
        return std::nullopt;
    }
    if (!validUtf8(*json)) {
        NUDGEBOX_LOG(BXLogLevelError, "Error getting JSON data from options arguments");
        return kStartError;
    }
    ns::ErrorPtr error;
    std::optional<OCRebootOptions> options = OCRebootOptions::fromJSON(*json, &error);
    if (!options) {
        NUDGEBOX_LOG(BXLogLevelError, "Error decoding options from argument: %s", errorText(error));
        return kStartError;
    }
    options_ = std::move(options);
    std::weak_ptr<AppDelegate*> weak = self_;
    env_.onMain([weak] {
        auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->show([weak](NudgeboxResult result, ns::ErrorPtr error) {
            NUDGEBOX_LOG(BXLogLevelDebug, "Prompt ended: result = %s, error = %s", tidewake::resultText(result),
                         errorText(error));
            auto self = weak.lock();
            // The exit is queued rather than made here, so that the code that gave the answer can
            // finish first.
            if (!self || !*self) return;
            (*self)->env_.onMain([weak, result] {
                auto self = weak.lock();
                if (!self || !*self) return;
                NUDGEBOX_LOG(BXLogLevelDebug, "Terminating with exit value %d", static_cast<int>(result));
                (*self)->terminate(static_cast<int>(result));
            });
        });
    });
    return std::nullopt;
}

// Prepares everything before the window is presented. Without options it replies with an error at
// once and leaves the view alone.
void AppDelegate::show(Completion reply) {
    NUDGEBOX_LOG(BXLogLevelDebug, "called to show prompt with options: %s",
                 options_ ? options_->description() : std::string("nil"));
    if (!options_) {
        reply(NudgeboxResult::error, ns::Error::make("Nudgebox", -10000, "No options"));
        return;
    }
    const OCRebootOptions& options = *options_;
    CustomTexts custom;
    if (options.customStringsFile) custom = readCustomTexts(options.customStringsFile->path(), env_.languages);

    PromptContent content;
    content.texts = promptTexts(options, env_.texts, custom);
    content.icon.reboot = options.reboot;
    if (options.customIconFile) {
        const std::string path = options.customIconFile->path();
        const std::string url = options.customIconFile->absoluteString();
        // A custom icon must pass three checks: readable here, accepted by customIconProblem, then
        // loaded by the view. Failing one costs only the custom icon; the prompt still appears
        // with the standard one.
        if (::access(path.c_str(), R_OK) != 0) {
            NUDGEBOX_LOG(BXLogLevelError, "Failed to access custom icon file");
        } else {
            NUDGEBOX_LOG(BXLogLevelInfo, "Trying to load custom icon from %s", url);
            if (const auto problem = customIconProblem(path)) {
                NUDGEBOX_LOG(BXLogLevelError, "Failed to load custom icon from %s", url);
                NUDGEBOX_LOG(BXLogLevelDebug, "Custom icon refused: %s", *problem);
            } else {
                content.icon.customFile = path;
            }
        }
    }
    if (!env_.view->loadIcon(content.icon)) {
        NUDGEBOX_LOG(BXLogLevelError, "Failed to load custom icon from %s",
                     options.customIconFile ? options.customIconFile->absoluteString() : std::string());
        // The view has already fallen back to the standard icon, so the content must not name the
        // custom file any more.
        content.icon.customFile.reset();
    }
    // Must be set before updateRemainingTime below, which does nothing without a handler.
    completionHandler_ = std::move(reply);
    cancelVisible_ = (options.options & tidewake::kShowCancel) != 0;
    content.cancelVisible = cancelVisible_;
    content.cancelTitle = env_.texts.text("Cancel");
    env_.view->setContent(content);

    const ns::Date now = env_.now();
    const ns::Date byInitialTime = now.dateByAddingTimeInterval(options.initialTime);
    // The deadline is the earlier of the two times. At 12:00:00 with an initial time of 300
    // seconds and a latest reboot time of 12:03:00, it is 12:03:00 and not 12:05:00.
    promptTimeout_ =
        byInitialTime.timeIntervalSinceDate(options.latestRebootTime) < 0 ? byInitialTime : options.latestRebootTime;
    updateRemainingTime();
    // The call above may already have completed the prompt with a timeout, if the latest reboot
    // time has passed; then there is nothing left to count down.
    if (completionHandler_) alertUpdateTimer_ = startTimer(1.0, true, [this] { updateRemainingTime(); });
    updatePostponeInfo(true);
    env_.view->present();
    if (env_.installHangupHandler) {
        std::weak_ptr<AppDelegate*> weak = self_;
        env_.installHangupHandler([weak] {
            if (auto self = weak.lock(); self && *self) (*self)->requestCanceledBySignal();
        });
    }
}

// Measures the time left from the clock on each tick instead of counting ticks, so late ticks do
// not shift the deadline. Reaching it exactly counts as a timeout. It goes on while the prompt is
// hidden by a postponement.
void AppDelegate::updateRemainingTime() {
    if (!promptTimeout_ || !completionHandler_) return;
    const ns::Date now = env_.now();
    const double left = promptTimeout_->timeIntervalSinceDate(now);
    if (left <= 0) {
        NUDGEBOX_LOG(BXLogLevelInfo, "User did not respond to reboot prompt in time -> completing prompt");
        complete(NudgeboxResult::timeout, nullptr);
        return;
    }
    // The options are present here: show sets the deadline only after checking them.
    env_.view->setCountdown(countdownLine(*options_, env_.texts, left), countdownBadge(env_.texts, left));
    updatePostponeInfo(false);
}

// The button's last visibility is an input to the next decision, so the result must be stored each
// time.
void AppDelegate::updatePostponeInfo(bool initialSetup) {
    const PostponeControls controls =
        postponeControls(options_ ? &*options_ : nullptr, env_.now(), initialSetup, postponeButtonVisible_, env_.texts);
    postponeButtonVisible_ = controls.buttonVisible;
    env_.view->setPostpone(controls);
}

void AppDelegate::okPressed() { userDidRespond(NudgeboxResult::confirmed); }

void AppDelegate::cancelPressed() {
    // Escape reaches here too: it answers only while the request offers Cancel.
    if (cancelVisible_) userDidRespond(NudgeboxResult::canceled);
}

// The first answer wins: a later press finds no handler and is ignored.
void AppDelegate::userDidRespond(NudgeboxResult choice) {
    if (!completionHandler_) return;
    NUDGEBOX_LOG(BXLogLevelInfo, "User response: %s -> completing prompt", tidewake::resultText(choice));
    env_.view->orderOut();
    complete(choice, nullptr);
}

void AppDelegate::complete(NudgeboxResult result, const ns::ErrorPtr& error) {
    if (!completionHandler_) return;
    // Moved out and cleared before the call, so that a second completion from inside the handler
    // finds nothing to answer. The explicit null is needed because a moved-from std::function has
    // no specified state.
    Completion handler = std::move(completionHandler_);
    completionHandler_ = nullptr;
    // Nothing counts down or comes back once the answer is given.
    stopAlertUpdateTimer();
    if (postponeTimer_) setPostponeTimer(std::nullopt);
    handler(result, error);
}

// Moves the deadline and hides the prompt for a while. At 12:00:00 with an increment of 600, an
// initial time of 120 and a latest reboot time of 13:00:00, the deadline becomes 12:12:00 and the
// prompt is hidden for 600 seconds, leaving 120 to answer.
void AppDelegate::postponePressed() {
    NUDGEBOX_LOG(BXLogLevelDebug, "User pressed postpone button");
    if (!promptTimeout_ || !completionHandler_) return;
    const ns::Date now = env_.now();
    const double increment = options_ ? options_->incrementTime : 0;
    const double promptTime = options_ ? options_->initialTime : kMinimumPromptTimeout;
    ns::Date timeout = now.dateByAddingTimeInterval(increment + promptTime);
    // A postponement never brings the deadline forward; the limit on the next line comes last, so
    // the latest reboot time prevails.
    if (timeout.timeIntervalSinceDate(*promptTimeout_) < 0) timeout = *promptTimeout_;
    if (options_ && timeout.timeIntervalSinceDate(options_->latestRebootTime) > 0) timeout = options_->latestRebootTime;
    promptTimeout_ = timeout;
    // Another postponement is offered only if a full increment plus the 30-second minimum fits
    // before the latest reboot time.
    const bool further =
        options_ && options_->latestRebootTime.timeIntervalSinceDate(now) >= kMinimumPromptTimeout + increment;
    PostponeControls controls =
        postponeControls(options_ ? &*options_ : nullptr, now, false, postponeButtonVisible_, env_.texts);
    controls.buttonEnabled = further;
    env_.view->setPostpone(controls);
    NUDGEBOX_LOG(BXLogLevelDebug, "Prompt timeout extended until %s, further extensions %s", timeout.description(),
                 further ? "enabled" : "disabled");
    const double toTimeout = timeout.timeIntervalSinceDate(now);
    // With 60 seconds or less to go, the new deadline holds but the prompt stays on screen.
    if (toTimeout <= 60) return;
    // Brings the prompt back at least 30 seconds before the deadline. With 300 seconds left and an
    // increment of 600, it is hidden for 270.
    const double hideFor = std::min(increment, toTimeout - kMinimumPromptTimeout);
    std::optional<Timer> timer;
    timer = startTimer(hideFor, false, [this] {
        NUDGEBOX_LOG(BXLogLevelInfo, "Showing prompt again, because postpone timer expired - %s",
                     postponeTimer_ ? postponeTimer_->description() : std::string("nil"));
        reshow();
    });
    // Fractions of a second are dropped and minutes do not roll over into hours: 270 gives 04:30,
    // 3900 gives 65:00.
    const long whole = static_cast<long>(hideFor);
    char span[32];
    std::snprintf(span, sizeof span, "%02ld:%02ld", whole / 60, whole % 60);
    char self[48];
    std::snprintf(self, sizeof self, "<AppDelegate: %p>", static_cast<void*>(this));
    NUDGEBOX_LOG(BXLogLevelInfo, "Hiding prompt for %s until %s - %s", std::string(span),
                 now.dateByAddingTimeInterval(hideFor).description(), std::string(self));
    setPostponeTimer(timer);
    env_.view->hide();
}

// Ends a postponement, whether its timer expired or the user restored the window. The handler is
// tested inside the queued block, because the prompt may be answered before the block runs.
void AppDelegate::reshow() {
    std::weak_ptr<AppDelegate*> weak = self_;
    env_.onMain([weak] {
        auto self = weak.lock();
        if (!self || !*self) return;
        AppDelegate& delegate = **self;
        delegate.setPostponeTimer(std::nullopt);
        if (!delegate.completionHandler_) return;
        delegate.updatePostponeInfo(false);
        delegate.env_.view->present();
    });
}

void AppDelegate::applicationDidBecomeActive() {
    if (postponeTimer_ && !env_.view->promptVisible()) {
        NUDGEBOX_LOG(BXLogLevelInfo, "Showing prompt again, because the application became active");
        reshow();
    }
}

// Only queues the notice, since the view and the timers belong to the main thread.
void AppDelegate::requestCanceledBySignal() {
    writeTraceToLog(BXLogCategoryReboot, BXTraceFunctionMarkerEnter, __FILE__, __LINE__, __func__, nullptr);
    NUDGEBOX_LOG(BXLogLevelInfo, "request was canceled by HUP signal -> notifying user");
    std::weak_ptr<AppDelegate*> weak = self_;
    env_.onMain([weak] {
        if (auto self = weak.lock(); self && *self) (*self)->showCancelNotice();
    });
    writeTraceToLog(BXLogCategoryReboot, BXTraceFunctionMarkerLeave, __FILE__, __LINE__, __func__, nullptr);
}

void AppDelegate::showCancelNotice() {
    if (cancelNoticeShown_) {
        NUDGEBOX_LOG(BXLogLevelInfo, "Another cancel notification was already shown, not showing again");
        return;
    }
    // Stays set for good. It also makes applicationShouldTerminate skip its confirmation, so a
    // quit dialog that this notice replaces may leave confirmingQuit_ set without effect.
    cancelNoticeShown_ = true;
    // Back from a postponement too: the notice is shown on the prompt.
    if (postponeTimer_) setPostponeTimer(std::nullopt);
    env_.view->present();
    const AlertTexts alert = cancelNoticeTexts(env_.texts);
    // Stops the countdown, so that the deadline cannot end the prompt as a timeout while the
    // notice is open.
    stopAlertUpdateTimer();
    alertUpdateTimer_ = startTimer(kRequestCanceledNotificationTimeout, false, [this] {
        // This one-shot timer is spent, so its record is dropped before cancelNoticeEnded would
        // try to stop it.
        alertUpdateTimer_.reset();
        cancelNoticeEnded("Cancel notification alert timeout -> terminating now");
    });
    NUDGEBOX_LOG(BXLogLevelInfo, "Starting cancel notification alert sheet");
    std::weak_ptr<AppDelegate*> weak = self_;
    // The button index is ignored: closing the dialog counts as confirming it.
    env_.view->showAlert(alert, [weak](int) {
        if (auto self = weak.lock(); self && *self)
            (*self)->cancelNoticeEnded("User confirmed cancel notification alert -> terminating now");
    });
}

// Reached from the dialog or from its timeout. Stopping the timer and closing the alert first
// keeps the other route from following.
void AppDelegate::cancelNoticeEnded(const char* line) {
    NUDGEBOX_LOG(BXLogLevelInfo, "%s", std::string(line));
    stopAlertUpdateTimer();
    env_.view->closeAlert();
    if (completionHandler_) {
        // The completion's exit (1, canceled) ends the process; a termination now would end it with 0 first.
        complete(NudgeboxResult::canceled, nullptr);
        return;
    }
    applicationShouldTerminate();
}

void AppDelegate::applicationShouldTerminate() {
    if (options_ && completionHandler_ && !cancelNoticeShown_) {
        // A further request while the question is open does not ask again.
        if (confirmingQuit_) return;
        // A postponed prompt is brought back first, since the question is shown on its window.
        if (postponeTimer_ && !env_.view->promptVisible()) {
            setPostponeTimer(std::nullopt);
            updatePostponeInfo(false);
            env_.view->present();
        }
        NUDGEBOX_LOG(BXLogLevelDebug,
                     "currently prompting user for reboot/shutdown -> show confirmation before terminating");
        confirmingQuit_ = true;
        std::weak_ptr<AppDelegate*> weak = self_;
        // The countdown keeps running under the dialog, so the prompt can still time out before
        // the user decides.
        env_.view->showAlert(quitConfirmationTexts(*options_, env_.texts), [weak](int button) {
            auto self = weak.lock();
            if (!self || !*self) return;
            AppDelegate& delegate = **self;
            delegate.confirmingQuit_ = false;
            if (button == 0) {
                NUDGEBOX_LOG(BXLogLevelDebug, "user confirmed app termination");
                delegate.terminate(0);
            } else {
                NUDGEBOX_LOG(BXLogLevelDebug, "user rejected app termination");
            }
        });
        return;
    }
    // Follows the order of the condition above; the last text is what remains when options and
    // handler are both present.
    const char* why = !options_             ? "no options"
                      : !completionHandler_ ? "no completion handler"
                                            : "request canceled notification shown";
    NUDGEBOX_LOG(BXLogLevelDebug, "%s -> can terminate now.", std::string(why));
    terminate(0);
}

void AppDelegate::about() {
    if (env_.view->aboutVisible()) return;
    env_.view->showAbout(env_.about, env_.view->promptVisible());
}

void AppDelegate::windowClosed() {
    if (!aboutMode_) return;
    NUDGEBOX_LOG(BXLogLevelDebug, "terminating after about window was closed: %s", std::string("<window closed>"));
    std::weak_ptr<AppDelegate*> weak = self_;
    // Queued, so that the window's close handler returns before the process ends.
    env_.onMain([weak] {
        if (auto self = weak.lock(); self && *self) (*self)->terminate(0);
    });
}

void AppDelegate::terminate(int status) {
    // The first status wins; later calls are ignored, which keeps env_.exit to a single call.
    if (terminating_) return;
    terminating_ = true;
    env_.exit(status);
}

}  // namespace nudgebox
