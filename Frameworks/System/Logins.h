// The machine's login records (wtmp, read through the C library's utmpx interface) and the `last` tool's
// listing of them (the program in tools/last is a thin main around runLastTool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace sys {

inline constexpr const char* kLoginRecordsFile = "/var/log/wtmp";
// The most logins one listing keeps: the newest ones.
inline constexpr std::size_t kMaxListedLogins = 10000;

struct Login {
    std::string user;
    std::string line;  // the terminal line: "console", "tty1", ":0", "pts/3"
    int64_t time = 0;  // seconds since the epoch
};

struct LoginRecords {
    std::vector<Login> logins;  // oldest first
    int64_t begins = 0;         // the first record's time, or the file's modification time when it has none
};

// The machine's own console: "console", a virtual console ("tty<N>") or a local display (":<N>").
// Pseudo-terminals ("pts/<N>") are remote or terminal-window sessions, not console logins.
bool isConsoleLine(std::string_view line);

// The user logins of a login-records file for which select holds, the newest `limit` of them. Empty when
// the file is missing, unreadable or not a regular file. Records whose user name is empty, not UTF-8, or
// holds a blank or control character are passed over (a listing's reader takes the first word of a line).
std::optional<LoginRecords> readLogins(const std::filesystem::path& file,
                                       const std::function<bool(const Login&)>& select,
                                       std::size_t limit = kMaxListedLogins);

// The last program: "last [-f file] [-t tty]". Lists the logins of the file (the machine's by default),
// newest first, one line each that begins with the user name ("alice    console      Mon Dec 14 08:21"),
// then an empty line and "wtmp begins <time>". "-t console" keeps the console logins (isConsoleLine),
// any other tty the logins on that line or on "tty<tty>". A missing or unreadable file lists nothing and
// is no failure. Returns the exit status: 0, or 64 with a usage line on err for bad arguments.
int runLastTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace sys
