#pragma once
// AppDelegate: the reboot prompt's behaviour (start, the prompt, its countdown, postponement, answers, the
// cancel notice after SIGHUP, the quit confirmation, the about window). It drives a PromptView and main-loop
// timers through interfaces, so the GTK window is thin and tests run all of it with a fake view and a clock
// they move.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Tidewake/Nudgebox/PromptModel.h"

namespace nudgebox {

// The icon: a custom image file, or the standard one for a restart or a shut-down.
struct IconChoice {
    std::optional<std::filesystem::path> customFile;
    bool reboot = true;
    friend bool operator==(const IconChoice&, const IconChoice&) = default;
};

struct PromptContent {
    PromptTexts texts;
    bool cancelVisible = false;
    std::string cancelTitle;
    IconChoice icon;
};

struct AboutTexts {
    std::string name;
    std::string version;
    std::string copyright;
};

// The window side. Every call comes on the main thread.
class PromptView {
public:
    virtual ~PromptView() = default;
    virtual void setContent(const PromptContent& content) = 0;
    // The countdown line and the window title's suffix.
    virtual void setCountdown(const std::string& line, const std::string& badge) = 0;
    virtual void setPostpone(const PostponeControls& controls) = 0;
    // Kept above other windows, centred, raised and focused.
    virtual void present() = 0;
    // A postponement: minimised, still in the task bar.
    virtual void hide() = 0;
    // The answer is given: the window goes.
    virtual void orderOut() = 0;
    virtual bool promptVisible() const = 0;
    // A modal dialog on the prompt; `done` gets the index of the pressed button (-1: closed otherwise). A
    // later showAlert or closeAlert dismisses it without calling `done`.
    virtual void showAlert(const AlertTexts& alert, std::function<void(int)> done) = 0;
    virtual void closeAlert() = 0;
    virtual void showAbout(const AboutTexts& about, bool aboveOthers) = 0;
    virtual bool aboutVisible() const = 0;
    // Loads the icon; false when the custom file cannot be loaded as an image (the view then shows the
    // standard one).
    virtual bool loadIcon(const IconChoice& icon) = 0;
};

// One-shot and repeating timers of the main loop.
class Timers {
public:
    using Id = unsigned;
    virtual ~Timers() = default;
    virtual Id start(double seconds, bool repeats, std::function<void()> fire) = 0;
    virtual void invalidate(Id id) = 0;
};

struct AppEnvironment {
    std::function<ns::Date()> now = [] { return ns::Date::now(); };
    // Asynchronously on the main queue.
    std::function<void(std::function<void()>)> onMain;
    // Ends the process with a status (once; from the main thread).
    std::function<void(int)> exit;
    PromptView* view = nullptr;
    Timers* timers = nullptr;
    Localizer texts;
    // The user's languages ("-AppleLanguages"), for the custom texts.
    std::vector<std::string> languages;
    // The about window's lines.
    AboutTexts about;
    // Installs the SIGHUP handler (it runs on another thread); none when empty.
    std::function<void(std::function<void()>)> installHangupHandler;
};

class AppDelegate {
public:
    using Completion = std::function<void(NudgeboxResult, ns::ErrorPtr)>;
    static constexpr double kRequestCanceledNotificationTimeout = 30;
    static constexpr double kMinimumPromptTimeout = 30;
    static constexpr int kStartError = 3;

    explicit AppDelegate(AppEnvironment environment);
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // The start with the program's arguments (program path first): the prompt, the about window, or an
    // exit with status 3 for options that are no request. Returns that status when the start failed.
    std::optional<int> applicationDidFinishLaunching(const std::vector<std::string>& arguments);

    void show(Completion reply);
    void updateRemainingTime();
    void updatePostponeInfo(bool initialSetup);

    void okPressed();
    void cancelPressed();
    void postponePressed();
    void reshow();
    void applicationDidBecomeActive();
    // The SIGHUP handler's work (any thread): the cancel notice, on the main queue.
    void requestCanceledBySignal();
    void showCancelNotice();
    // A termination request (the window's close button, a quit): asks while a prompt awaits its answer.
    void applicationShouldTerminate();
    void about();
    // Any window closed while only the about window was shown.
    void windowClosed();

    // State, for the view and for tests.
    const std::optional<OCRebootOptions>& options() const { return options_; }
    std::optional<ns::Date> promptTimeout() const { return promptTimeout_; }
    bool prompting() const { return static_cast<bool>(completionHandler_); }
    bool cancelNoticeShown() const { return cancelNoticeShown_; }
    bool postponeTimerSet() const { return postponeTimer_.has_value(); }
    bool cancelVisible() const { return cancelVisible_; }
    bool aboutMode() const { return aboutMode_; }

private:
    struct Timer {
        Timers::Id id = 0;
        ns::Date fireDate;
        double interval = 0;
        std::string description() const;
    };
    void setPostponeTimer(std::optional<Timer> timer);
    void userDidRespond(NudgeboxResult choice);
    void complete(NudgeboxResult result, const ns::ErrorPtr& error);
    void cancelNoticeEnded(const char* line);
    Timer startTimer(double seconds, bool repeats, std::function<void()> fire);
    void stopAlertUpdateTimer();
    void terminate(int status);

    AppEnvironment env_;
    std::optional<OCRebootOptions> options_;
    Completion completionHandler_;
    std::optional<ns::Date> promptTimeout_;
    std::optional<Timer> alertUpdateTimer_;
    std::optional<Timer> postponeTimer_;
    bool cancelNoticeShown_ = false;
    bool postponeButtonVisible_ = false;
    bool cancelVisible_ = false;
    bool aboutMode_ = false;
    bool terminating_ = false;
    bool confirmingQuit_ = false;
    // Cleared by the destructor: main-queue blocks of a gone delegate do nothing.
    std::shared_ptr<AppDelegate*> self_;
};

}  // namespace nudgebox
