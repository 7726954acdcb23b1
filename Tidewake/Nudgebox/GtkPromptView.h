#pragma once
// The prompt's window, its dialogs and the about window in GTK 4, and the main loop's timers in GLib. Only
// this file's source includes the toolkit's headers.
#include <filesystem>
#include <map>
#include <memory>

#include "Tidewake/Nudgebox/AppDelegate.h"

namespace nudgebox {

class GlibTimers : public Timers {
public:
    GlibTimers() = default;
    ~GlibTimers() override;
    Id start(double seconds, bool repeats, std::function<void()> fire) override;
    void invalidate(Id id) override;

    struct Entry;

private:
    std::map<Id, Entry*> live_;
};

class GtkPromptView : public PromptView {
public:
    // `resources`: the bundle's Resources folder (the fallback images).
    explicit GtkPromptView(std::filesystem::path resources);
    ~GtkPromptView() override;
    void setDelegate(AppDelegate* delegate) { delegate_ = delegate; }

    void setContent(const PromptContent& content) override;
    void setCountdown(const std::string& line, const std::string& badge) override;
    void setPostpone(const PostponeControls& controls) override;
    void present() override;
    void hide() override;
    void orderOut() override;
    bool promptVisible() const override;
    void showAlert(const AlertTexts& alert, std::function<void(int)> done) override;
    void closeAlert() override;
    void showAbout(const AboutTexts& about, bool aboveOthers) override;
    bool aboutVisible() const override;
    bool loadIcon(const IconChoice& icon) override;

    struct Widgets;

private:
    std::unique_ptr<Widgets> w_;
    AppDelegate* delegate_ = nullptr;
};

}  // namespace nudgebox
