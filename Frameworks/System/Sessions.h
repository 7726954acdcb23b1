// The graphical session of a user as logind records it (/run/systemd: users/<uid> names the user's display
// session, sessions/<id> holds its UID, ACTIVE, TYPE and DISPLAY; seats/<seat> names a seat's ACTIVE
// session and ACTIVE_UID). launchctl asuser gives a command the display of that session.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace sys {

struct SessionSources {
    std::filesystem::path logindRoot = "/run/systemd";
    std::filesystem::path runtimeRoot = "/run/user";
};

// "DISPLAY=...", "WAYLAND_DISPLAY=..." and "XAUTHORITY=..." for the user's active graphical session: the
// session that the user's record names as its display, else the active session of a seat whose active user
// it is. Only a session whose own file names this uid counts; WAYLAND_DISPLAY only for a Wayland session
// whose socket in the user's runtime folder is the user's; XAUTHORITY only when <home>/.Xauthority is the
// user's own file. Empty when the user has no such session.
std::vector<std::string> sessionDisplayVariables(uid_t uid, const std::filesystem::path& home,
                                                 const SessionSources& sources = {});

}  // namespace sys
