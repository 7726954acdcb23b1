/*
 * Converts restart settings to the safe-reboot tool's argument list and reads such a list back
 * into the same fields. BuildTidewakeCommandLineParameters writes switches that LoadOptions
 * understands; the string form of LoadOptions cuts its text with SplitCommandLineString and then
 * takes the same path. Parsing lays the switches over what the object already holds, and unusable
 * values throw through Refuse. The deadline is worked out as a local wall-clock time, split into a
 * day and a time of day, and is settled last, once the whole list has been read.
 */
#include "Common/AgentKit/reboot/RebootOptions.h"

#include <date/date.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/LogSink.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/io/Path.h"

// A macro rather than a function, so that the file, line and function logged are those of the
// place that logs.
#define REBOOT_LOG(level, ...) writeToLog(BXLogCategoryReboot, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace ak::reboot {

namespace {

constexpr int64_t kTicksPerSecond = pk::CUtcDateTime::TicksPerSecond;
constexpr int64_t kTicksPerDay = 86400 * kTicksPerSecond;
// In force when no -m is given. The default constructor writes its own literal 5 for the same
// span, so a change here has to be made there as well.
constexpr int32_t kDefaultMaxExtensionMinutes = 5;

// Never returns, which lets callers use a value right after checking it. The caller passes its own
// line so that the exception points at the check that failed and not at this helper.
[[noreturn]] void Refuse(const char* switchName, std::string message, int line) {
    throw pk::CArgumentException(std::string("\"") + switchName + "\"", std::move(message), "LoadOptions", __FILE__,
                                 line);
}

// Base 10, the whole text, and within 32 bits: a wider number must not wrap into a harmless-looking one.
bool ParseInt32(const char* text, int32_t& value) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // errno was cleared above because strtol sets it on overflow but never resets it. The test on
    // the end pointer turns down "12x", and the limits matter where long has 64 bits: 4294967297
    // would otherwise be cut to 1. On failure the caller's value stays untouched.
    if (errno == ERANGE || *end != '\0' || parsed < std::numeric_limits<int32_t>::min() ||
        parsed > std::numeric_limits<int32_t>::max())
        return false;
    value = static_cast<int32_t>(parsed);
    return true;
}

// Plain division rounds toward zero, which would put a moment before 1970 on the wrong day. One
// tick before the epoch gives quotient 0 and a remainder, so the result is lowered to day -1.
int64_t FloorDiv(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A wall-clock reading split into its day and the ticks into that day.
struct LocalParts {
    date::year_month_day day;
    // Days since 1970-01-01, negative before it.
    int64_t dayNumber;
    int64_t timeOfDay;
};

LocalParts Split(const pk::CUtcDateTime& local) {
    const int64_t dayNumber = FloorDiv(local.GetTicks(), kTicksPerDay);
    // Because the day was rounded down, the time of day is never negative: one tick before the
    // epoch is the last tick of 1969-12-31, not a negative time on 1970-01-01.
    return {date::year_month_day{date::sys_days{date::days{dayNumber}}}, dayNumber,
            local.GetTicks() - dayNumber * kTicksPerDay};
}

// A value that is already local passes through unchanged; converting it again would shift it
// twice.
pk::CUtcDateTime AsLocal(const pk::CUtcDateTime& value) { return value.IsUtc() ? value.ToLocalTime() : value; }

// Up to `parts.size()` numbers separated by any of `separators`; a part not given keeps its value.
// Throws with the index of the first unreadable part and the text from there on.
template <size_t N>
void ReadParts(const char* text, const char* separators, std::array<long, N>& parts, const char* switchName,
               const char* what) {
    const char* at = text;
    for (size_t index = 0; index < N; ++index) {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(at, &end, 10);
        // No digits where a number is due, as after the slash in "7/", leaves the end pointer in
        // place and is refused. So is empty text, at index 0.
        if (end == at || errno == ERANGE)
            Refuse(switchName,
                   pk::CString::Format("Invalid %s part #%d in %s parameter \"%s.\"", what, static_cast<int>(index),
                                       what, at),
                   __LINE__);
        parts[index] = value;
        at = end;
        bool more = false;
        for (const char* s = separators; *s != '\0'; ++s) more = more || *at == *s;
        if (!more) break;
        // Stepping over the separator keeps the dash in "7-4" from being read as a minus sign. The
        // second number is 4, not -4.
        ++at;
    }
}

// Replaces the day and keeps the time of day. The order is month, day, year, and parts left out
// come from the current value: "7/4" keeps its year, while "2" against 31 January means 2/31 and
// is refused.
pk::CUtcDateTime ApplyDate(const pk::CUtcDateTime& current, const std::string& text) {
    const LocalParts now = Split(AsLocal(current));
    std::array<long, 3> parts = {static_cast<long>(static_cast<unsigned>(now.day.month())),
                                 static_cast<long>(static_cast<unsigned>(now.day.day())),
                                 static_cast<long>(static_cast<int>(now.day.year()))};
    ReadParts(text.c_str(), "/-", parts, "-d", "date");
    // Years outside 1-9999 are no reboot date anyone means, and keep every later sum far from overflow.
    if (parts[0] < 1 || parts[0] > 12 || parts[1] < 1 || parts[1] > 31 || parts[2] < 1 || parts[2] > 9999)
        Refuse("-d", "Bad reboot date", __LINE__);
    // The range check has to come first, since the casts would turn a negative or very wide number
    // into some other value.
    const date::year_month_day day{date::year{static_cast<int>(parts[2])}, date::month{static_cast<unsigned>(parts[0])},
                                   date::day{static_cast<unsigned>(parts[1])}};
    // Catches days that pass the 1 to 31 check but are missing from the month, such as 2/30, or
    // 2/29 outside a leap year.
    if (!day.ok()) Refuse("-d", "Bad reboot date", __LINE__);
    return pk::CUtcDateTime(date::sys_days{day}.time_since_epoch().count() * kTicksPerDay + now.timeOfDay, false);
}

// Replaces the time and keeps the day. Hours, minutes and seconds left out come from the current
// value, so "18" against 09:30:15 gives 18:30:15. Fractions of a second are dropped, whereas
// ApplyDate keeps them.
pk::CUtcDateTime ApplyTime(const pk::CUtcDateTime& current, const std::string& text) {
    const LocalParts now = Split(AsLocal(current));
    const int64_t seconds = now.timeOfDay / kTicksPerSecond;
    std::array<long, 3> parts = {static_cast<long>(seconds / 3600), static_cast<long>(seconds / 60 % 60),
                                 static_cast<long>(seconds % 60)};
    ReadParts(text.c_str(), ":", parts, "-t", "time");
    // The parts are not range-checked (25:00 is tomorrow at one), but the sum must stay a time the
    // calendar can hold.
    const __int128 total =
        ((static_cast<__int128>(now.dayNumber) * 24 + parts[0]) * 60 + parts[1]) * 60 + static_cast<__int128>(parts[2]);
    // 128 bits are needed because a part may be as large as a long and is still multiplied up to
    // seconds and then ticks. The range test has to see the true product before it is narrowed to
    // 64 bits.
    const __int128 ticks = total * kTicksPerSecond;
    if (ticks < pk::CUtcDateTime::DotNetMin().GetTicks() || ticks > pk::CUtcDateTime::DotNetMax().GetTicks())
        Refuse("-t", pk::CString::Format("Invalid time part #%d in time parameter \"%s.\"", 0, text.c_str()), __LINE__);
    return pk::CUtcDateTime(static_cast<int64_t>(ticks), false);
}

}  // namespace

RebootOptions::RebootOptions() : latestRebootTime(pk::CUtcDateTime::Now() + std::chrono::minutes(5)) {}

RebootOptions::RebootOptions(bool reboot, pk::CUtcDateTime latestRebootTime, std::string reason, bool promptOnlyMode,
                             Options::Options options, int32_t initialTime, int32_t incrementTime,
                             int32_t maxExtensions, std::string programName, std::string userName,
                             int32_t shutdownWarningDuration, bool startInUserSession, bool preReboot, bool demoMode,
                             std::string customStringsFile, std::string customIconFile)
    : reboot(reboot),
      latestRebootTime(latestRebootTime),
      reason(std::move(reason)),
      promptOnlyMode(promptOnlyMode),
      options(options),
      initialTime(initialTime),
      incrementTime(incrementTime),
      maxExtensions(maxExtensions),
      programName(std::move(programName)),
      userName(std::move(userName)),
      shutdownWarningDuration(shutdownWarningDuration),
      startInUserSession(startInUserSession),
      preReboot(preReboot),
      demoMode(demoMode),
      customStringsFile(std::move(customStringsFile)),
      customIconFile(std::move(customIconFile)) {}

// Writes the deadline as a local reading in the order ApplyDate and ApplyTime expect, without
// padding: 5 July 2025, 09:05:03 becomes "-d 7/5/2025 -t 9:5:3". The list carries no program name,
// so LoadOptions must read it with skipProgramName false. Values are separate elements, so a
// reason with spaces needs no quoting.
std::vector<std::string> RebootOptions::BuildTidewakeCommandLineParameters() const {
    pk::CUtcDateTime local = latestRebootTime;
    try {
        local = AsLocal(latestRebootTime);
    } catch (const pk::CException&) {
        // No local time for that instant: the reading as it is still names a day.
    }
    const LocalParts parts = Split(local);
    const int64_t seconds = parts.timeOfDay / kTicksPerSecond;
    std::vector<std::string> arguments = {
        "-s",
        std::to_string(initialTime),
        "-i",
        std::to_string(incrementTime),
        "-d",
        std::to_string(static_cast<unsigned>(parts.day.month())) + "/" +
            std::to_string(static_cast<unsigned>(parts.day.day())) + "/" +
            std::to_string(static_cast<int>(parts.day.year())),
        "-t",
        std::to_string(seconds / 3600) + ":" + std::to_string(seconds / 60 % 60) + ":" + std::to_string(seconds % 60),
        "-o",
        std::to_string(static_cast<uint32_t>(options)),
        "-w",
        std::to_string(shutdownWarningDuration),
    };
    // An empty value leaves out its switch as well. A switch without its value would make the
    // reader take the next switch as the value.
    const auto addValue = [&](const char* name, const std::string& value) {
        if (value.empty()) return;
        arguments.emplace_back(name);
        arguments.push_back(value);
    };
    const auto addFlag = [&](const char* name, bool set) {
        if (set) arguments.emplace_back(name);
    };
    addValue("-n", programName);
    addValue("-u", userName);
    addValue("-reason", reason);
    addFlag("-us", startInUserSession);
    addFlag("-rb", preReboot);
    // Inverted: the switch stands for not restarting, so it is written when the field is false.
    addFlag("-nr", !reboot);
    addFlag("-demo", demoMode);
    addFlag("-prompt", promptOnlyMode);
    addValue("-loc", customStringsFile);
    addValue("-ico", customIconFile);
    return arguments;
}

// Fields whose switch is absent keep their value, with one exception: without -d and -t the
// deadline is set anew from the current time. The flag switches can only move a field one way, so
// a list can't undo a flag set earlier. When a value is refused, the fields read before it stay
// changed.
void RebootOptions::LoadOptions(int argc, const char* const* argv, bool skipProgramName) {
    int i = skipProgramName ? 1 : 0;
    if (argv == nullptr || i >= argc) Refuse("Missing arguments", "", __LINE__);

    std::optional<std::string> dateText, timeText;
    bool maxExtensionGiven = false;
    int32_t maxExtension = kDefaultMaxExtensionMinutes;
    const char* const kIgnoredParameter =
        "Found a -m (Maximum extension) parameter with -d or -t parameter. -m will be ignored.";

    for (; i < argc; ++i) {
        const char* argument = argv[i];
        // Both "-s" and "/s" count as switches. Stray words are skipped, and an unknown switch
        // matches no branch below, so neither is an error.
        if (argument == nullptr || (argument[0] != '-' && argument[0] != '/')) continue;
        const std::string name = argument + 1;
        // The value is the next argument whatever it looks like; null when the switch ends the list.
        const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const auto integer = [&](const char* switchName, int32_t& field, const char* message) {
            const char* text = value();
            if (!ParseInt32(text, field))
                Refuse(switchName,
                       message ? std::string(message)
                               : pk::CString::Format("Could not turn provided parameter \"%s\" into an integer value.",
                                                     text ? text : argument),
                       __LINE__);
        };
        const auto text = [&](const char* switchName, std::string& field, const char* message) {
            const char* given = value();
            if (given == nullptr) Refuse(switchName, message, __LINE__);
            field = given;
        };

        if (name == "h") {
            showHelp = true;
        } else if (name == "s") {
            integer("-s", initialTime, nullptr);
        } else if (name == "i") {
            integer("-i", incrementTime, nullptr);
        } else if (name == "d") {
            if (maxExtensionGiven) REBOOT_LOG(BXLogLevelWarning, "%s", kIgnoredParameter);
            std::string given;
            text("-d", given, "Bad or missing date parameter");
            // Kept as text until the loop ends, because date and time must be applied in a fixed
            // order whatever order they were given in.
            dateText = std::move(given);
        } else if (name == "n") {
            text("-n", programName, "Bad or missing program name parameter.");
        } else if (name == "o") {
            int32_t mask = 0;
            integer("-o", mask, "Missing value for options parameter.");
            // A mask of 0 to 15 is taken as it is. The unsigned cast makes a negative number huge,
            // so -1 falls back to allowPostpone just as 16 does.
            options = static_cast<uint32_t>(mask) >= 16 ? Options::allowPostpone : static_cast<Options::Options>(mask);
        } else if (name == "m") {
            if (dateText || timeText) {
                REBOOT_LOG(BXLogLevelWarning, "%s", kIgnoredParameter);
                // Steps over the ignored value without parsing it, so a malformed one does not
                // throw here. An -m that comes before -d or -t has already been parsed and must be
                // valid.
                ++i;
            } else {
                integer("-m", maxExtension, "Missing or invalid value for maximum extension parameter.");
                maxExtensionGiven = true;
            }
        } else if (name == "t") {
            if (maxExtensionGiven)
                REBOOT_LOG(BXLogLevelWarning, "%s",
                           "Found a -m (Maximum extension) argument with -d or -t parameter. -m will be ignored.");
            std::string given;
            text("-t", given, "Missing value for time argument.");
            timeText = std::move(given);
        } else if (name == "w") {
            integer("-w", shutdownWarningDuration, "Missing value for warning seconds parameter.");
        } else if (name == "u") {
            text("-u", userName, "Missing value for user name parameter.");
        } else if (name == "reason") {
            text("-reason", reason, "Missing value for reason parameter.");
        } else if (name == "us") {
            startInUserSession = true;
        } else if (name == "rb") {
            preReboot = true;
        } else if (name == "nr") {
            reboot = false;
        } else if (name == "demo") {
            demoMode = true;
        } else if (name == "prompt") {
            promptOnlyMode = true;
        } else if (name == "loc") {
            text("-loc", customStringsFile, "Missing value for loc parameter.");
        } else if (name == "ico") {
            text("-ico", customIconFile, "Missing value for ico parameter.");
        }
    }

    if (!dateText && !timeText) {
        // Counts from now and not from the old deadline: "-m 30" read at 14:00 gives 14:30.
        latestRebootTime = pk::CUtcDateTime::Now().ToLocalTime() + std::chrono::minutes(maxExtension);
        return;
    }
    // The date goes first, as the time may run over into another day: "-d 7/4 -t 25:00" ends on 5
    // July at 01:00, while the reverse order would put the day back to 4 July. Missing parts come
    // from the old deadline, so 3 March 09:30:15 with "-d 7/4 -t 18" becomes 4 July 18:30:15 of
    // the same year.
    if (dateText) latestRebootTime = ApplyDate(latestRebootTime, *dateText);
    if (timeText) latestRebootTime = ApplyTime(latestRebootTime, *timeText);
}

void RebootOptions::LoadOptions(const std::string& commandLine, bool skipProgramName) {
    // The argument array points into these strings, so they must stay alive and unchanged until
    // the parse below is done.
    const std::vector<std::string> pieces = SplitCommandLineString(commandLine);
    std::vector<const char*> argv;
    argv.reserve(pieces.size() + 1);
    for (const std::string& piece : pieces) argv.push_back(piece.c_str());
    // Ends the array the way main's argv ends; the null is not part of the count passed on. An
    // empty command line therefore arrives with count 0 and is refused as missing arguments.
    argv.push_back(nullptr);
    if (pieces.size() > static_cast<size_t>(std::numeric_limits<int>::max())) Refuse("Missing arguments", "", __LINE__);
    LoadOptions(static_cast<int>(pieces.size()), argv.data(), skipProgramName);
}

// Cuts at white space outside quotes, and a quoted stretch joins the text around it: a"b c"d is
// the single piece "ab cd". A backslash takes the next character literally, inside either kind of
// quote too. A quote left open runs to the end of the text without an error.
std::vector<std::string> RebootOptions::SplitCommandLineString(const std::string& commandLine) {
    const auto isSpace = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    };
    size_t first = 0, last = commandLine.size();
    while (first < last && isSpace(commandLine[first])) ++first;
    while (last > first && isSpace(commandLine[last - 1])) --last;

    std::vector<std::string> pieces;
    std::string piece;
    // Tells an empty quoted argument from no argument at all. With -n "" the quotes set it, so an
    // empty piece follows -n and clears the program name, while a run of several spaces adds
    // nothing.
    bool started = false, escaped = false;
    char quote = '\0';
    for (size_t at = first; at < last; ++at) {
        const char c = commandLine[at];
        if (escaped) {
            piece += c;
            started = true;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (quote == '\0' && (c == '"' || c == '\'')) {
            quote = c;
            started = true;
        } else if (quote != '\0' && c == quote) {
            quote = '\0';
        } else if (quote == '\0' && isSpace(c)) {
            if (started) pieces.push_back(std::move(piece));
            // A moved-from string has unspecified content, so it is emptied before the next piece
            // is collected.
            piece.clear();
            started = false;
        } else {
            piece += c;
            started = true;
        }
    }
    // The last piece has no white space after it to close it, as the end was trimmed.
    if (started) pieces.push_back(std::move(piece));
    return pieces;
}

// Shows the file name without its directories, or a fixed name when no path is known.
std::string RebootOptions::GetUsage(const std::string& executablePath) {
    const std::string name =
        executablePath.empty() ? std::string("Tidewake") : pk::io::CPath::GetFileName(executablePath);
    return "Usage: " + name +
           " [-h] [-s initialTime] [-i incrementTime] [-d latestDate]\n"
           "     [-n programName] [-o optionMask] [-m maxTime]\n"
           "     [-t latestTime] [-w warningSeconds] [-u username] [-reason]\n"
           "     [-us] [-rb] [-nr] [-demo] [-prompt]\n\n";
}

}  // namespace ak::reboot
