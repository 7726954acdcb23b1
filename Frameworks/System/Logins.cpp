/*
 * Reads user logins out of a utmpx records file and prints them as the `last` listing. runLastTool
 * turns its arguments into a file and a line filter, readLogins walks the file from its start and
 * keeps the newest matches in file order, and the listing then goes through them backwards. User
 * names that could break the one-line-per-login form are dropped while reading; odd bytes in the
 * terminal line are replaced while printing. The utmpx calls share one file position per process,
 * so two readLogins calls must not overlap.
 */
#include "Frameworks/System/Logins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <deque>

#include "Frameworks/Foundation/Text.h"

namespace sys {

namespace {

bool allDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Bytes are compared as unsigned so that those from 0x80 up pass the control check and are judged
// by isValidUTF8 alone.
bool isListableUser(std::string_view user) {
    if (user.empty()) return false;
    for (char c : user) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return ns::isValidUTF8(user);
}

// A fixed-size record field, which need not end in a NUL.
std::string field(const char* bytes, size_t size) { return std::string(bytes, ::strnlen(bytes, size)); }

// Only printable ASCII reaches the listing: a reader splits it into lines and words.
std::string printable(std::string text) {
    for (auto& c : text) {
        // Catches bytes from 0x80 up whether char is signed (they are negative, so below 0x21) or
        // unsigned (above 0x7E). A blank becomes '?' too, which keeps the field one word.
        if (c < 0x21 || c > 0x7E) c = '?';
    }
    return text;
}

std::string localTime(int64_t seconds, const char* format) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    struct tm parts {};
    char text[64] = {};
    if (!::localtime_r(&time, &parts) || ::strftime(text, sizeof text, format, &parts) == 0) return "?";
    return text;
}

}  // namespace

// "tty1", ":0" and ":0.1" pass; "tty", "ttyS0" and ":0." do not, since allDigits rejects an empty
// string.
bool isConsoleLine(std::string_view line) {
    if (line == "console") return true;
    if (line.substr(0, 3) == "tty") return allDigits(line.substr(3));
    if (line.substr(0, 1) == ":") {
        const auto display = line.substr(1);
        const auto dot = display.find('.');
        return allDigits(display.substr(0, dot)) &&
               (dot == std::string_view::npos || allDigits(display.substr(dot + 1)));
    }
    return false;
}

std::optional<LoginRecords> readLogins(const std::filesystem::path& file,
                                       const std::function<bool(const Login&)>& select, std::size_t limit) {
    // Looked at first so that a FIFO or device never blocks the reader and a missing file is told apart.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) return std::nullopt;
    if (::utmpxname(file.c_str()) != 0) return std::nullopt;

    LoginRecords records;
    records.begins = st.st_mtime;
    std::deque<Login> kept;
    bool first = true;
    ::setutxent();
    while (const struct utmpx* entry = ::getutxent()) {
        // Runs before the filters below, so a record of any type, not just a login, sets the
        // beginning.
        if (first) {
            records.begins = entry->ut_tv.tv_sec;
            first = false;
        }
        if (entry->ut_type != USER_PROCESS) continue;
        Login login{field(entry->ut_user, sizeof entry->ut_user), field(entry->ut_line, sizeof entry->ut_line),
                    entry->ut_tv.tv_sec};
        if (!isListableUser(login.user) || !select(login)) continue;
        kept.push_back(std::move(login));
        // Dropping the oldest at once bounds memory by limit however long the file is: with limit
        // 2, logins A, B, C leave B, C.
        if (kept.size() > limit) kept.pop_front();
    }
    ::endutxent();
    records.logins.assign(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    return records;
}

int runLastTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
    std::filesystem::path file = kLoginRecordsFile;
    std::optional<std::string> tty;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& option = arguments[i];
        // An option with a missing or empty value falls through to the usage line; a repeated
        // option overrides the earlier one.
        if ((option == "-f" || option == "-t") && i + 1 < arguments.size() && !arguments[i + 1].empty()) {
            if (option == "-f")
                file = arguments[++i];
            else
                tty = arguments[++i];
            continue;
        }
        err << "usage: last [-f file] [-t tty]\n";
        return 64;
    }

    auto select = [&](const Login& login) {
        if (!tty) return true;
        if (*tty == "console") return isConsoleLine(login.line);
        return login.line == *tty || login.line == "tty" + *tty;
    };
    const auto records = readLogins(file, select);
    if (!records) return 0;
    auto padded = [](std::string text, size_t width) {
        if (text.size() < width) text.resize(width, ' ');
        return text;
    };
    for (auto it = records->logins.rbegin(); it != records->logins.rend(); ++it) {
        out << padded(it->user, 8) << ' ' << padded(printable(it->line), 12) << ' '
            << localTime(it->time, "%a %b %e %H:%M") << '\n';
    }
    out << "\nwtmp begins " << localTime(records->begins, "%a %b %e %H:%M:%S %Y") << '\n';
    return out.good() ? 0 : 1;
}

}  // namespace sys
