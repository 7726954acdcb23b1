/*
 * Builds the texts and control states of a restart or shutdown prompt from the request's options,
 * the bundle's string table and a JSON file of custom texts. A Localizer comes first, since the
 * prompt, countdown, alert and postpone functions draw their wording from it. readCustomTexts
 * reads and decodes the JSON and picks one language, and promptTexts then lays that result over
 * the standard wording. The countdown and postpone functions get the time as an argument and keep
 * nothing between calls, so they can be called again as time passes. Problems with the files are
 * logged or returned as text, not thrown.
 */
#include "Tidewake/Nudgebox/PromptModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Common/PlatformKit/core/LogSink.h"

// A macro rather than a function, so that __FILE__, __LINE__ and __func__ name the place that
// logs.
#define NUDGEBOX_LOG(level, ...) writeToLog(BXLogCategoryReboot, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace nudgebox {

namespace fs = std::filesystem;

namespace {

// decodeCustomization reports its errors in this domain: 4864 for malformed JSON or a value of the
// wrong type, 4865 when "localizations" is absent or null.
constexpr const char* kCocoaDomain = "NSCocoaErrorDomain";
constexpr int64_t kCorruptData = 4864;
constexpr int64_t kMissingValue = 4865;

// Strips blanks, tabs and both kinds of quote from the two ends only; text made of nothing else
// gives an empty string.
std::string trimmed(std::string_view text) {
    const char* blanks = " \t\"'";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return std::string(text.substr(first, last - first + 1));
}

// Fills only the first "%@" and returns text without one unchanged, so a translation that leaves
// the placeholder out still shows, just without the argument.
std::string replaceFirst(std::string text, std::string_view argument) {
    const auto at = text.find("%@");
    if (at != std::string::npos) text.replace(at, 2, argument);
    return text;
}

// Reads at most `limit` bytes of a regular file without following a final link and without waiting on a
// FIFO; nullopt and the reason otherwise.
std::optional<std::string> readBounded(const fs::path& file, std::size_t limit, std::string* problem) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *problem = std::strerror(errno);
        return std::nullopt;
    }
    struct stat info {};
    std::optional<std::string> bytes;
    // The check runs on the open descriptor, not the path, so the file examined is the one read
    // below even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *problem = "not a regular file";
    } else if (static_cast<std::size_t>(info.st_size) > limit) {
        *problem = "larger than " + std::to_string(limit) + " bytes";
    } else {
        // The size has passed the limit by now, which also bounds this allocation.
        std::string text(static_cast<std::size_t>(info.st_size), '\0');
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
            // A signal can interrupt a read before any byte arrives; that is no failure, so the
            // same read is tried again.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        // If the file shrank after fstat, reading ends early; this drops the zero bytes that would
        // otherwise trail the content.
        text.resize(done);
        bytes = std::move(text);
    }
    ::close(fd);
    return bytes;
}

}  // namespace

// Takes a list as the defaults system writes it: (en, "de-CH") loses its parentheses, is cut at
// the commas and gives en and de-CH. A bare value such as en works too, and empty items are
// dropped, so "()" gives an empty list.
std::vector<std::string> parseAppleLanguages(std::string_view value) {
    std::string_view inner = value;
    while (!inner.empty() && (inner.front() == ' ' || inner.front() == '(')) inner.remove_prefix(1);
    while (!inner.empty() && (inner.back() == ' ' || inner.back() == ')')) inner.remove_suffix(1);
    std::vector<std::string> languages;
    while (!inner.empty()) {
        const auto comma = inner.find(',');
        std::string language = trimmed(inner.substr(0, comma));
        if (!language.empty()) languages.push_back(std::move(language));
        // Without a comma the substr above took the whole rest, so this was the last item.
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
    }
    return languages;
}

Localizer Localizer::forBundle(const fs::path& bundle, const std::vector<std::string>& languages) {
    Localizer localizer;
    localizer.languages_ = languages;
    std::vector<std::string> wanted;
    // The languages the bundle offers decide, as the platform's bundle lookup does ("de-CH" finds "de").
    if (const auto match = tidewake::matchLocalization(languages, tidewake::bundleLocalizations(bundle)))
        wanted.push_back(*match);
    ns::ErrorPtr error;
    std::string chosen;
    if (auto table = tidewake::StringTable::forLanguages(bundle / "Contents" / "Resources", wanted, &error, &chosen)) {
        localizer.table_ = std::move(*table);
        localizer.language_ = chosen;
        // The language actually loaded goes ahead of the user's own, so the match for durations
        // below tries it first. That match has to stay after this step, or "Remind me in" could be
        // followed by a duration in another language.
        localizer.languages_.insert(localizer.languages_.begin(), chosen);
    } else {
        NUDGEBOX_LOG(BXLogLevelError, "Error reading string table: %s",
                     error ? error->description() : std::string("<none>"));
    }
    localizer.durationLocalization_ =
        tidewake::matchLocalization(localizer.languages_, tidewake::bundleLocalizations(bundle));
    return localizer;
}

std::string Localizer::text(std::string_view key) const { return table_.localizedString(key, key); }

std::string Localizer::format(std::string_view key, std::string_view argument) const {
    return replaceFirst(text(key), argument);
}

// The inner call uses up the first "%@", which leaves the next one for `second`; the arguments
// therefore land in the order of the placeholders.
std::string Localizer::format(std::string_view key, std::string_view first, std::string_view second) const {
    return replaceFirst(replaceFirst(text(key), first), second);
}

std::string Localizer::duration(double seconds, bool withSeconds, UnitsStyle style) const {
    // The process's language is the one its texts are in; on its own ICU would take the environment's.
    return tidewake::formatTimeInterval(seconds, withSeconds, style, durationLocalization_);
}

// Accepts an object with an optional "fallback" string and a required "localizations" object that
// maps each language to optional "caption" and "title" strings. A null fallback, caption or title
// counts as absent. One wrongly typed value rejects the whole document, so a caller never gets
// half of it.
std::optional<PromptCustomization> decodeCustomization(std::string_view json, ns::ErrorPtr* error) {
    auto fail = [&](int64_t code, const std::string& what) -> std::optional<PromptCustomization> {
        if (error) *error = ns::Error::make(kCocoaDomain, code, what);
        return std::nullopt;
    };
    // The last argument turns exceptions off: bad syntax gives a discarded value, tested next. The
    // ordered variant keeps the languages in the order of the document.
    const auto root = nlohmann::ordered_json::parse(json.begin(), json.end(), nullptr, false);
    if (root.is_discarded())
        return fail(kCorruptData, "The data couldn't be read because it isn't in the correct format.");
    if (!root.is_object()) return fail(kCorruptData, "Expected to decode a dictionary.");
    PromptCustomization customization;
    if (const auto fallback = root.find("fallback"); fallback != root.end() && !fallback->is_null()) {
        if (!fallback->is_string()) return fail(kCorruptData, "Expected a string for \"fallback\".");
        customization.fallback = fallback->get<std::string>();
    }
    const auto localizations = root.find("localizations");
    if (localizations == root.end() || localizations->is_null())
        return fail(kMissingValue, "No value associated with key \"localizations\".");
    if (!localizations->is_object()) return fail(kCorruptData, "Expected a dictionary for \"localizations\".");
    for (const auto& [language, entry] : localizations->items()) {
        if (!entry.is_object()) return fail(kCorruptData, "Expected a dictionary for \"" + language + "\".");
        PromptLocalization localization;
        for (const char* member : {"caption", "title"}) {
            const auto value = entry.find(member);
            if (value == entry.end() || value->is_null()) continue;
            if (!value->is_string())
                return fail(kCorruptData, std::string("Expected a string for \"") + member + "\".");
            (std::strcmp(member, "caption") == 0 ? localization.caption : localization.title) =
                value->get<std::string>();
        }
        customization.localizations.emplace_back(language, std::move(localization));
    }
    return customization;
}

// Any failure is logged and gives empty texts, which promptTexts takes as "use the standard
// wording".
CustomTexts readCustomTexts(const fs::path& file, const std::vector<std::string>& userLanguages) {
    std::string problem;
    const auto bytes = readBounded(file, kMaxCustomTextsSize, &problem);
    ns::ErrorPtr error;
    std::optional<PromptCustomization> customization;
    if (!bytes)
        error = ns::Error::make("Nudgebox", -54, "Failed to access custom strings file: " + problem);
    else
        customization = decodeCustomization(*bytes, &error);
    if (!customization) {
        NUDGEBOX_LOG(BXLogLevelError, "Error reading string customizations: %s",
                     error ? error->description() : std::string("nil"));
        return {};
    }
    std::vector<std::string> available;
    // The fallback is offered to the match as well, even if it has no entry under "localizations".
    if (customization->fallback) available.push_back(*customization->fallback);
    for (const auto& entry : customization->localizations) available.push_back(entry.first);
    NUDGEBOX_LOG(BXLogLevelDebug, "Available localizations for prompt customizations: %s",
                 tidewake::arrayNotation(available));
    // The platform's choice: the first of the user's languages (or, without any, the development language)
    // that the list offers.
    const std::vector<std::string> wanted = userLanguages.empty() ? std::vector<std::string>{"en"} : userLanguages;
    const std::optional<std::string> chosen = tidewake::matchLocalization(wanted, available);
    NUDGEBOX_LOG(BXLogLevelDebug, "Preferred localizations for prompt customizations: %s",
                 chosen ? tidewake::arrayNotation({*chosen}) : std::string("nil"));
    // The fallback decides only when none of the wanted languages matched. If it has no entry of
    // its own, the loop below finds nothing and both texts stay unset.
    const std::optional<std::string> language = chosen ? chosen : customization->fallback;
    if (!language) return {};
    NUDGEBOX_LOG(BXLogLevelDebug, "Using custom prompt language '%s'", *language);
    CustomTexts texts;
    for (const auto& [name, localization] : customization->localizations)
        if (name == *language) {
            texts.title = localization.title;
            texts.caption = localization.caption;
            break;
        }
    NUDGEBOX_LOG(BXLogLevelDebug, "Using custom prompt title '%s' and caption '%s'", texts.title.value_or("<nil>"),
                 texts.caption.value_or("<nil>"));
    return texts;
}

// The key's suffix follows from which details the request has: a reboot with both gives
// PROMPT_MESSAGE_REBOOT_WITH_PROCESS_AND_REASON, a shutdown with neither plain
// PROMPT_MESSAGE_SHUTDOWN. The second member tells the caller that the text expects the program's
// name; the reason itself is never inserted.
MessageChoice messageKey(bool reboot, bool hasReason, bool hasProgram) {
    std::string key = reboot ? "PROMPT_MESSAGE_REBOOT" : "PROMPT_MESSAGE_SHUTDOWN";
    if (hasProgram && hasReason)
        key += "_WITH_PROCESS_AND_REASON";
    else if (hasProgram)
        key += "_WITH_PROCESS";
    else if (hasReason)
        key += "_WITH_REASON";
    return {key, hasProgram};
}

PromptTexts promptTexts(const OCRebootOptions& options, const Localizer& texts, const CustomTexts& custom) {
    PromptTexts shown;
    const MessageChoice choice =
        messageKey(options.reboot, options.reason.has_value(), options.programName.has_value());
    // A custom caption replaces the message as it stands, with no placeholder filled. Otherwise
    // takesProgram is true only when programName is set, which is what allows the dereference.
    if (custom.caption)
        shown.message = *custom.caption;
    else if (choice.takesProgram)
        shown.message = texts.format(choice.key, *options.programName);
    else
        shown.message = texts.text(choice.key);
    // The reason gets its own line, so it stays visible under a custom caption too.
    shown.reasonLine = options.reason;
    const bool promptOnly = options.promptOnlyMode;
    if (options.reboot) {
        shown.okTitle = texts.text(promptOnly ? "Allow Restart" : "Restart");
        shown.title = texts.text(promptOnly ? "Do you want to restart the computer?"
                                            : "Do you want to restart the computer now?");
    } else {
        shown.okTitle = texts.text(promptOnly ? "Allow Shutdown" : "Shutdown");
        shown.title = texts.text(promptOnly ? "Do you want to shut down the computer?"
                                            : "Do you want to shut down the computer now?");
    }
    // Has to follow the branches above, which set the standard title; the button's title has no
    // custom form.
    if (custom.title) shown.title = *custom.title;
    if (options.userName) shown.userLine = texts.format("This action was initiated by %@.", *options.userName);
    return shown;
}

std::string countdownLine(const OCRebootOptions& options, const Localizer& texts, double secondsLeft) {
    const char* key = options.reboot ? (options.promptOnlyMode ? "The restart will be automatically allowed in %@."
                                                               : "The restart will automatically start in %@.")
                                     : (options.promptOnlyMode ? "The shutdown will be automatically allowed in %@."
                                                               : "The shutdown will automatically start in %@.");
    return texts.format(key, texts.duration(secondsLeft, true, UnitsStyle::full));
}

// Below 60 seconds the abbreviated style is used, from 60 on the positional one: 45 takes the
// first, 90 the second.
std::string countdownBadge(const Localizer& texts, double secondsLeft) {
    return texts.duration(secondsLeft, true, secondsLeft < 60 ? UnitsStyle::abbreviated : UnitsStyle::positional);
}

// Quitting counts as accepting, so the alert asks the prompt's standard question again and says
// so. Custom texts play no part here.
AlertTexts quitConfirmationTexts(const OCRebootOptions& options, const Localizer& texts) {
    AlertTexts alert;
    alert.critical = true;
    alert.buttons = {texts.text("OK"), texts.text("Cancel")};
    if (options.reboot) {
        alert.message = texts.text(options.promptOnlyMode ? "Do you want to restart the computer?"
                                                          : "Do you want to restart the computer now?");
        alert.informative = texts.text("If you quit now, this will accept the restart operation as prompted.");
    } else {
        alert.message = texts.text(options.promptOnlyMode ? "Do you want to shut down the computer?"
                                                          : "Do you want to shut down the computer now?");
        alert.informative = texts.text("If you quit now, this will accept the shutdown operation as prompted.");
    }
    return alert;
}

AlertTexts cancelNoticeTexts(const Localizer& texts) {
    // The values are given by position and must keep the order message, informative text, buttons,
    // critical.
    return {texts.text("The request was cancelled."),
            texts.text("This prompt will stop without triggering a restart or shutdown."),
            {texts.text("OK")},
            false};
}

// Seconds until 30 seconds before the latest time: 570 when that is 600 away. Negative once that
// point has passed; nullopt means only that there are no options.
std::optional<double> Postponement::timeLeft(const OCRebootOptions* options, ns::Date now) {
    if (!options) return std::nullopt;
    return options->latestRebootTime.timeIntervalSinceDate(now) - 30;
}

// The length of the next delay: the configured increment while it fits into timeLeft, otherwise 60
// seconds. With an increment of 300, a latest time 600 away leaves 570 and gives 300; one 200 away
// leaves 170 and gives 60.
double Postponement::interval(const OCRebootOptions& options, ns::Date now) {
    const double left = *timeLeft(&options, now);
    return left < options.incrementTime ? 60 : options.incrementTime;
}

bool Postponement::canPostpone(const OCRebootOptions* options, ns::Date now) {
    if (!timeLeft(options, now) || options->incrementTime <= 0) return false;
    // Compares with the full time to the deadline, without the 30 seconds taken off. With an
    // increment of 300 and 80 seconds to go, the delay is 60 and fits; with 50 to go it doesn't.
    return interval(*options, now) <= options->latestRebootTime.timeIntervalSinceDate(now);
}

std::optional<long long> Postponement::attemptsLeft(const OCRebootOptions* options, ns::Date now) {
    const auto left = timeLeft(options, now);
    // Also keeps a zero increment out of the division below.
    if (!left || options->incrementTime <= 0) return std::nullopt;
    // Rounded to the nearest whole number, not down: with an increment of 300, 970 seconds left
    // give 3 and 450 give 2.
    if (*left >= options->incrementTime) return std::llround(*left / options->incrementTime);
    // More than 30 left here means over 60 seconds to the latest time, room for one of the
    // 60-second delays from interval.
    return *left > 30 ? 1 : 0;
}

PostponeControls postponeControls(const OCRebootOptions* options, ns::Date now, bool initialSetup, bool buttonVisible,
                                  const Localizer& texts) {
    PostponeControls controls;
    // The null test must come first, as the others dereference `options`. A request that doesn't
    // allow postponing gets the default controls.
    if (!options || !(options->options & tidewake::kAllowPostpone) || options->initialTime <= 0 ||
        options->incrementTime <= 0 || !Postponement::timeLeft(options, now))
        return controls;
    const bool possible = Postponement::canPostpone(options, now);
    // Only the initial setup decides whether the button shows. Later calls pass its present state
    // through, so a button that can no longer be used is disabled but stays in place.
    controls.buttonVisible = initialSetup ? possible : buttonVisible;
    controls.buttonEnabled = possible;
    controls.buttonTitle = texts.format(
        "Remind me in %@", texts.duration(Postponement::interval(*options, now), false, UnitsStyle::shortStyle));
    const auto attempts = Postponement::attemptsLeft(options, now);
    // The count appears only from 10 downwards: with 1000 seconds to go, an increment of 300 shows
    // 3, while one of 60 gives 16 and no line.
    if (attempts && *attempts <= 10 && possible)
        controls.infoLine = texts.format("Postpone attempts left: %@", std::to_string(*attempts));
    return controls;
}

// Returns nullopt for an acceptable file, otherwise the reason for refusing it. Only the first 8
// bytes are looked at, so a damaged image with a proper start still passes here and can fail when
// it is loaded.
std::optional<std::string> customIconProblem(const fs::path& file) {
    std::string problem;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string(std::strerror(errno));
    struct stat info {};
    unsigned char head[8] = {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        problem = "not a regular file";
    else if (static_cast<std::size_t>(info.st_size) > kMaxCustomIconSize)
        problem = "larger than " + std::to_string(kMaxCustomIconSize) + " bytes";
    else if (::read(fd, head, sizeof head) != static_cast<ssize_t>(sizeof head))
        problem = "too short for an image";
    else if (std::memcmp(head, "\x89PNG\r\n\x1a\n", 8) != 0 && !(head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff))
        problem = "neither PNG nor JPEG";
    ::close(fd);
    if (problem.empty()) return std::nullopt;
    return problem;
}

}  // namespace nudgebox
