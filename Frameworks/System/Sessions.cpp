/*
 * Turns logind's state files into the variables that let a command reach a user's display.
 * Candidate session ids come from the user's own record first and then from the seats in sorted
 * order; each is checked again against its own session file, and the first that yields a display
 * variable wins. Ids and X display names pass a character and length check before they become part
 * of a path or a variable. Nothing is cached, so a call reads the files afresh.
 */
#include "Frameworks/System/Sessions.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>

namespace sys {
namespace {

// logind's state files are root's; anything else in the folder is no record of it.
std::map<std::string, std::string> readLogindFile(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    struct stat info {};
    // lstat looks at the entry itself, so a symbolic link fails the regular-file test even when
    // its target is root's. A missing or refused file gives an empty map, which callers cannot
    // tell from a file without the keys they want.
    if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 || info.st_size > 65536)
        return values;
    std::ifstream in(file);
    std::string line;
    for (int n = 0; n < 256 && std::getline(in, line); ++n) {
        const auto eq = line.find('=');
        // Only the first '=' splits the line: "A=b=c" gives key "A" and value "b=c". emplace keeps
        // the first value when a key repeats.
        if (eq != std::string::npos && eq > 0) values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return values;
}

// A session or seat id names a file of its folder, never a path.
bool plainSessionName(std::string_view name) {
    // Neither '.' nor '/' is in the set, so ".." and "a/b" are refused.
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// An X display (":0", ":1.0", "host:10.0"): no blank, no control character.
bool plainDisplay(std::string_view display) {
    // Bytes above 127 fail on either kind of char: as negative values they are below ' ', as
    // unsigned ones they are not below 127.
    return !display.empty() && display.size() <= 64 && display.find(':') != std::string_view::npos &&
           std::all_of(display.begin(), display.end(), [](char c) { return c > ' ' && c < 127 && c != '='; });
}

std::optional<uid_t> sessionUid(std::string_view text) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "1000x". The highest value, 4294967295 for a
    // 32-bit uid_t, is refused because system calls use it to mean no user.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() ||
        value >= static_cast<unsigned long>(static_cast<uid_t>(-1)))
        return std::nullopt;
    return static_cast<uid_t>(value);
}

bool ownedByUser(const std::filesystem::path& path, uid_t uid, mode_t type) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == type && info.st_uid == uid;
}

// The session ids to try, the user's display session first.
std::vector<std::string> candidateSessions(uid_t uid, const SessionSources& sources) {
    std::vector<std::string> ids;
    const auto user = readLogindFile(sources.logindRoot / "users" / std::to_string(uid));
    if (const auto display = user.find("DISPLAY"); display != user.end() && plainSessionName(display->second))
        ids.push_back(display->second);
    std::error_code ec;
    std::vector<std::filesystem::path> seats;
    // With the error code, a seats folder that cannot be opened gives an empty loop and not an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(sources.logindRoot / "seats", ec))
        if (plainSessionName(entry.path().filename().string())) seats.push_back(entry.path());
    // Directory order is unspecified; sorting makes the choice between several seats repeatable.
    std::sort(seats.begin(), seats.end());
    for (const auto& seat : seats) {
        const auto values = readLogindFile(seat);
        const auto active = values.find("ACTIVE");
        const auto activeUid = values.find("ACTIVE_UID");
        // An unreadable uid is an empty optional, which equals no uid, so such a seat is passed
        // over.
        if (active != values.end() && activeUid != values.end() && sessionUid(activeUid->second) == uid &&
            plainSessionName(active->second))
            ids.push_back(active->second);
    }
    return ids;
}

}  // namespace

std::vector<std::string> sessionDisplayVariables(uid_t uid, const std::filesystem::path& home,
                                                 const SessionSources& sources) {
    for (const auto& id : candidateSessions(uid, sources)) {
        const auto session = readLogindFile(sources.logindRoot / "sessions" / id);
        const auto value = [&](const char* key) {
            const auto found = session.find(key);
            // A missing key reads as an empty text, which fails each check below.
            return found == session.end() ? std::string() : found->second;
        };
        // Never another user's session, and only one that is in front.
        if (sessionUid(value("UID")) != uid || value("ACTIVE") != "1") continue;
        std::vector<std::string> variables;
        if (plainDisplay(value("DISPLAY"))) variables.push_back("DISPLAY=" + value("DISPLAY"));
        const auto wayland = sources.runtimeRoot / std::to_string(uid) / "wayland-0";
        if (value("TYPE") == "wayland" && ownedByUser(sources.runtimeRoot / std::to_string(uid), uid, S_IFDIR) &&
            ownedByUser(wayland, uid, S_IFSOCK))
            variables.push_back("WAYLAND_DISPLAY=wayland-0");
        // An active session without a usable display does not end the search; the next candidate
        // may have one.
        if (variables.empty()) continue;
        // An empty home would make this a relative path, looked up in the working directory.
        if (!home.empty() && ownedByUser(home / ".Xauthority", uid, S_IFREG))
            variables.push_back("XAUTHORITY=" + (home / ".Xauthority").string());
        return variables;
    }
    return {};
}

}  // namespace sys
