/*
 * Finds account entries and decides which user is at the console. The console lookup goes from
 * logind's seat files to the owner of the console device and ends at the effective user, so it
 * always gives some uid, though not always one with an account.
 */
#include "Frameworks/System/Users.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <vector>

namespace sys {

namespace {

std::optional<uid_t> parseUid(std::string_view text) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    // The highest uid_t value means no user in system calls, so it is no valid id.
    if (value >= static_cast<unsigned long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(value);
}

// A seat's state file holds KEY=VALUE lines; a graphical seat with an active session names its user.
std::optional<uid_t> activeGraphicalUser(const std::filesystem::path& seatFile) {
    std::ifstream in(seatFile);
    bool graphical = false;
    std::optional<uid_t> uid;
    std::string line;
    for (int n = 0; n < 256 && std::getline(in, line); ++n) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Both views point into line and hold only until the next getline.
        std::string_view key(line.data(), eq), value(line.data() + eq + 1, line.size() - eq - 1);
        if (key == "CAN_GRAPHICAL") graphical = value == "1" || value == "yes";
        if (key == "ACTIVE_UID") uid = parseUid(value);
    }
    // Decided after the loop, so the two keys may come in either order.
    return graphical ? uid : std::nullopt;
}

}  // namespace

std::optional<UserInfo> userInfo(uid_t uid) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it knows no limit; 16384 bytes are then the first try.
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        struct passwd pw {
        }, *result = nullptr;
        int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
        // The buffer doubles while the entry does not fit: 16384 reaches 1 MiB after six
        // doublings, and a further ERANGE ends as no entry.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // A zero rc with a null result means that the user does not exist.
        if (rc != 0 || !result) return std::nullopt;
        // The texts of pw lie in buf, so they are copied out before it goes.
        return UserInfo{pw.pw_uid, pw.pw_gid, pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : ""};
    }
}

uid_t consoleUserID(const ConsoleUserSources& sources) {
    std::error_code ec;
    std::vector<std::filesystem::path> seats;
    for (const auto& entry : std::filesystem::directory_iterator(sources.seatsFolder, ec)) {
        if (entry.is_regular_file(ec)) seats.push_back(entry.path());
    }
    std::sort(seats.begin(), seats.end());  // seat0 first: the usual console seat
    for (const auto& seat : seats) {
        // Tests the optional, not the number: root on a graphical seat counts here, while root as
        // owner of the console device does not.
        if (auto uid = activeGraphicalUser(seat)) return *uid;
    }
    struct stat st {};
    if (::stat(sources.console.c_str(), &st) == 0 && st.st_uid != 0) return st.st_uid;
    return ::geteuid();
}

UserInfo consoleUser(const ConsoleUserSources& sources) {
    uid_t uid = consoleUserID(sources);
    if (auto info = userInfo(uid)) return *info;
    UserInfo info;
    info.uid = uid;
    return info;
}

}  // namespace sys
