// The prompt's texts, custom texts and postponement arithmetic, without a display.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "Tidewake/Nudgebox/PromptModel.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"

namespace nudgebox {
namespace {

namespace fs = std::filesystem;

// Calls the prompt's text, custom-text, icon and postponement functions directly and compares what
// they return. A default Localizer returns the keys themselves, which shows the choice of text
// apart from its wording, while Localizer::forBundle brings in the shipped translations. Options
// are built around the fixed time kNow, and the postponement functions take the same kNow as their
// present, so no result depends on the real clock. The custom-text tests write files to a
// temporary folder and also count log lines, since a rejected file and one without a matching
// language both give empty texts.
const ns::Date kNow = ns::Date::dateWithTimeIntervalSinceReferenceDate(800000000);

// The shipped bundle's resources, as the build lays them out.
fs::path promptBundle() { return fs::path(BX_NUDGEBOX_BUNDLE); }

// The latest restart time lies latestIn seconds after kNow, so a caller must pass kNow as the
// present to whatever it tests. The option mask, increment, prompt-only mode, names and reason
// keep their defaults, and a test sets those it depends on.
OCRebootOptions request(bool reboot, double initialTime = 300, double latestIn = 3600) {
    OCRebootOptions options;
    options.reboot = reboot;
    options.initialTime = initialTime;
    options.latestRebootTime = kNow.dateByAddingTimeInterval(latestIn);
    return options;
}

TEST(PromptTexts, MessageKeyAndReasonLineByRebootReasonAndProgram) {
    const Localizer keys;  // texts are their keys
    struct Case {
        bool reboot, reason, program;
        const char* key;
    };
    const Case cases[] = {
        {true, true, true, "PROMPT_MESSAGE_REBOOT_WITH_PROCESS_AND_REASON"},
        {true, true, false, "PROMPT_MESSAGE_REBOOT_WITH_REASON"},
        {true, false, true, "PROMPT_MESSAGE_REBOOT_WITH_PROCESS"},
        {true, false, false, "PROMPT_MESSAGE_REBOOT"},
        {false, true, true, "PROMPT_MESSAGE_SHUTDOWN_WITH_PROCESS_AND_REASON"},
        {false, true, false, "PROMPT_MESSAGE_SHUTDOWN_WITH_REASON"},
        {false, false, true, "PROMPT_MESSAGE_SHUTDOWN_WITH_PROCESS"},
        {false, false, false, "PROMPT_MESSAGE_SHUTDOWN"},
    };
    // The same cases run a second time against the shipped English table, because the key
    // localizer alone would not notice a key that has no translation.
    const Localizer english = Localizer::forBundle(promptBundle(), {"en"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        OCRebootOptions options = request(c.reboot);
        if (c.reason) options.reason = "Security update";
        if (c.program) options.programName = "Patchwise";
        // The key choice is checked by itself first, then through promptTexts, so a failure shows
        // whether the choice or its use is wrong.
        EXPECT_EQ(messageKey(c.reboot, c.reason, c.program).key, c.key);
        const PromptTexts shown = promptTexts(options, keys, {});
        EXPECT_EQ(shown.message, c.key);
        // The reason has a line of its own and is not inserted into the message. Naming the
        // optional type in one branch gives the conditional a common type with std::nullopt.
        EXPECT_EQ(shown.reasonLine, c.reason ? std::optional<std::string>("Security update") : std::nullopt);
        // The shipped text takes the program name where the key has one.
        const std::string message = promptTexts(options, english, {}).message;
        // A key without a translation would come back unchanged, so a message that differs from
        // its key proves the table has an entry for it.
        EXPECT_NE(message, c.key);
        // Comparing with c.program tests both directions: the name appears when the key has a
        // place for it and is absent otherwise.
        EXPECT_EQ(message.find("Patchwise") != std::string::npos, c.program) << message;
        EXPECT_EQ(message.find("%@"), std::string::npos) << message;
    }
}

TEST(PromptTexts, OkButtonTitleAndQuitTextsByRebootAndPromptOnly) {
    const Localizer keys;
    struct Case {
        bool reboot, promptOnly;
        const char *ok, *title, *countdown, *informative;
    };
    // Prompt-only mode changes the OK title, the question and the countdown sentence, but not the
    // quit explanation, which depends on reboot or shutdown alone.
    const Case cases[] = {
        {true, true, "Allow Restart", "Do you want to restart the computer?",
         "The restart will be automatically allowed in %@.",
         "If you quit now, this will accept the restart operation as prompted."},
        {true, false, "Restart", "Do you want to restart the computer now?",
         "The restart will automatically start in %@.",
         "If you quit now, this will accept the restart operation as prompted."},
        {false, true, "Allow Shutdown", "Do you want to shut down the computer?",
         "The shutdown will be automatically allowed in %@.",
         "If you quit now, this will accept the shutdown operation as prompted."},
        {false, false, "Shutdown", "Do you want to shut down the computer now?",
         "The shutdown will automatically start in %@.",
         "If you quit now, this will accept the shutdown operation as prompted."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ok);
        OCRebootOptions options = request(c.reboot);
        options.promptOnlyMode = c.promptOnly;
        const PromptTexts shown = promptTexts(options, keys, {});
        EXPECT_EQ(shown.okTitle, c.ok);
        EXPECT_EQ(shown.title, c.title);
        // 125 seconds are 2 × 60 + 5, so the sentence must contain "2 minutes, 5 seconds" in place
        // of the placeholder.
        const std::string line = countdownLine(options, keys, 125);
        const std::string prefix = std::string(c.countdown).substr(0, std::string(c.countdown).find("%@"));
        // rfind with position 0 can match at the very start and nowhere else, which makes it a
        // starts-with test. The prefix is the key up to its "%@", so it tells the four countdown
        // sentences apart.
        EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
        EXPECT_NE(line.find("2 minutes, 5 seconds"), std::string::npos) << line;
        // The quit confirmation repeats the prompt's title as its message. OK comes first in the
        // button list and Cancel second, and the order is part of the comparison.
        const AlertTexts quit = quitConfirmationTexts(options, keys);
        EXPECT_EQ(quit.message, c.title);
        EXPECT_EQ(quit.informative, c.informative);
        EXPECT_EQ(quit.buttons, (std::vector<std::string>{"OK", "Cancel"}));
        EXPECT_TRUE(quit.critical);
    }
}

TEST(PromptTexts, InitiatedByLineOnlyWithAUserName) {
    const Localizer english = Localizer::forBundle(promptBundle(), {"en"});
    OCRebootOptions options = request(true);
    // Without a user name the line is absent, not an empty string or a sentence with a gap in it.
    EXPECT_EQ(promptTexts(options, english, {}).userLine, std::nullopt);
    options.userName = "jdoe";
    EXPECT_EQ(promptTexts(options, english, {}).userLine, "This action was initiated by jdoe.");
    const Localizer german = Localizer::forBundle(promptBundle(), {"de-CH", "en"});
    // The regional "de-CH" settles on the shipped "de" and does not fall through to "en", the next
    // language in the list.
    EXPECT_EQ(german.language(), "de");
    EXPECT_EQ(promptTexts(options, german, {}).userLine, "Diese Aktion wurde von jdoe veranlasst.");
}

TEST(PromptTexts, CountdownAndBadgeInTheTextsLanguage) {
    const Localizer english = Localizer::forBundle(promptBundle(), {"en"});
    const Localizer german = Localizer::forBundle(promptBundle(), {"de"});
    const OCRebootOptions options = request(true);
    // 299 seconds are 4 × 60 + 59. Parts that are zero drop out of the sentence, so 3600 gives "1
    // hour", while the badge keeps them as "1:00:00". Below a minute the badge changes its form to
    // seconds with an "s".
    const std::tuple<double, const char*, const char*> cases[] = {
        {299, "The restart will automatically start in 4 minutes, 59 seconds.", "4:59"},
        {59, "The restart will automatically start in 59 seconds.", "59s"},
        {3600, "The restart will automatically start in 1 hour.", "1:00:00"},
    };
    for (const auto& [seconds, line, badge] : cases) {
        EXPECT_EQ(countdownLine(options, english, seconds), line);
        EXPECT_EQ(countdownBadge(english, seconds), badge);
    }
    // The duration's words are translated along with the sentence around them, so both must come
    // from the same localizer.
    EXPECT_EQ(countdownLine(options, german, 299), "Der Neustart beginnt automatisch in 4 Minuten, 59 Sekunden.");
}

TEST(PromptTexts, EveryKeyOfTheTableIsInEachShippedLanguage) {
    // The list has to match each table exactly: the size comparison below catches a table entry
    // missing here, and the lookup catches a key missing from the table. A new text therefore goes
    // into this list and into both languages together.
    const char* keys[] = {
        "PROMPT_MESSAGE_REBOOT_WITH_PROCESS_AND_REASON",
        "PROMPT_MESSAGE_REBOOT_WITH_PROCESS",
        "PROMPT_MESSAGE_SHUTDOWN_WITH_PROCESS_AND_REASON",
        "PROMPT_MESSAGE_SHUTDOWN_WITH_PROCESS",
        "PROMPT_MESSAGE_REBOOT_WITH_REASON",
        "PROMPT_MESSAGE_REBOOT",
        "PROMPT_MESSAGE_SHUTDOWN_WITH_REASON",
        "PROMPT_MESSAGE_SHUTDOWN",
        "Allow Restart",
        "Restart",
        "Allow Shutdown",
        "Shutdown",
        "Do you want to restart the computer?",
        "Do you want to restart the computer now?",
        "Do you want to shut down the computer?",
        "Do you want to shut down the computer now?",
        "This action was initiated by %@.",
        "The restart will be automatically allowed in %@.",
        "The restart will automatically start in %@.",
        "The shutdown will be automatically allowed in %@.",
        "The shutdown will automatically start in %@.",
        "Remind me in %@",
        "Postpone attempts left: %@",
        "OK",
        "Cancel",
        "The request was cancelled.",
        "This prompt will stop without triggering a restart or shutdown.",
        "If you quit now, this will accept the restart operation as prompted.",
        "If you quit now, this will accept the shutdown operation as prompted.",
        "Version: %@ (%@)",
        "The computer still needs to be restarted.",
        "The computer still needs to be shut down.",
        "The computer is going to restart.",
        "The computer is going to shut down.",
        "Press \"OK\" to retry now. If you do nothing, the next restart attempt will start in %@.",
        "Press \"OK\" to retry now. If you do nothing, the next shut down attempt will start in %@.",
        "Press \"OK\" to restart now. If you do nothing, your computer is going to restart in %@.",
        "Press \"OK\" to shut down now. If you do nothing, your computer is going to shut down in %@."};
    for (const char* language : {"en", "de"}) {
        ns::ErrorPtr error;
        const auto table = tidewake::StringTable::fromFile(
            promptBundle() / "Contents/Resources" / (std::string(language) + ".lproj") / "Localizable.strings", &error);
        // A table that failed to load ends the test here, before the pointer-like result is used
        // below.
        ASSERT_TRUE(table) << language;
        EXPECT_EQ(table->size(), std::size(keys)) << language;
        for (const char* key : keys) {
            EXPECT_TRUE(table->contains(key)) << language << ": " << key;
            // Arguments survive translation.
            const std::string text = table->localizedString(key, "");
            const auto count = [](const std::string& t) {
                std::size_t n = 0;
                // The search resumes two characters on, past the placeholder just found, so
                // "Version: %@ (%@)" counts as 2.
                for (auto at = t.find("%@"); at != std::string::npos; at = t.find("%@", at + 2)) ++n;
                return n;
            };
            const std::string k(key);
            // Symbolic keys contain no "%@" to count. Those with a program name must have one
            // placeholder in their text, and the other symbolic keys come out as 0. A key that is
            // itself the English sentence must keep its own number of placeholders in translation.
            const std::size_t expected = k.find("_WITH_PROCESS") != std::string::npos ? 1 : count(k);
            EXPECT_EQ(count(text), expected) << language << ": " << key;
        }
    }
}

TEST(PromptTexts, AppleLanguagesArgument) {
    EXPECT_EQ(parseAppleLanguages("(de-CH,en)"), (std::vector<std::string>{"de-CH", "en"}));
    // Spaces and quotation marks around an entry are dropped. An empty list gives no languages,
    // and a bare word without parentheses counts as a list of one.
    EXPECT_EQ(parseAppleLanguages("( \"fr\" , en )"), (std::vector<std::string>{"fr", "en"}));
    EXPECT_EQ(parseAppleLanguages("()"), std::vector<std::string>{});
    EXPECT_EQ(parseAppleLanguages("de"), std::vector<std::string>{"de"});
}

// ---- custom texts ----

class CustomTextsTest : public ::testing::Test {
protected:
    // Each call overwrites the same file, so an earlier returned path now leads to the newest
    // text. The temporary stream closes at the end of its statement, so the content is written out
    // before the path is returned.
    fs::path write(const std::string& text) {
        const fs::path file = dir_.path() / "strings.json";
        std::ofstream(file, std::ios::trunc) << text;
        return file;
    }
    bxtest::LogLines log_;
    bxtest::TempDir dir_;
};

TEST_F(CustomTextsTest, LanguageChoiceAndFallback) {
    struct Case {
        const char* json;
        std::vector<std::string> languages;
        CustomTexts expected;
    };
    // Expected values are title, then caption. In the third case "de-AT" matches the "de" entry
    // and gives "T". With "ja" nothing matches, so the fallback's entry is used if the file names
    // a fallback, and otherwise the result is empty. The last case shows that an unknown member
    // such as "other" is ignored even when it is not a string.
    const Case cases[] = {
        {R"({"localizations": {}})", {"en"}, {}},
        // The platform's choice picks "en" (the fallback, put first), which has no entry: standard texts.
        {R"({"fallback": "en", "localizations": {"de": {"title": "T"}}})", {"en"}, {}},
        {R"({"fallback": "en", "localizations": {"de": {"title": "T"}}})", {"de-AT", "en"}, {"T", std::nullopt}},
        // No language of the user's: the fallback's entry.
        {R"({"fallback": "fr", "localizations": {"fr": {"title": "Titre"}, "de": {"title": "T"}}})",
         {"ja"},
         {"Titre", std::nullopt}},
        {R"({"localizations": {"de": {"title": "T"}}})", {"ja"}, {}},
        {R"({"localizations": {"en": {"caption": "Only %@ the caption", "other": 5}}})",
         {"en"},
         {std::nullopt, "Only %@ the caption"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(readCustomTexts(write(c.json), c.languages), c.expected);
    }
    // Finding no entry for the user's languages is a normal outcome and must not be logged as an
    // error.
    EXPECT_EQ(log_.count("Error reading string customizations"), 0u);
    // The fallback "en" is listed first although the file has an entry for "de" alone. That order
    // is why a user with "en" gets the standard texts and not the German entry.
    EXPECT_GE(log_.count("Available localizations for prompt customizations: [\"en\", \"de\"]"), 1u);
    EXPECT_GE(log_.count("Using custom prompt title '<nil>' and caption 'Only %@ the caption'"), 1u);
}

TEST_F(CustomTextsTest, ACaptionAloneReplacesTheMessageUnformatted) {
    OCRebootOptions options = request(true);
    options.programName = "Patchwise";
    const Localizer english = Localizer::forBundle(promptBundle(), {"en"});
    // A custom caption wins over the message even with a program name set, and its "%@" stays
    // literal because the name is not filled in.
    const PromptTexts shown = promptTexts(options, english, {std::nullopt, "Caption with %@ as written"});
    EXPECT_EQ(shown.message, "Caption with %@ as written");
    // Title and caption are replaced independently: the one that is not customised keeps its
    // standard text.
    EXPECT_EQ(shown.title, "Do you want to restart the computer now?");
    EXPECT_EQ(promptTexts(options, english, {"Custom title", std::nullopt}).title, "Custom title");
}

TEST_F(CustomTextsTest, BadFilesAreLoggedAndGiveTheStandardTexts) {
    // The title alone fills the whole size limit, so the JSON around it pushes the file over. The
    // text is otherwise well formed, which leaves its size as the reason for refusal.
    const std::string big = R"({"localizations": {"en": {"title": ")" + std::string(kMaxCustomTextsSize, 'x') + "\"}}}";
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{"},
        {"no localizations", R"({"fallback": "en"})"},
        {"wrong type", R"({"localizations": {"en": {"title": 5}}})"},
        {"not an object", R"([1, 2])"},
        {"too large", big},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        // Counting before and after each file shows that every bad one adds exactly one error
        // line, neither none nor several.
        const std::size_t before = log_.count("Error reading string customizations: ");
        EXPECT_EQ(readCustomTexts(write(text), {"en"}), CustomTexts{});
        EXPECT_EQ(log_.count("Error reading string customizations: "), before + 1);
    }
    // Unreadable: missing, a folder, a FIFO (which must not block the prompt).
    const fs::path fifo = dir_.path() / "fifo";
    // Nobody opens the writing end, so an ordinary blocking open for reading would wait here
    // forever and hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const fs::path& file : {dir_.path() / "missing.json", dir_.path(), fifo})
        EXPECT_EQ(readCustomTexts(file, {"en"}), CustomTexts{}) << file;
    // The count covers the whole test: five bad contents plus three unreadable paths make 8.
    EXPECT_EQ(log_.count("Error reading string customizations: "), std::size(cases) + 3);
}

TEST_F(CustomTextsTest, CustomIconMustBeASmallPngOrJpeg) {
    const fs::path png = dir_.path() / "icon.png";
    // The eight bytes are the PNG signature, and the zeros after it are no image. The check
    // therefore accepts a file by its leading bytes without decoding it.
    std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(64, '\0');
    const fs::path jpeg = dir_.path() / "icon.jpg";
    std::ofstream(jpeg, std::ios::binary) << "\xff\xd8\xff\xe0" << std::string(64, '\0');
    const fs::path gif = dir_.path() / "icon.gif";
    std::ofstream(gif, std::ios::binary) << "GIF89a" << std::string(64, '\0');
    const fs::path huge = dir_.path() / "huge.png";
    // The signature comes on top of the full limit, so the file is 4194304 + 8 bytes long and is
    // refused for its size despite a valid start.
    std::ofstream(huge, std::ios::binary)
        << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(kMaxCustomIconSize, '\0');
    EXPECT_EQ(customIconProblem(png), std::nullopt);
    EXPECT_EQ(customIconProblem(jpeg), std::nullopt);
    EXPECT_EQ(customIconProblem(gif), "neither PNG nor JPEG");
    EXPECT_EQ(customIconProblem(huge), "larger than 4194304 bytes");
    // For a folder and a missing file the test requires that a problem is reported but leaves its
    // wording open.
    EXPECT_TRUE(customIconProblem(dir_.path()));
    EXPECT_TRUE(customIconProblem(dir_.path() / "missing.png"));
}

// ---- postponement ----

TEST(Postponement, Arithmetic) {
    struct Case {
        double latestIn, increment;
        double interval;
        bool can;
        std::optional<long long> attempts;
    };
    // Thirty seconds before the latest time are held back when attempts are counted, but whether
    // postponing is possible is judged against the full time. With 80 seconds, 50 remain after the
    // reserve, yet the 60-second interval still fits into 80. The attempt count has no upper limit
    // here, as the row with 12 shows.
    const Case cases[] = {
        {600, 300, 300, true, 2},    // 570 ÷ 300 = 1.9 → 2
        {80, 300, 60, true, 1},      // 50 left < 300: interval 60 ≤ 80, one attempt
        {40, 300, 60, false, 0},     // 10 left: interval 60 > 40
        {3630, 300, 300, true, 12},  // more than 10
        {600, 0, 60, false, std::nullopt},
        {1000, 400, 400, true, 2},  // 970 ÷ 400 = 2.425 → 2
        {1030, 400, 400, true, 3},  // 1000 ÷ 400 = 2.5 → 3, halves away from zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.latestIn) + " / " + std::to_string(c.increment));
        OCRebootOptions options = request(true, 300, c.latestIn);
        options.incrementTime = c.increment;
        // The interval is compared for positive increments alone; with an increment of 0 the test
        // looks at the refusal and the absent attempt count.
        if (c.increment > 0) {
            EXPECT_EQ(Postponement::interval(options, kNow), c.interval);
        }
        EXPECT_EQ(Postponement::canPostpone(&options, kNow), c.can);
        EXPECT_EQ(Postponement::attemptsLeft(&options, kNow), c.attempts);
        // The time left is the distance to the latest time less the 30-second reserve, so 600
        // gives 570. Whole seconds are exact in a double, which allows a plain equality check.
        EXPECT_EQ(Postponement::timeLeft(&options, kNow), c.latestIn - 30);
    }
    // Without options there is no value at all, which differs from the 0 attempts that the
    // 40-second case returns.
    EXPECT_FALSE(Postponement::timeLeft(nullptr, kNow));
    EXPECT_FALSE(Postponement::canPostpone(nullptr, kNow));
    EXPECT_FALSE(Postponement::attemptsLeft(nullptr, kNow));
}

TEST(Postponement, ButtonAndLine) {
    const Localizer english = Localizer::forBundle(promptBundle(), {"en"});
    struct Case {
        const char* what;
        uint64_t mask;
        double initial, increment, latestIn;
        bool initialSetup, visibleBefore;
        PostponeControls expected;
    };
    // Expected values are visible, enabled, button title and attempts line. Masks 1 and 5 offer
    // the button and 4 does not, so the lowest bit decides. With an increment of 60, (3600 − 30) ÷
    // 60 = 59.5 rounds to 60 attempts, too many for the line to be shown. When time runs short, a
    // button already on screen stays there disabled, while one not yet shown stays hidden.
    const Case cases[] = {
        {"10 minutes, 300",
         1,
         300,
         300,
         600,
         true,
         false,
         {true, true, "Remind me in 5 min", "Postpone attempts left: 2"}},
        {"80 s", 1, 300, 300, 80, true, false, {true, true, "Remind me in 1 min", "Postpone attempts left: 1"}},
        {"40 s: hidden at initial setup",
         1,
         300,
         300,
         40,
         true,
         false,
         {false, false, "Remind me in 1 min", std::nullopt}},
        {"40 s later: shown before, disabled",
         1,
         300,
         300,
         40,
         false,
         true,
         {true, false, "Remind me in 1 min", std::nullopt}},
        {"more than 10 attempts", 5, 300, 60, 3600, true, false, {true, true, "Remind me in 1 min", std::nullopt}},
        {"mask without postpone", 4, 300, 300, 3600, true, false, {}},
        {"initial time 0", 1, 0, 300, 3600, true, false, {}},
        {"increment 0", 1, 300, 0, 3600, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OCRebootOptions options = request(true, c.initial, c.latestIn);
        options.options = c.mask;
        options.incrementTime = c.increment;
        EXPECT_EQ(postponeControls(&options, kNow, c.initialSetup, c.visibleBefore, english), c.expected);
    }
    // Missing options give the default, hidden controls even when the button was visible before.
    EXPECT_EQ(postponeControls(nullptr, kNow, true, true, english), PostponeControls{});
}

}  // namespace
}  // namespace nudgebox
