// Users of the machine: account lookup and the user at the console.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace sys {

struct UserInfo {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::filesystem::path homeDirectory;
};

// The account database's entry for the user; empty when there is none.
std::optional<UserInfo> userInfo(uid_t uid);

// Where the console user is looked up; the defaults are the machine's own.
struct ConsoleUserSources {
    std::filesystem::path seatsFolder = "/run/systemd/seats";
    std::filesystem::path console = "/dev/console";
};

// The user at the console: the owner of the active session of a graphical seat; else the owner of the
// console device when that is not root; else the user the program runs as (its effective user).
uid_t consoleUserID(const ConsoleUserSources& sources = {});

// consoleUserID() with its account entry; name and home stay empty when the account database has none.
UserInfo consoleUser(const ConsoleUserSources& sources = {});

}  // namespace sys
