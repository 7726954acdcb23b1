/*
 * Tests the reboot options through each way in and out: command line, parsed record, log text,
 * JSON and keyed archive, and the file bookmarks that the JSON carries. Most cases start from
 * sample() and change one thing, so a failure points to a single rule. Tests that need real files
 * make them in a temporary folder, because a bookmark can only be made for an existing file.
 * Refused input is checked through the error it gives and, where the failure is logged, through
 * captured log lines.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Common/AgentKit/reboot/RebootOptions.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Tidewake/Shared/Bookmark.h"
#include "Tidewake/Shared/OCRebootOptions.h"
#include "tests/support/LogLines.h"
#include "tests/support/TempDir.h"

namespace {

using nlohmann::json;
using tidewake::OCRebootOptions;

// 2026-12-16 08:00:00 UTC.
constexpr double kMorning = 1797408000.0;

// Values that differ from the initial ones where it matters: a fractional increment, a negative
// warning duration, and mask 5, which is kAllowPostpone (1) plus kShowCancel (4). It sets no
// custom file, so jsonData() works on it without anything on disk.
OCRebootOptions sample() {
    OCRebootOptions options;
    options.initialTime = 120;
    options.incrementTime = 605.5;
    options.latestRebootTime = ns::Date::dateWithTimeIntervalSince1970(kMorning);
    options.programName = "Patcher";
    options.options = 5;
    options.shutdownWarningDuration = -90;
    options.userName = "admin";
    options.reason = "Security update";
    options.maxExtensions = 7;
    options.startInUserSession = true;
    options.reboot = true;
    options.demoMode = false;
    options.promptOnlyMode = true;
    options.showHelp = false;
    return options;
}

// The stream is a temporary that closes at the end of the statement, so the bytes are written
// before the next step reads or bookmarks the file.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// An entirely empty argument vector is accepted and gives defaults, unlike a vector that holds the
// program path alone, which the next test shows to be refused.
TEST(OCRebootOptions, AnEmptyCommandLineGivesTheToolsDefaults) {
    // Taken before parsing, so that the default deadline of 300 seconds from now can be bounded
    // from both sides.
    const double before = ns::Date::now().timeIntervalSince1970();
    {
        ns::ErrorPtr error;
        const auto options = OCRebootOptions::fromCommandLineArguments({}, &error);
        ASSERT_TRUE(options) << error->description();
        EXPECT_EQ(options->initialTime, 120);
        EXPECT_EQ(options->incrementTime, 60);
        EXPECT_EQ(options->options, 1u);
        EXPECT_EQ(options->shutdownWarningDuration, 60);
        EXPECT_EQ(options->maxExtensions, 5);
        EXPECT_TRUE(options->reboot);
        EXPECT_FALSE(options->demoMode || options->promptOnlyMode || options->showHelp || options->startInUserSession);
        EXPECT_FALSE(options->programName || options->userName || options->reason);
        EXPECT_FALSE(options->customStringsFile || options->customIconFile);
        const double latest = options->latestRebootTime.timeIntervalSince1970();
        // The second of slack on each side allows for a deadline that does not carry the clock's
        // full precision.
        EXPECT_GE(latest, before + 300 - 1);
        EXPECT_LE(latest, ns::Date::now().timeIntervalSince1970() + 300 + 1);
    }
}

TEST(OCRebootOptions, CommandLinesParseWithTheDaemonsParser) {
    ns::ErrorPtr error;
    // A mask of 16 or more becomes 1 (the parser's rule), so 19 does not give 3.
    auto options = OCRebootOptions::fromCommandLineArguments(
        {"/opt/Tidewake", "-s", "3", "-i", "2", "-o", "19", "-n", "Patcher", "-u", "admin", "-nr", "-demo"}, &error);
    ASSERT_TRUE(options) << error->description();
    // Minutes on the command line become seconds: 3 gives 180 and 2 gives 120.
    EXPECT_EQ(options->initialTime, 180);
    EXPECT_EQ(options->incrementTime, 120);
    EXPECT_EQ(options->options, 1u);
    EXPECT_EQ(options->programName, "Patcher");
    EXPECT_EQ(options->userName, "admin");
    // "-nr" turns off the restart that is on by default.
    EXPECT_FALSE(options->reboot);
    EXPECT_TRUE(options->demoMode);

    // Created only now, so the lines counted below come from the refused command lines and not
    // from the accepted one above.
    bxtest::LogLines lines;
    for (const auto& refused :
         {std::vector<std::string>{"/opt/Tidewake", "-s", "x"}, std::vector<std::string>{"/opt/Tidewake", "-o", "0x13"},
          // The program path alone leaves nothing to parse.
          std::vector<std::string>{"/opt/Tidewake"}}) {
        // Cleared in each round; otherwise an error left by the previous command line would
        // satisfy the assertion.
        error = nullptr;
        EXPECT_FALSE(OCRebootOptions::fromCommandLineArguments(refused, &error)) << refused.back();
        ASSERT_TRUE(error) << refused.back();
        EXPECT_EQ(error->domain(), "OCRebootOptions");
    }
    // At least one log line for each of the three refusals.
    EXPECT_GE(lines.all().size(), 3u);
}

// Fills the record directly, without the parser, so the conversion's own rules show: minutes times
// 60, the mask cut to its low four bits, empty texts to nil.
TEST(OCRebootOptions, ConversionFromTheParsedRecord) {
    struct Case {
        int32_t initial, increment;
        uint32_t mask;
        std::string programName, strings, icon;
        double initialSeconds, incrementSeconds;
        uint64_t options;
        std::optional<std::string> expectedName, stringsURL, iconURL;
    };
    // The second row holds 0x13, the same 19 as in the parser test. Here nothing turns it into 1
    // first, so the cut gives 0x13 & 0xF = 3. In the third row all 32 bits are set and 0xF
    // remains, and the space in the icon's path becomes %20 in the URL.
    const Case cases[] = {
        {2, 1, 1, "", "", "", 120, 60, 1, std::nullopt, std::nullopt, std::nullopt},
        {0, 0, 0x13, "Patcher", "/tmp/strings.json", "", 0, 0, 3, "Patcher", "file:///tmp/strings.json", std::nullopt},
        {60, 15, 0xFFFFFFFF, "", "", "/tmp/an icon.png", 3600, 900, 0xF, std::nullopt, std::nullopt,
         "file:///tmp/an%20icon.png"},
    };
    for (const auto& c : cases) {
        ak::reboot::RebootOptions record;
        record.initialTime = c.initial;
        record.incrementTime = c.increment;
        // The cast lets the record hold masks that are not single enumerators.
        record.options = static_cast<ak::reboot::Options::Options>(c.mask);
        record.programName = c.programName;
        record.customStringsFile = c.strings;
        record.customIconFile = c.icon;
        record.reason = "";
        record.userName = "u";
        // Already in seconds: 45 must come out as 45, not multiplied by 60 like the two times
        // above.
        record.shutdownWarningDuration = 45;
        // A negative count passes through unchanged; the conversion does not clamp it.
        record.maxExtensions = -2;
        // The record counts ticks, so the seconds of kMorning are multiplied up, in 64 bits
        // because the product is far beyond 32.
        record.latestRebootTime = pk::CUtcDateTime(int64_t(1797408000) * pk::CUtcDateTime::TicksPerSecond);
        record.preReboot = true;
        record.showHelp = true;
        const auto options = OCRebootOptions::fromRebootOptions(record);
        EXPECT_EQ(options.initialTime, c.initialSeconds);
        EXPECT_EQ(options.incrementTime, c.incrementSeconds);
        EXPECT_EQ(options.options, c.options);
        EXPECT_EQ(options.programName, c.expectedName);
        EXPECT_EQ(options.reason, std::nullopt);
        EXPECT_EQ(options.userName, "u");
        EXPECT_EQ(options.shutdownWarningDuration, 45);
        EXPECT_EQ(options.maxExtensions, -2);
        EXPECT_EQ(options.latestRebootTime.timeIntervalSince1970(), kMorning);
        EXPECT_TRUE(options.showHelp);
        // Mapped to an optional text so that a nil URL compares equal to the nullopt in the table.
        EXPECT_EQ(options.customStringsFile ? std::optional(options.customStringsFile->absoluteString()) : std::nullopt,
                  c.stringsURL);
        EXPECT_EQ(options.customIconFile ? std::optional(options.customIconFile->absoluteString()) : std::nullopt,
                  c.iconURL);
    }
}

// The text is compared whole, so adding, dropping or reordering a member in description() fails
// here.
TEST(OCRebootOptions, DescriptionIsTheLogText) {
    auto options = sample();
    options.customIconFile = ns::URL::fileURLWithPath("/tmp/icon.png");
    // Texts stand in quotes and nil ones as (null) without them, so a reason that reads "(null)"
    // can be told from none. The mask is padded to eight hexadecimal digits, and the minus sign of
    // -90 seconds stands before the hours.
    EXPECT_EQ(
        options.description(),
        "OCRebootOptions{ initialTime: 00:02:00, incrementTime: 00:10:05.5, latestRebootTime: 2026-12-16 "
        "08:00:00 +0000, programName: \"Patcher\", options: 0x00000005, shutdownWarningDuration: -00:01:30, "
        "userName: \"admin\", startInUserSession: true, reboot: true, demoMode: false, promptOnlyMode: true, "
        "showHelp: false, reason: \"Security update\", customStrings: (null), customIcon: file:///tmp/icon.png }");
    OCRebootOptions empty;
    // The constructor sets this to the current time; a fixed date keeps the text the same on every
    // run.
    empty.latestRebootTime = ns::Date::dateWithTimeIntervalSince1970(kMorning);
    // Nine hexadecimal digits: the width of eight is a minimum, and a longer mask is printed in
    // full.
    empty.options = 0xABCDEF012ull;
    const std::string text = empty.description();
    EXPECT_NE(text.find("programName: (null), options: 0xABCDEF012,"), std::string::npos) << text;
    EXPECT_NE(text.find("reason: (null), customStrings: (null), customIcon: (null) }"), std::string::npos) << text;
}

TEST(OCRebootOptions, LogDurations) {
    // Hours do not wrap at a day: 90061 is 25 * 3600 + 61, hence 25:01:01. For 605.5, ten minutes
    // leave 5.5, shown as 05.5, with the whole part padded and no trailing zeros.
    const std::pair<double, const char*> cases[] = {
        {120, "00:02:00"},     {605.5, "00:10:05.5"}, {-90, "-00:01:30"},   {0, "00:00:00"},
        {9.25, "00:00:09.25"}, {90061, "25:01:01"},   {59.5, "00:00:59.5"}, {3600, "01:00:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(tidewake::formatLogTimeInterval(seconds), text) << seconds;
    // Outside values never crash.
    EXPECT_FALSE(tidewake::formatLogTimeInterval(NAN).empty());
    // Far more hours than a 64-bit integer can hold; only some text is required, not a particular
    // one.
    EXPECT_FALSE(tidewake::formatLogTimeInterval(1e300).empty());
}

TEST(OCRebootOptions, JsonWritesEveryMemberWhenItShould) {
    bxtest::TempDir folder;
    // The content does not matter, but both files must exist or jsonData() would throw.
    writeFile(folder.path() / "strings.json", "{}");
    writeFile(folder.path() / "icon.png", "png");
    auto options = sample();
    options.customStringsFile = ns::URL::fileURLWithPath((folder.path() / "strings.json").string());
    options.customIconFile = ns::URL::fileURLWithPath((folder.path() / "icon.png").string());
    const json full = json::parse(options.jsonData());
    std::vector<std::string> keys;
    for (const auto& [key, value] : full.items()) keys.push_back(key);
    // The parsed object keeps its keys sorted, so this list is alphabetical whatever order
    // jsonData() writes them in. The files appear under their Bookmark keys, not under the member
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "customIconBookmark", "customStringsBookmark", "demoMode", "incrementTime", "initialTime",
                        "latestRebootTime", "maxExtensions", "options", "programName", "promptOnlyMode", "reason",
                        "reboot", "showHelp", "shutdownWarningDuration", "startInUserSession", "userName"}));
    EXPECT_EQ(full["latestRebootTime"], "2026-12-16T08:00:00Z");
    EXPECT_EQ(full["incrementTime"], 605.5);
    EXPECT_EQ(full["options"], 5);
    EXPECT_EQ(full["maxExtensions"], 7);
    EXPECT_EQ(full["promptOnlyMode"], true);
    // Standard Base64 with its pad characters.
    EXPECT_TRUE(pk::CConvert::FromBase64StringStrict(full["customIconBookmark"].get<std::string>()));

    OCRebootOptions bare;
    const json minimal = json::parse(bare.jsonData());
    // The 16 keys above less the five optional ones: three texts and two bookmarks.
    EXPECT_EQ(minimal.size(), 11u);
    for (const char* absent : {"programName", "userName", "reason", "customStringsBookmark", "customIconBookmark",
                               "customStringsFile", "customIconFile"})
        EXPECT_FALSE(minimal.contains(absent)) << absent;
}

TEST(OCRebootOptions, JsonRoundTripKeepsWholeSeconds) {
    bxtest::TempDir folder;
    writeFile(folder.path() / "strings.json", "{}");
    auto options = sample();
    options.customStringsFile = ns::URL::fileURLWithPath((folder.path() / "strings.json").string());
    // The fraction is 0.75 so that cutting and rounding differ: rounding would give the next
    // second, while the expected date is kMorning itself.
    options.latestRebootTime = ns::Date::dateWithTimeIntervalSince1970(kMorning + 0.75);
    const auto back = OCRebootOptions::fromJSON(options.jsonData());
    auto expected = options;
    expected.latestRebootTime = ns::Date::dateWithTimeIntervalSince1970(kMorning);
    // The strings file is still in place, so its bookmark resolves and the whole objects can be
    // compared.
    EXPECT_EQ(back, expected) << back.description();

    // Nil strings stay nil; an offset other than Z is read as the same instant.
    auto object = json::parse(OCRebootOptions().jsonData());
    // 09:30 at an offset of +01:30 is 08:00 UTC, which is kMorning.
    object["latestRebootTime"] = "2026-12-16T09:30:00+01:30";
    const auto decoded = OCRebootOptions::fromJSON(object.dump());
    EXPECT_FALSE(decoded.programName || decoded.userName || decoded.reason);
    EXPECT_EQ(decoded.latestRebootTime.timeIntervalSince1970(), kMorning);
}

// A required member that is missing or null gives 4865; text that does not parse, a wrong kind, a
// value out of range or an oversized text gives 4864.
TEST(OCRebootOptions, JsonThatIsNotTheObjectIsADecodingError) {
    const json good = json::parse(sample().jsonData());
    struct Case {
        const char* what;
        std::string text;
        int64_t code;
    };
    // Works on a copy of the good object, as the next helper does, so each case has exactly one
    // defect.
    auto without = [&](const char* key) {
        json changed = good;
        changed.erase(key);
        return changed.dump();
    };
    auto with = [&](const char* key, json value) {
        json changed = good;
        changed[key] = std::move(value);
        return changed.dump();
    };
    // The largest unsigned 64-bit number is valid JSON but does not fit the signed maxExtensions.
    // The reason of 65 * 1024 = 66560 characters exceeds the bound of 65536 by itself, before the
    // other members are counted.
    const Case cases[] = {
        {"no reboot", without("reboot"), 4865},
        {"no latest time", without("latestRebootTime"), 4865},
        {"null options", with("options", nullptr), 4865},
        {"not JSON", "{\"reboot\": tru", 4864},
        {"an array", "[1, 2]", 4864},
        {"a text for a flag", with("demoMode", "yes"), 4864},
        {"a negative mask", with("options", -1), 4864},
        {"a fractional count", with("maxExtensions", 1.5), 4864},
        {"a count beyond 64 bits", with("maxExtensions", 18446744073709551615ull), 4864},
        {"a number for a name", with("programName", 3), 4864},
        {"a date with a fraction", with("latestRebootTime", "2026-12-16T08:00:00.5Z"), 4864},
        {"a date without zone", with("latestRebootTime", "2026-12-16T08:00:00"), 4864},
        {"the 30th of February", with("latestRebootTime", "2026-02-30T08:00:00Z"), 4864},
        {"65 KiB", with("reason", std::string(65 * 1024, 'x')), 4864},
    };
    for (const auto& c : cases) {
        ns::ErrorPtr error;
        EXPECT_FALSE(OCRebootOptions::fromJSON(c.text, &error)) << c.what;
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->code(), c.code) << c.what << ": " << error->description();
        // The throwing form must refuse the same texts as the error-pointer form.
        EXPECT_THROW(OCRebootOptions::fromJSON(c.text), tidewake::RebootOptionsError) << c.what;
    }
    // The bound is on the text: just under it still decodes.
    json large = good;
    // 61440 characters leave about 4 KiB for the other members, so the whole text stays under
    // 65536.
    large["reason"] = std::string(60 * 1024, 'x');
    EXPECT_NO_THROW(OCRebootOptions::fromJSON(large.dump()));
}

TEST(OCRebootOptions, ABookmarkThatNoLongerResolvesLeavesItsFileNil) {
    bxtest::LogLines lines;
    bxtest::TempDir folder;
    const auto strings = folder.path() / "strings.json";
    const auto icon = folder.path() / "icon.png";
    writeFile(strings, "{}");
    writeFile(icon, "png");
    auto options = sample();
    options.customStringsFile = ns::URL::fileURLWithPath(strings.string());
    options.customIconFile = ns::URL::fileURLWithPath(icon.string());
    // Written while both files are intact; the changes below happen between writing and reading.
    const std::string text = options.jsonData();

    // The icon replaced by another file of the same name (made while the first still holds its inode), the
    // strings bookmark damaged.
    writeFile(folder.path() / "other", "png");
    // The path and the bytes are the same as before but the file is another one, so the icon's
    // bookmark must not resolve.
    std::filesystem::rename(folder.path() / "other", icon);
    json object = json::parse(text);
    object["customStringsBookmark"] = "bm90IGEgYm9va21hcms=";
    // Decoding still succeeds: a lost custom file costs only that file, not the whole request.
    const auto decoded = OCRebootOptions::fromJSON(object.dump());
    EXPECT_FALSE(decoded.customStringsFile);
    EXPECT_FALSE(decoded.customIconFile);
    // Each file is logged under its own message, once per decoding.
    EXPECT_EQ(lines.count("Failed to decode custom strings bookmark: "), 1u);
    EXPECT_EQ(lines.count("Failed to decode custom icon bookmark: "), 1u);

    // Text that is not Base64 is the same case.
    object["customStringsBookmark"] = "%%%";
    EXPECT_FALSE(OCRebootOptions::fromJSON(object.dump()).customStringsFile);
    // The count runs on from the first decoding, so the second failure makes it 2.
    EXPECT_EQ(lines.count("Failed to decode custom strings bookmark: "), 2u);
}

// Writing is stricter than reading: a file that cannot be bookmarked fails the whole text, while a
// bookmark that cannot be resolved is only dropped.
TEST(OCRebootOptions, ACustomFileThatNamesNoFileFailsTheEncoding) {
    bxtest::TempDir folder;
    auto options = sample();
    options.customIconFile = ns::URL::fileURLWithPath((folder.path() / "missing.png").string());
    ns::ErrorPtr error;
    EXPECT_FALSE(options.jsonData(&error));
    ASSERT_TRUE(error);
    // The message has to name the file, so the log shows which of the two custom files was at
    // fault.
    EXPECT_NE(error->localizedDescription().find("missing.png"), std::string::npos);
    EXPECT_THROW(options.jsonData(), tidewake::RebootOptionsError);
}

TEST(Bookmark, ResolvesOnlyWhileThePathNamesTheSameFile) {
    bxtest::TempDir folder;
    // The space in the name checks that the path comes back exactly as it was given.
    const auto file = folder.path() / "a b.txt";
    writeFile(file, "x");
    ns::ErrorPtr error;
    const auto bookmark = tidewake::makeBookmark(file, &error);
    ASSERT_TRUE(bookmark) << error->description();
    EXPECT_EQ(tidewake::resolveBookmark(*bookmark, &error), file);

    // A relative path and a path that names no file are both refused when the bookmark is made.
    EXPECT_FALSE(tidewake::makeBookmark("relative.txt", &error));
    EXPECT_FALSE(tidewake::makeBookmark(folder.path() / "none", &error));

    // Damaged records: every truncation, a changed length, a changed path.
    for (std::size_t size = 0; size < bookmark->size(); ++size) {
        const std::vector<uint8_t> cut(bookmark->begin(), bookmark->begin() + size);
        EXPECT_FALSE(tidewake::resolveBookmark(cut, &error)) << size;
    }
    auto longer = *bookmark;
    // One byte too many is refused as well; trailing data is not ignored.
    longer.push_back('x');
    EXPECT_FALSE(tidewake::resolveBookmark(longer, &error));

    std::filesystem::remove(file);
    // The refusals above have already set error, so it is cleared to show that this failure sets
    // it again.
    error = nullptr;
    EXPECT_FALSE(tidewake::resolveBookmark(*bookmark, &error));
    ASSERT_TRUE(error);
}

}  // namespace

namespace {

// Unlike the JSON, the archive keeps the URL itself and not a bookmark, so /tmp/strings.json does
// not have to exist.
TEST(OCRebootOptions, KeyedArchivingKeepsEveryMember) {
    auto options = sample();
    options.customStringsFile = ns::URL::fileURLWithPath("/tmp/strings.json");
    // The quarter second must survive here, whereas the JSON form drops fractions.
    options.latestRebootTime = ns::Date::dateWithTimeIntervalSince1970(kMorning + 0.25);
    const ns::CodedObject coded = options.encode();
    EXPECT_EQ(coded.className, "OCRebootOptions");
    // A nil member has no field at all, not a null one.
    EXPECT_FALSE(coded.fields.count("customIconFile"));
    const auto back = OCRebootOptions::decode(ns::Value(coded));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, options);

    // A member of the wrong kind is refused; a missing one keeps its initial value.
    auto wrong = coded;
    wrong.fields["reboot"] = ns::Value("yes");
    EXPECT_FALSE(OCRebootOptions::decode(ns::Value(wrong)));
    // Starts again from the intact object, so that the date is the only wrong member.
    wrong = coded;
    // The right instant but as a plain number: a date has to be stored as a date.
    wrong.fields["latestRebootTime"] = ns::Value(kMorning);
    EXPECT_FALSE(OCRebootOptions::decode(ns::Value(wrong)));
    auto partial = coded;
    partial.fields.erase("maxExtensions");
    // The sample holds 7, so 0 can only come from the member's initial value.
    EXPECT_EQ(OCRebootOptions::decode(ns::Value(partial))->maxExtensions, 0);
    // The class name is checked even when there are no fields to decode.
    EXPECT_FALSE(OCRebootOptions::decode(ns::Value(ns::CodedObject{"NSObject", {}})));
    // A text equal to the class name is still not a coded object.
    EXPECT_FALSE(OCRebootOptions::decode(ns::Value("OCRebootOptions")));
}

}  // namespace
