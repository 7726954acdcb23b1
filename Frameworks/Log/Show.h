// The unified log, reading side: the records of the shared store in time order, and the log tool's "show"
// command over them (the program in tools/log is a thin main around runLogTool).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Log/Predicate.h"

namespace oslog {

// Lines longer than this are skipped when reading a store file (a record's message is at most
// kMaxMessageBytes before escaping).
inline constexpr std::size_t kMaxRecordLineBytes = 4 * kMaxMessageBytes + 16 * 1024;
// How much of one store file a reader reads: its last bytes up to twice the rotation size, which a file
// the writer keeps never exceeds.
inline constexpr std::uint64_t kMaxStoreFileReadBytes = 2 * Store::kDefaultMaxFileBytes;

// Calls visit for every record of the store folder that this user may read, oldest first: each user's
// "<uid>.1.log" then "<uid>.log", merged across users by time. Only regular files owned by the user their
// name gives are read; other names, links and unreadable files are passed over. Memory stays bounded
// however large the files are. Returning false from visit stops the walk.
void visitStoreRecords(const std::filesystem::path& folder, const std::function<bool(const Record&)>& visit);

// The folder the process's store uses: $BX_LOG_STORE, else Store::kDefaultFolder.
std::filesystem::path storeFolder();

enum class ShowStyle { Default, Compact, Json, Ndjson, Syslog };

// Times of the range, in microseconds: parsed dates reach far beyond what the clock's own unit can hold.
using ShowTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

struct ShowOptions {
    std::optional<Predicate> predicate;
    bool info = false;
    bool debug = false;
    std::optional<ShowTime> start;
    std::optional<ShowTime> end;
    // Either "UTC" or a time-zone name for the TZ variable; empty for the local zone.
    std::string timeZone;
    ShowStyle style = ShowStyle::Default;
};

// Reads the arguments after "show": --predicate P, --timezone Z, --info, --debug, --start T, --end T,
// --last N[smhd] (relative to now), --style default|compact|json|ndjson|syslog. Times are
// "YYYY-MM-DD[ HH:MM[:SS[.ffffff]]][ ]zone" with "T" allowed between date and time and the zone "Z", "+HHMM"
// or "+HH:MM"; a time without a zone is read in the --timezone zone. Empty with *error set on bad input.
std::optional<ShowOptions> parseShowArguments(const std::vector<std::string>& arguments,
                                              std::chrono::system_clock::time_point now, std::string* error);

// Writes the matching records of the store folder in the options' style.
void show(const std::filesystem::path& folder, const ShowOptions& options, std::ostream& out);

// The log program: "log show ...". Returns the exit status (0, or 64 with a "log: ..." line on err for bad
// arguments).
int runLogTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace oslog
