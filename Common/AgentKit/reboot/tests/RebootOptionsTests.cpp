// The safe-reboot command line: what the daemon writes, what the tool parses back, the parser's refusals
// byte for byte, the date and time arithmetic in a zone without and one with daylight saving, and the
// options a policy's level gives.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/RebootSettings.h"
#include "Common/AgentKit/reboot/RebootOptions.h"
#include "Common/AgentKit/reboot/TidewakeOptions.h"
#include "Common/PlatformKit/core/Exception.h"
#include "tests/support/TraceLines.h"

namespace {

using ak::reboot::RebootOptions;
namespace Options = ak::reboot::Options;

// The whole file counts time in ticks of CUtcDateTime, so durations and deadlines compare as plain
// integers. The constants are int64_t from the start, which keeps every product in 64 bits.
constexpr int64_t kSecond = pk::CUtcDateTime::TicksPerSecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// POSIX rules: no zone database needed. The second one changes to summer time on the last Sunday of March.
const char* const kZones[] = {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3"};

// TZ belongs to the whole process, so a test must build the guard before its first local
// conversion and keep it alive until the last one. Declared inside a loop body, it puts the old
// zone back before the next zone is set.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        // The value is copied into a string because the pointer from getenv may no longer be valid
        // once setenv has replaced the variable.
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // A TZ that was not set before is removed again rather than set to empty text, which the C
    // library would treat as a setting of its own. The closing tzset makes the library reread the
    // variable; without it later tests could still run in the guard's zone.
    ~ZoneGuard() {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // No value means that TZ was not set at all; an empty string means that it was set to empty
    // text.
    std::optional<std::string> m_old;
};

// A local wall-clock reading, computed without the date library under test.
int64_t LocalTicks(int year, int month, int day, int hour, int minute, int second) {
    // The braces zero the fields that are not filled in below, among them the daylight saving
    // flag.
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // timegm reads the fields as UTC, so no zone enters the sum: 2 January 1970 at 0:00:00 gives
    // 86400 seconds, exactly kDay. The same number can stand for a UTC instant or a local reading,
    // depending on the flag the caller passes to CUtcDateTime.
    return static_cast<int64_t>(::timegm(&fields)) * kSecond;
}

// The local date and time texts of a UTC instant, by the C library.
std::pair<std::string, std::string> LocalTexts(const pk::CUtcDateTime& utc) {
    // The integer division drops the fraction of a second, as the written command line does. It
    // also relies on the ticks being counted from the start of 1970, like time_t.
    const time_t seconds = static_cast<time_t>(utc.GetTicks() / kSecond);
    struct tm local {};
    ::localtime_r(&seconds, &local);
    // tm counts months from 0 and years from 1900, hence the two corrections. Nothing is padded
    // with zeros: five minutes past nine on 4 July 2025 becomes "7/4/2025" and "9:5:0", the form
    // the command line uses.
    return {std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday) + "/" +
                std::to_string(local.tm_year + 1900),
            std::to_string(local.tm_hour) + ":" + std::to_string(local.tm_min) + ":" + std::to_string(local.tm_sec)};
}

// The argument list is taken by value and outlives the call to the parser, so the pointers
// gathered in argv stay valid while it reads them.
void Load(RebootOptions& options, std::vector<std::string> arguments) {
    std::vector<const char*> argv;
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    // The final false says that the list holds no program path, so the parser reads the very first
    // entry as a switch.
    options.LoadOptions(static_cast<int>(argv.size()), argv.data(), false);
}

// A record whose deadline is the given local reading; every other field at the tool's defaults.
RebootOptions At(int64_t localTicks) {
    RebootOptions options;
    // The false flag marks the ticks as a local reading, so the parser has no zone shift to apply
    // before it changes the date or time.
    options.latestRebootTime = pk::CUtcDateTime(localTicks, false);
    return options;
}

// The null settings pointer stands for having no policy, which makes the built-in defaults answer
// whatever the criticality; 200 is just a sample value.
std::optional<RebootOptions> PolicyDefaults(const std::string& commandLine = "") {
    return ak::RebootControl::GetTidewakeOptions(false, "Update", 200, commandLine, nullptr, "Brellix Agent");
}

TEST(RebootCommandLine, TheDefaultPolicyOptionsWriteTheTwelveStringsThenProgramReasonAndSession) {
    for (const char* zone : kZones) {
        SCOPED_TRACE(zone);
        ZoneGuard guard(zone);
        // Read before the options are made, so the difference below can't fall under one day. The
        // upper bound leaves a minute for a slow run.
        const auto before = pk::CUtcDateTime::Now();
        const auto options = PolicyDefaults();
        ASSERT_TRUE(options);
        EXPECT_TRUE(options->latestRebootTime.IsUtc());
        EXPECT_GE((options->latestRebootTime - before).count(), kDay);
        EXPECT_LE((options->latestRebootTime - before).count(), kDay + 60 * kSecond);
        // The expected texts come from the deadline that was returned, not from a second reading
        // of the clock, so a second that passes in between can't break the comparison.
        const auto [date, time] = LocalTexts(options->latestRebootTime);
        EXPECT_EQ(options->BuildTidewakeCommandLineParameters(),
                  (std::vector<std::string>{"-s", "60", "-i", "1", "-d", date, "-t", time, "-o", "7", "-w", "60", "-n",
                                            "Brellix Agent", "-reason", "Update", "-us"}));
    }
}

// Two records mark the limits: one meets the condition of every optional switch, the other of
// none, which leaves the six pairs that are written regardless.
TEST(RebootCommandLine, EachOptionalSwitchIsWrittenInItsOrderAndNoneWithoutItsCondition) {
    ZoneGuard guard(kZones[1]);
    // 2025-07-04 09:05:00.25 local, summer time: two hours ahead of UTC.
    const pk::CUtcDateTime latest(LocalTicks(2025, 7, 4, 7, 5, 0) + kSecond / 4, true);
    // A false first argument, the reboot field, is what produces "-nr". The 9 after the initial
    // and increment times is the maximum extension; it has no place in the expected strings, since
    // the deadline is written as a date and time. The quarter second is dropped and the zone turns
    // 7:05 UTC into "9:5:0".
    RebootOptions all(false, latest, "Disk update", true, static_cast<Options::Options>(3), -5, 2, 9, "My Tool",
                      "alice", 30, true, true, true, "/private/tmp/s.json", "/private/tmp/i.png");
    EXPECT_EQ(all.BuildTidewakeCommandLineParameters(), (std::vector<std::string>{"-s",
                                                                                  "-5",
                                                                                  "-i",
                                                                                  "2",
                                                                                  "-d",
                                                                                  "7/4/2025",
                                                                                  "-t",
                                                                                  "9:5:0",
                                                                                  "-o",
                                                                                  "3",
                                                                                  "-w",
                                                                                  "30",
                                                                                  "-n",
                                                                                  "My Tool",
                                                                                  "-u",
                                                                                  "alice",
                                                                                  "-reason",
                                                                                  "Disk update",
                                                                                  "-us",
                                                                                  "-rb",
                                                                                  "-nr",
                                                                                  "-demo",
                                                                                  "-prompt",
                                                                                  "-loc",
                                                                                  "/private/tmp/s.json",
                                                                                  "-ico",
                                                                                  "/private/tmp/i.png"}));
    // This deadline is already marked local, so its 23:59:59 must appear unshifted although the
    // zone is ahead of UTC. Zero numbers are still written as "0", while empty texts leave their
    // switch out together with the value.
    RebootOptions none(true, pk::CUtcDateTime(LocalTicks(2030, 1, 2, 23, 59, 59), false), "", false, Options::none, 0,
                       0, 0, "", "", 0, false, false, false, "", "");
    EXPECT_EQ(
        none.BuildTidewakeCommandLineParameters(),
        (std::vector<std::string>{"-s", "0", "-i", "0", "-d", "1/2/2030", "-t", "23:59:59", "-o", "0", "-w", "0"}));
}

TEST(RebootCommandLine, WhatIsWrittenParsesBackToEveryFieldWithTheTimeLocalAndWithoutItsFraction) {
    for (const char* zone : kZones) {
        SCOPED_TRACE(zone);
        ZoneGuard guard(zone);
        // Winter, summer, and the hour the clocks go back (its first pass) in the second zone.
        for (const int64_t utc : {LocalTicks(2024, 2, 29, 23, 30, 15), LocalTicks(2025, 7, 4, 22, 59, 59),
                                  LocalTicks(2025, 10, 26, 0, 30, 0)}) {
            // The true flag makes the reading a UTC instant. In the second zone 0:30 UTC on 26
            // October is 2:30 summer time, half an hour before the clocks go back, and the same
            // reading occurs again an hour later.
            const pk::CUtcDateTime latest(utc + 1234567, true);
            // The arguments travel as a list of strings and are never joined into one line, so the
            // quotes in the reason and the spaces in the user name and path need no escaping.
            const RebootOptions written(false, latest, "Disk update \"now\"", true, static_cast<Options::Options>(7),
                                        45, 3, 0, "My Tool", "a b", 90, true, true, true, "/private/tmp/x y.json",
                                        "/private/tmp/i.png");
            // The receiving record starts with values that differ from those in the written one,
            // for example reboot true against false and zero against 45. A switch that was lost on
            // the way would therefore leave a visible difference.
            RebootOptions read(true, pk::CUtcDateTime(0), "", false, Options::none, 0, 0, 0, "", "", 0, false, false,
                               false, "", "");
            Load(read, written.BuildTidewakeCommandLineParameters());
            EXPECT_FALSE(read.latestRebootTime.IsUtc());
            const int64_t local = latest.ToLocalTime().GetTicks();
            // Both sides are local readings, cut to the whole second because the text of the time
            // holds hours, minutes and seconds and nothing finer.
            EXPECT_EQ(read.latestRebootTime.GetTicks(), local - local % kSecond);
            EXPECT_EQ(read.reboot, false);
            EXPECT_EQ(read.reason, written.reason);
            EXPECT_EQ(read.promptOnlyMode, true);
            EXPECT_EQ(read.options, 7u);
            EXPECT_EQ(read.initialTime, 45);
            EXPECT_EQ(read.incrementTime, 3);
            EXPECT_EQ(read.programName, "My Tool");
            EXPECT_EQ(read.userName, "a b");
            EXPECT_EQ(read.shutdownWarningDuration, 90);
            EXPECT_TRUE(read.startInUserSession);
            EXPECT_TRUE(read.preReboot);
            EXPECT_TRUE(read.demoMode);
            EXPECT_EQ(read.customStringsFile, written.customStringsFile);
            EXPECT_EQ(read.customIconFile, written.customIconFile);
            EXPECT_FALSE(read.showHelp);
        }
    }
}

TEST(RebootCommandLine, SwitchesMatchExactlyAfterAHyphenOrASlash) {
    // One leading hyphen or slash is taken off and the rest must equal the name, so "--prompt"
    // leaves "-prompt" and fails to match. Arguments that match nothing are passed over without an
    // error, and "-h" doesn't end the parsing: "/prompt" after it still counts.
    struct Case {
        std::vector<std::string> arguments;
        bool prompt;
    } cases[] = {
        {{"-prompt"}, true},  {{"/prompt"}, true}, {{"--prompt"}, false},
        {{"-Prompt"}, false}, {{"prompt"}, false}, {{"-prompt2"}, false},
        {{"-"}, false},       {{"/"}, false},      {{"x", "-h", "/prompt"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        RebootOptions options;
        Load(options, c.arguments);
        EXPECT_EQ(options.promptOnlyMode, c.prompt);
    }
    RebootOptions help;
    Load(help, {"/h"});
    EXPECT_TRUE(help.showHelp);
}

TEST(RebootCommandLine, TheOptionMaskKeepsFourBitsAndOtherwiseBecomesOne) {
    // Values from 0 to 15 are kept and other integers become 1. They are replaced, not masked: 16
    // cut to four bits would give 0, and -1 would give 15. The 99 in the table marks a value that
    // must be refused because it is not a decimal integer.
    struct Case {
        const char* value;
        uint32_t mask;
    } cases[] = {{"0", 0}, {"15", 15}, {"16", 1}, {"17", 1}, {"-1", 1}, {"0x13", 99}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        RebootOptions options;
        // The field starts at a value that no accepted case expects, so a parser that left it
        // untouched would fail the test.
        options.options = static_cast<Options::Options>(99);
        if (c.mask == 99) {
            EXPECT_THROW(Load(options, {"-o", c.value}), pk::CArgumentException);
            continue;
        }
        Load(options, {"-o", c.value});
        EXPECT_EQ(static_cast<uint32_t>(options.options), c.mask);
    }
}

// A switch that needs a value takes the next argument without looking at its first character. So
// "-us" becomes the program name and no longer counts as a switch, and "-5" is a number.
TEST(RebootCommandLine, AValueIsTheNextArgumentWhateverItLooksLike) {
    RebootOptions options;
    Load(options, {"-s", "-5", "-n", "-us", "-reason", "/prompt", "-w", "+7"});
    EXPECT_EQ(options.initialTime, -5);
    EXPECT_EQ(options.programName, "-us");
    EXPECT_FALSE(options.startInUserSession);
    EXPECT_EQ(options.reason, "/prompt");
    EXPECT_FALSE(options.promptOnlyMode);
    EXPECT_EQ(options.shutdownWarningDuration, 7);
    // Both ends of the 32-bit range are accepted. The table of refusals below holds values just
    // outside it.
    RebootOptions wide;
    Load(wide, {"-s", "-2147483648", "-i", "2147483647"});
    EXPECT_EQ(wide.initialTime, INT32_MIN);
    EXPECT_EQ(wide.incrementTime, INT32_MAX);
}

TEST(RebootCommandLine, EveryRefusalNamesItsSwitchAndItsMessageByteForByte) {
    // Date and time parts are numbered from 0, and the message quotes the text from the failing
    // part onwards: "12/x5" reports part #1 and "x5". An empty part after a separator is refused,
    // whereas leaving the part out is allowed. A date whose parts are all numbers but that doesn't
    // exist, such as 2/29/2023, gets "Bad reboot date" instead.
    struct Case {
        std::vector<std::string> arguments;
        const char* parameter;
        const char* message;
    } cases[] = {
        {{"-s", "5x"}, "\"-s\"", "Could not turn provided parameter \"5x\" into an integer value."},
        {{"-s"}, "\"-s\"", "Could not turn provided parameter \"-s\" into an integer value."},
        {{"-s", ""}, "\"-s\"", "Could not turn provided parameter \"\" into an integer value."},
        {{"-i", "one"}, "\"-i\"", "Could not turn provided parameter \"one\" into an integer value."},
        {{"/i"}, "\"-i\"", "Could not turn provided parameter \"/i\" into an integer value."},
        // Beyond 32 bits: narrowing would have made 4294967297 one minute.
        {{"-s", "4294967297"}, "\"-s\"", "Could not turn provided parameter \"4294967297\" into an integer value."},
        {{"-i", "-2147483649"}, "\"-i\"", "Could not turn provided parameter \"-2147483649\" into an integer value."},
        {{"-d"}, "\"-d\"", "Bad or missing date parameter"},
        {{"-d", "x"}, "\"-d\"", "Invalid date part #0 in date parameter \"x.\""},
        {{"-d", "12/x5"}, "\"-d\"", "Invalid date part #1 in date parameter \"x5.\""},
        {{"-d", "1/2/"}, "\"-d\"", "Invalid date part #2 in date parameter \".\""},
        {{"-d", "99999999999999999999"}, "\"-d\"", "Invalid date part #0 in date parameter \"99999999999999999999.\""},
        {{"-d", "2/30/2024"}, "\"-d\"", "Bad reboot date"},
        {{"-d", "2/29/2023"}, "\"-d\"", "Bad reboot date"},
        {{"-d", "13/1/2024"}, "\"-d\"", "Bad reboot date"},
        {{"-d", "0/1/2024"}, "\"-d\"", "Bad reboot date"},
        {{"-d", "1/1/40000"}, "\"-d\"", "Bad reboot date"},
        {{"-n"}, "\"-n\"", "Bad or missing program name parameter."},
        {{"-o"}, "\"-o\"", "Missing value for options parameter."},
        {{"-o", "4294967296"}, "\"-o\"", "Missing value for options parameter."},
        {{"-m", "ten"}, "\"-m\"", "Missing or invalid value for maximum extension parameter."},
        {{"-m"}, "\"-m\"", "Missing or invalid value for maximum extension parameter."},
        {{"-t"}, "\"-t\"", "Missing value for time argument."},
        {{"-t", "10:x"}, "\"-t\"", "Invalid time part #1 in time parameter \"x.\""},
        {{"-t", ":"}, "\"-t\"", "Invalid time part #0 in time parameter \":.\""},
        {{"-t", "9223372036854775807"}, "\"-t\"", "Invalid time part #0 in time parameter \"9223372036854775807.\""},
        {{"-w", "1.5"}, "\"-w\"", "Missing value for warning seconds parameter."},
        {{"-u"}, "\"-u\"", "Missing value for user name parameter."},
        {{"-reason"}, "\"-reason\"", "Missing value for reason parameter."},
        {{"-loc"}, "\"-loc\"", "Missing value for loc parameter."},
        {{"-ico"}, "\"-ico\"", "Missing value for ico parameter."},
    };
    for (const auto& c : cases) {
        // Some cases consist of the switch alone, so the second element is read only after the
        // size has been checked.
        SCOPED_TRACE(c.arguments.front() + (c.arguments.size() > 1 ? " " + c.arguments[1] : ""));
        RebootOptions options;
        try {
            Load(options, c.arguments);
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << "accepted";
        } catch (const pk::CArgumentException& e) {
            // The double quotes are part of the parameter name. It carries the hyphen form even if
            // the user typed a slash: "/i" is reported as "-i", while the message quotes "/i" as
            // typed.
            EXPECT_EQ(e.GetParameterName(), c.parameter);
            EXPECT_EQ(e.GetMessage(), c.message);
            EXPECT_EQ(e.GetFunctionName(), "LoadOptions");
        }
    }
}

TEST(RebootCommandLine, NothingToParseIsRefusedAsMissingArguments) {
    // Joins name and message with a bar, so one comparison covers both; nothing after the bar
    // means an empty message. The last return builds a std::string because all returns of the
    // lambda must have the same type.
    const auto refusal = [](auto&& parse) {
        try {
            parse();
        } catch (const pk::CArgumentException& e) {
            return e.GetParameterName() + "|" + e.GetMessage();
        }
        return std::string("accepted");
    };
    RebootOptions options;
    // White space alone splits into no pieces, so it is refused in the same way as empty text.
    EXPECT_EQ(refusal([&] { options.LoadOptions(" \t\r\n\v\f ", false); }), "\"Missing arguments\"|");
    EXPECT_EQ(refusal([&] { options.LoadOptions("", false); }), "\"Missing arguments\"|");
    const char* programOnly[] = {"/Applications/Tidewake.app/Contents/MacOS/Tidewake"};
    // One argument is present, but the true flag skips it as the program path and leaves nothing
    // to parse. In the next call the count is already zero.
    EXPECT_EQ(refusal([&] { options.LoadOptions(1, programOnly, true); }), "\"Missing arguments\"|");
    EXPECT_EQ(refusal([&] { options.LoadOptions(0, programOnly, false); }), "\"Missing arguments\"|");
    // With the program path skipped, the first argument is not read as a switch.
    const char* withProgram[] = {"-prompt", "-us"};
    options.LoadOptions(2, withProgram, true);
    EXPECT_FALSE(options.promptOnlyMode);
    EXPECT_TRUE(options.startInUserSession);
}

TEST(RebootCommandLine, TheDateReplacesTheLocalDayAndKeepsTheTimeOfDay) {
    for (const char* zone : kZones) {
        SCOPED_TRACE(zone);
        ZoneGuard guard(zone);
        // The half second is there on purpose: a date on its own must keep the time of day down to
        // its fraction, unlike a time argument, which drops it.
        const int64_t tod = 8 * kHour + 15 * kMinute + 42 * kSecond + kSecond / 2;
        const int64_t start = LocalTicks(2025, 3, 10, 0, 0, 0) + tod;
        // Hyphens and slashes may be mixed, and whatever follows the year is ignored. Missing
        // parts come from the starting deadline: "4" sets the month and keeps day 10 and year
        // 2025, and "12/24" keeps the year.
        struct Case {
            const char* text;
            int64_t expected;
        } cases[] = {
            {"2/29/2024", LocalTicks(2024, 2, 29, 0, 0, 0) + tod},
            {"12-24-2025", LocalTicks(2025, 12, 24, 0, 0, 0) + tod},
            {"12/24/2025", LocalTicks(2025, 12, 24, 0, 0, 0) + tod},
            {"12-24/2025", LocalTicks(2025, 12, 24, 0, 0, 0) + tod},
            {"12/24/2025 at noon", LocalTicks(2025, 12, 24, 0, 0, 0) + tod},
            {"12/24/2025/7", LocalTicks(2025, 12, 24, 0, 0, 0) + tod},
            {"12/24", LocalTicks(2025, 12, 24, 0, 0, 0) + tod},
            {"4", LocalTicks(2025, 4, 10, 0, 0, 0) + tod},
            {"3/29/2026", LocalTicks(2026, 3, 29, 0, 0, 0) + tod},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            RebootOptions options = At(start);
            Load(options, {"-d", c.text});
            EXPECT_FALSE(options.latestRebootTime.IsUtc());
            EXPECT_EQ(options.latestRebootTime.GetTicks(), c.expected);
        }
        // A UTC deadline is taken to local time first.
        RebootOptions utc;
        // In the second zone 23:30 UTC on 4 July is 1:30 on 5 July. The new date must therefore
        // carry 1:30; a parser that skipped the conversion would carry 23:30.
        utc.latestRebootTime = pk::CUtcDateTime(LocalTicks(2025, 7, 4, 23, 30, 0), true);
        Load(utc, {"-d", "1/2/2030"});
        const int64_t local = utc.latestRebootTime.GetTicks();
        const int64_t expectedTod =
            pk::CUtcDateTime(LocalTicks(2025, 7, 4, 23, 30, 0), true).ToLocalTime().GetTicks() % kDay;
        EXPECT_EQ(local, LocalTicks(2030, 1, 2, 0, 0, 0) + expectedTod);
    }
}

TEST(RebootCommandLine, TheTimeCountsFromTheStartOfTheLocalDayAfterTheDate) {
    for (const char* zone : kZones) {
        SCOPED_TRACE(zone);
        ZoneGuard guard(zone);
        const int64_t day = LocalTicks(2025, 3, 30, 0, 0, 0);  // the second zone's spring-forward day
        // Eight hours, fifteen minutes and 42.5 seconds into the day, so the cases can show which
        // parts of the old time survive.
        const int64_t start = day + 8 * kHour + 15 * kMinute + 42 * kSecond + kSecond / 2;
        // Parts that are left out keep their old value: "10" gives 10:15:42, without the half
        // second. Parts are added up without a range check, so "24:00:00" is the next midnight and
        // "0:-30:0" falls on the day before. 2:30 is accepted although the clocks skip it that
        // day, because the sum works on local readings. The date is applied before the time in
        // either order, and a repeated switch lets the last one win.
        struct Case {
            std::vector<std::string> arguments;
            int64_t expected;
        } cases[] = {
            {{"-t", "23:59"}, day + 23 * kHour + 59 * kMinute + 42 * kSecond},
            {{"-t", "10"}, day + 10 * kHour + 15 * kMinute + 42 * kSecond},
            {{"-t", "10:00:00"}, day + 10 * kHour},
            {{"-t", "24:00:00"}, day + kDay},
            {{"-t", "25:00:00"}, day + kDay + kHour},
            {{"-t", "0:-30:0"}, day - 30 * kMinute},
            {{"-t", "2:30:00"}, day + 2 * kHour + 30 * kMinute},
            {{"-t", "10:00:00", "-d", "1/2/2030"}, LocalTicks(2030, 1, 2, 10, 0, 0)},
            {{"-d", "1/2/2030", "-t", "7:8:9"}, LocalTicks(2030, 1, 2, 7, 8, 9)},
            {{"-d", "1/2/2030", "-d", "2/3/2031"}, LocalTicks(2031, 2, 3, 8, 15, 42) + kSecond / 2},
            {{"-t", "1:0:0", "-t", "2:0:0"}, day + 2 * kHour},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.arguments[1]);
            RebootOptions options = At(start);
            Load(options, c.arguments);
            EXPECT_FALSE(options.latestRebootTime.IsUtc());
            EXPECT_EQ(options.latestRebootTime.GetTicks(), c.expected);
        }
    }
}

TEST(RebootCommandLine, WithoutDateOrTimeTheDeadlineIsNowPlusTheMaximumExtension) {
    for (const char* zone : kZones) {
        SCOPED_TRACE(zone);
        ZoneGuard guard(zone);
        // The value of "-m" is in minutes and may be negative, which puts the deadline in the
        // past. "-us" stands for a command line without "-m" and gets the five minutes a new
        // record starts with.
        struct Case {
            std::vector<std::string> arguments;
            int64_t extension;
        } cases[] = {{{"-m", "30"}, 30 * kMinute}, {{"-us"}, 5 * kMinute}, {{"-m", "-2"}, -2 * kMinute}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.arguments[0]);
            // A starting deadline far in the past shows that it is replaced, not extended, when
            // neither a date nor a time is given.
            RebootOptions options = At(LocalTicks(2000, 1, 1, 0, 0, 0));
            // The two clock readings enclose the call, so the deadline must lie between them once
            // the extension is added to both. They are turned to local time because the parser
            // leaves a local deadline.
            const int64_t before = pk::CUtcDateTime::Now().ToLocalTime().GetTicks();
            Load(options, c.arguments);
            const int64_t after = pk::CUtcDateTime::Now().ToLocalTime().GetTicks();
            EXPECT_FALSE(options.latestRebootTime.IsUtc());
            EXPECT_GE(options.latestRebootTime.GetTicks(), before + c.extension);
            EXPECT_LE(options.latestRebootTime.GetTicks(), after + c.extension);
        }
    }
}

TEST(RebootCommandLine, AMaximumExtensionBesideADateOrTimeIsIgnoredWithAWarning) {
    // The two texts differ in one word, "parameter" or "argument". The second is expected in one
    // case of the table, where "-t" follows "-m", so they can't be merged without changing the
    // output.
    const std::string parameterWording =
        "Found a -m (Maximum extension) parameter with -d or -t parameter. -m will be ignored.";
    const std::string argumentWording =
        "Found a -m (Maximum extension) argument with -d or -t parameter. -m will be ignored.";
    const int64_t start = LocalTicks(2025, 3, 10, 8, 0, 0);
    struct Case {
        std::vector<std::string> arguments;
        // A reference to one of the two strings above, which are declared first and so outlive the
        // table.
        const std::string& warning;
        int64_t expected;
    } cases[] = {
        {{"-d", "1/2/2030", "-m", "30"}, parameterWording, LocalTicks(2030, 1, 2, 8, 0, 0)},
        // The value after a late -m is skipped unread, even when it looks like a switch.
        {{"-t", "9:00:00", "-m", "-prompt"}, parameterWording, LocalTicks(2025, 3, 10, 9, 0, 0)},
        {{"-m", "30", "-d", "1/2/2030"}, parameterWording, LocalTicks(2030, 1, 2, 8, 0, 0)},
        {{"-m", "30", "-t", "10:00:00"}, argumentWording, LocalTicks(2025, 3, 10, 10, 0, 0)},
    };
    ZoneGuard guard(kZones[1]);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[2]);
        bxtest::TraceLines lines;
        RebootOptions options = At(start);
        Load(options, c.arguments);
        // The starting 8:00 is kept in the cases that give just a date, which proves that the 30
        // minutes were not added.
        EXPECT_EQ(options.latestRebootTime.GetTicks(), c.expected);
        EXPECT_FALSE(options.promptOnlyMode);
        // The exact text must occur once, and the count by its common beginning must also be one.
        // Together they rule out a second warning in the other wording.
        EXPECT_EQ(lines.Count(c.warning), 1u);
        EXPECT_EQ(lines.CountContaining("Found a -m"), 1u);
    }
}

TEST(RebootCommandLine, SplittingFollowsQuotesAndBackslashes) {
    // Raw literals pass the backslashes to the splitter unchanged. Quoted and bare text without a
    // space between them form one piece, so a"b c"d gives "ab cd". A quote of the other kind is
    // ordinary text inside quotes, empty quotes make an empty piece, and an unclosed quote runs to
    // the end. A backslash at the very end is dropped.
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    } cases[] = {
        {R"(-reason "Disk update" -n 'My Tool' -u a\ b "")",
         {"-reason", "Disk update", "-n", "My Tool", "-u", "a b", ""}},
        {" \t\n\v\f\r ", {}},
        {"", {}},
        {"  a   b\tc\n", {"a", "b", "c"}},
        {R"("it's" 'say "hi"')", {"it's", "say \"hi\""}},
        {R"(a"b c"d)", {"ab cd"}},
        {R"("a\"b" \'c)", {"a\"b", "'c"}},
        {R"(\\ \")", {"\\", "\""}},
        {R"('' "")", {"", ""}},
        {R"("open quote)", {"open quote"}},
        {R"(end\)", {"end"}},
        {R"(x\ )", {"x"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(RebootOptions::SplitCommandLineString(c.text), c.pieces);
    }
}

TEST(RebootCommandLine, TheUsageNamesTheProgramByItsFileName) {
    const std::string rest =
        " [-h] [-s initialTime] [-i incrementTime] [-d latestDate]\n"
        "     [-n programName] [-o optionMask] [-m maxTime]\n"
        "     [-t latestTime] [-w warningSeconds] [-u username] [-reason]\n"
        "     [-us] [-rb] [-nr] [-demo] [-prompt]\n\n";
    EXPECT_EQ(RebootOptions::GetUsage("/Library/x/Tidewake.app/Contents/MacOS/Tidewake"), "Usage: Tidewake" + rest);
    EXPECT_EQ(RebootOptions::GetUsage("./reboot-tool"), "Usage: reboot-tool" + rest);
    // Without a path there is no file name to take, so the built-in name is used.
    EXPECT_EQ(RebootOptions::GetUsage(""), "Usage: Tidewake" + rest);
}

// These are the values of the default constructor, which the parser then changes. They differ from
// what a missing policy gives, which is an initial time of 60, mask 7 and a deadline one day
// ahead.
TEST(RebootCommandLine, TheToolsStartingPointIsATwoMinutePromptFiveMinutesAhead) {
    const auto before = pk::CUtcDateTime::Now();
    const RebootOptions options;
    EXPECT_GE((options.latestRebootTime - before).count(), 5 * kMinute);
    EXPECT_LE((options.latestRebootTime - before).count(), 6 * kMinute);
    EXPECT_EQ(options.initialTime, 2);
    EXPECT_EQ(options.incrementTime, 1);
    EXPECT_EQ(options.options, Options::allowPostpone);
    EXPECT_EQ(options.shutdownWarningDuration, 60);
    EXPECT_EQ(options.maxExtensions, 5);
    EXPECT_TRUE(options.reboot);
    EXPECT_FALSE(options.startInUserSession || options.preReboot || options.demoMode || options.promptOnlyMode ||
                 options.showHelp);
}

// The policy's side: a level's options become the record, a missing level none.
class TidewakeOptionsFromPolicy : public ::testing::Test {
protected:
    static ak::policy::AgentRebootOptions Level() {
        ak::policy::AgentRebootOptions level;
        level.isExtendAllowed = false;
        level.isCancelRebootAllowed = true;
        level.preReboot = true;
        level.initialCountdown = 119 * kSecond;  // 1 minute, rounded down
        // The extra second here and the half second in shutdownDialog are remainders that must
        // vanish: the record holds whole minutes for the increment, 15, and whole seconds for the
        // warning, 45.
        level.extendIncrement = 15 * kMinute + kSecond;
        level.timeout = 2 * kHour;
        level.shutdownDialog = 45 * kSecond + kSecond / 2;
        level.isShutdown = true;  // never enters the record
        level.customStrings = std::string("reboot/strings.json");
        level.customIcon = std::string("reboot/icon.png");
        return level;
    }

    // Passes the fixture's settings even when they have no levels, so a policy that is present but
    // empty can be told apart from the null pointer in PolicyDefaults.
    std::optional<RebootOptions> Get(uint32_t criticality, const std::string& commandLine = "",
                                     bool promptOnly = true) {
        return ak::RebootControl::GetTidewakeOptions(promptOnly, "Patch", criticality, commandLine, &m_settings,
                                                     "Brellix Agent");
    }

    // GoogleTest builds a new fixture object for each test, so no levels carry over from one test
    // to another.
    ak::policy::CAgentRebootSettings m_settings;
};

TEST_F(TidewakeOptionsFromPolicy, ALevelOfThePolicyFillsTheRecord) {
    // The entry for 300 comes first to show that the choice goes by criticality and not by
    // position. Of the two entries for 100 the first must win, since the expectations below are
    // the values from Level.
    m_settings.levels = {{300, ak::policy::AgentRebootOptions::Default()}, {100, Level()}, {100, {}}};
    const auto before = pk::CUtcDateTime::Now();
    const auto options = Get(100);
    ASSERT_TRUE(options);
    EXPECT_TRUE(options->reboot);
    EXPECT_TRUE(options->latestRebootTime.IsUtc());
    EXPECT_GE((options->latestRebootTime - before).count(), 2 * kHour);
    EXPECT_LE((options->latestRebootTime - before).count(), 2 * kHour + 60 * kSecond);
    EXPECT_EQ(options->reason, "Patch");
    EXPECT_TRUE(options->promptOnlyMode);
    // Level switches isExtendAllowed off, and the result is 6, which is the 7 of the defaults
    // without its lowest bit.
    EXPECT_EQ(options->options, 6u);
    EXPECT_EQ(options->initialTime, 1);
    EXPECT_EQ(options->incrementTime, 15);
    // A policy puts 0 here instead of the five of a new record, because its timeout has already
    // become the deadline checked above.
    EXPECT_EQ(options->maxExtensions, 0);
    EXPECT_EQ(options->programName, "Brellix Agent");
    EXPECT_EQ(options->userName, "");
    EXPECT_EQ(options->shutdownWarningDuration, 45);
    EXPECT_TRUE(options->startInUserSession);
    EXPECT_TRUE(options->preReboot);
    EXPECT_FALSE(options->demoMode);
    EXPECT_EQ(options->customStringsFile, "reboot/strings.json");
    EXPECT_EQ(options->customIconFile, "reboot/icon.png");
}

TEST_F(TidewakeOptionsFromPolicy, ALevelThePolicyLacksGivesNoneAndAWarning) {
    // The policy has a level, just not the one asked for. That gives no options at all, whereas a
    // policy without levels falls back to the defaults.
    m_settings.levels = {{100, Level()}};
    bxtest::TraceLines lines;
    EXPECT_FALSE(Get(200));
    // The text is compared character for character as it stands, so a change of wording in the
    // trace must be made here as well.
    EXPECT_EQ(lines.Count("Policy doesn't have a rebootsetings with criticaly level 200"), 1u);
}

TEST_F(TidewakeOptionsFromPolicy, WithoutLevelsOrWithoutAPolicyTheDefaultsServeEveryCriticality) {
    for (const uint32_t criticality : {0u, 200u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(criticality);
        bxtest::TraceLines lines;
        const auto fromEmpty = Get(criticality, "", false);
        const auto withoutPolicy = PolicyDefaults();
        // Both results go through the same checks: an empty policy and no policy must lead to the
        // same defaults.
        for (const auto& options : {fromEmpty, withoutPolicy}) {
            ASSERT_TRUE(options);
            EXPECT_EQ(options->options, 7u);
            EXPECT_EQ(options->initialTime, 60);
            EXPECT_EQ(options->incrementTime, 1);
            EXPECT_EQ(options->shutdownWarningDuration, 60);
            EXPECT_FALSE(options->preReboot);
            EXPECT_EQ(options->customStringsFile, "");
            EXPECT_EQ(options->customIconFile, "");
        }
        // Two calls ran while the lines were collected, yet this exact text may occur once, so
        // just one of the two ways to the defaults writes it.
        EXPECT_EQ(lines.Count("No policy. Using default reboot options"), 1u);
    }
}

TEST_F(TidewakeOptionsFromPolicy, ATasksCommandLineOverridesFieldsAndItsErrorsPassOn) {
    ZoneGuard guard(kZones[1]);
    m_settings.levels = {{100, Level()}};
    // The quoted reason must arrive as one piece, so the task's text goes through quote-aware
    // splitting. Fields it doesn't name, such as the increment and the icon, keep the values from
    // the policy's level.
    const auto options = Get(100, "-s 9 -nr -reason 'Disk update' -o 1 -loc /other.json -d 1/2/2030 -t 4:05", false);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->initialTime, 9);
    EXPECT_FALSE(options->reboot);
    EXPECT_EQ(options->reason, "Disk update");
    EXPECT_EQ(options->options, 1u);
    EXPECT_EQ(options->customStringsFile, "/other.json");
    EXPECT_EQ(options->customIconFile, "reboot/icon.png");
    EXPECT_EQ(options->incrementTime, 15);
    // The deadline made from the policy is UTC; applying a date or time turns it into a local one.
    EXPECT_FALSE(options->latestRebootTime.IsUtc());
    // "4:05" gives no seconds, so they remain from the deadline computed from the clock and differ
    // between runs. Dividing both sides by a minute leaves them out of the comparison.
    EXPECT_EQ(options->latestRebootTime.GetTicks() / kMinute, LocalTicks(2030, 1, 2, 4, 5, 0) / kMinute);
    EXPECT_THROW(Get(100, "-s soon"), pk::CArgumentException);
    // Empty text means that the task has no command line, and parsing is skipped. Blanks are
    // passed to the parser, which finds no arguments and throws.
    EXPECT_THROW(Get(100, "   "), pk::CArgumentException) << "white space is no command line to skip";
}

}  // namespace
