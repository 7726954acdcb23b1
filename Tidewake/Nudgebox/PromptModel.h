#pragma once
// What the reboot prompt shows and computes, without a toolkit: its texts in the user's language, the
// administrator's custom texts, the countdown's lines and the postponement arithmetic. The window (the
// GTK view) only shows what these give; tests run them with a clock of their own.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Tidewake/Shared/OCRebootOptions.h"
#include "Tidewake/Shared/StringTable.h"
#include "Tidewake/Tidewake/Tidewaker.h"

namespace nudgebox {

using tidewake::NudgeboxResult;
using tidewake::OCRebootOptions;
using tidewake::UnitsStyle;

// The custom-texts file and the custom icon are the daemon's, but a bad one must not make the prompt hang
// or grow.
inline constexpr std::size_t kMaxCustomTextsSize = 64 * 1024;
inline constexpr std::size_t kMaxCustomIconSize = 4 * 1024 * 1024;

// "(de-CH,en)" → {"de-CH", "en"}; blanks and quotes around a language are dropped, empty ones left out.
std::vector<std::string> parseAppleLanguages(std::string_view value);

// The application's own texts: the string table of the language its bundle offers first for the user,
// else of "en"; a missing key is the key itself.
class Localizer {
public:
    Localizer() = default;
    // The table of `<bundle>/Contents/Resources/<lang>.lproj`; keys as texts when none can be read.
    static Localizer forBundle(const std::filesystem::path& bundle, const std::vector<std::string>& languages);

    std::string text(std::string_view key) const;
    // The text with its one "%@" replaced by the argument (which is not itself formatted).
    std::string format(std::string_view key, std::string_view argument) const;
    // "Version: %@ (%@)": both "%@" in order.
    std::string format(std::string_view key, std::string_view first, std::string_view second) const;
    // A duration in the language the texts are in.
    std::string duration(double seconds, bool withSeconds, UnitsStyle style) const;
    const std::string& language() const { return language_; }

private:
    tidewake::StringTable table_;
    std::vector<std::string> languages_;
    std::string language_ = "en";
    // The locale of durations, chosen once: the countdown asks every second.
    std::optional<std::string> durationLocalization_;
};

// The administrator's title and caption for the user's language; both absent means the standard texts.
struct CustomTexts {
    std::optional<std::string> title;
    std::optional<std::string> caption;
    friend bool operator==(const CustomTexts&, const CustomTexts&) = default;
};

struct PromptLocalization {
    std::optional<std::string> caption;
    std::optional<std::string> title;
};

struct PromptCustomization {
    std::optional<std::string> fallback;
    // In the file's order.
    std::vector<std::pair<std::string, PromptLocalization>> localizations;
};

// The custom-texts JSON; nullopt and an error (NSCocoaErrorDomain 4864/4865) for anything else.
std::optional<PromptCustomization> decodeCustomization(std::string_view json, ns::ErrorPtr* error);
// Reads the file (a regular file of at most kMaxCustomTextsSize) and picks the language, logging each step;
// an unreadable or undecodable file is logged and gives no custom texts.
CustomTexts readCustomTexts(const std::filesystem::path& file, const std::vector<std::string>& userLanguages);

// The message key of a request and whether its text takes the program name.
struct MessageChoice {
    std::string key;
    bool takesProgram = false;
};
MessageChoice messageKey(bool reboot, bool hasReason, bool hasProgram);

// Everything the prompt shows at its start.
struct PromptTexts {
    std::string title;
    std::string message;
    std::string okTitle;
    std::optional<std::string> reasonLine;
    std::optional<std::string> userLine;
    friend bool operator==(const PromptTexts&, const PromptTexts&) = default;
};
PromptTexts promptTexts(const OCRebootOptions& options, const Localizer& texts, const CustomTexts& custom);

// The countdown line for t seconds left, and the window title's suffix (the tile's badge): positional from a
// minute on, abbreviated below.
std::string countdownLine(const OCRebootOptions& options, const Localizer& texts, double secondsLeft);
std::string countdownBadge(const Localizer& texts, double secondsLeft);

struct AlertTexts {
    std::string message;
    std::string informative;
    std::vector<std::string> buttons;
    bool critical = false;
    friend bool operator==(const AlertTexts&, const AlertTexts&) = default;
};
AlertTexts quitConfirmationTexts(const OCRebootOptions& options, const Localizer& texts);
AlertTexts cancelNoticeTexts(const Localizer& texts);

// The postponement arithmetic, all in seconds from `now`; none of it without options.
struct Postponement {
    static std::optional<double> timeLeft(const OCRebootOptions* options, ns::Date now);
    static double interval(const OCRebootOptions& options, ns::Date now);
    static bool canPostpone(const OCRebootOptions* options, ns::Date now);
    static std::optional<long long> attemptsLeft(const OCRebootOptions* options, ns::Date now);
};

// The Postpone button and the attempts line.
struct PostponeControls {
    bool buttonVisible = false;
    bool buttonEnabled = false;
    std::string buttonTitle;
    std::optional<std::string> infoLine;
    friend bool operator==(const PostponeControls&, const PostponeControls&) = default;
};
// `buttonVisible` is what the button was before: only the initial setup decides it anew.
PostponeControls postponeControls(const OCRebootOptions* options, ns::Date now, bool initialSetup, bool buttonVisible,
                                  const Localizer& texts);

// Where the custom icon is usable: a regular file of at most kMaxCustomIconSize that starts as a PNG or a
// JPEG. Otherwise the reason, for the log.
std::optional<std::string> customIconProblem(const std::filesystem::path& file);

}  // namespace nudgebox
