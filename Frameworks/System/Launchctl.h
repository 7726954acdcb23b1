// launchctl: the supervisor's command-line client (tools/launchctl), and `asuser`.
//
//   launchctl bootstrap system <file>      load a job file (and start it when it says so)
//   launchctl bootout system <file>        unload the job of that file (else of its Label), once it ended
//   launchctl bootout system/<label>
//   launchctl print system/<label>         the job, its state and pid
//   launchctl kickstart [-k] system/<label>  start it; with -k stop the running one first
//   launchctl asuser <uid> <command> [arguments]  run the command in that user's login context
//
// Exit status 0 with nothing on standard error; else one line there and 1 (not root, no supervisor),
// 3 (no such job), 5 (refused, already loaded) or 64 (usage). asuser keeps the caller's identity (root) and
// ends with the command's own status; its own failures are 125 (usage, not root, no such user), 126 (the
// command cannot be run) and 127 (no such command).
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace sys::launchd {

inline constexpr int kAsUserFailed = 125;
inline constexpr int kAsUserCannotRun = 126;
inline constexpr int kAsUserNotFound = 127;

// The arguments after "launchctl". asuser does not return when the command starts.
int runLaunchctl(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& error,
                 const std::filesystem::path& controlSocket = "/var/run/launchd/control");

// The variables asuser gives the command for a user: HOME, USER, LOGNAME, SHELL replaced, and
// XDG_RUNTIME_DIR set to /run/user/<uid> when that is the user's own folder (else removed); DISPLAY,
// WAYLAND_DISPLAY and XAUTHORITY those of the user's graphical session (sys::sessionDisplayVariables), else
// removed; the rest kept.
std::vector<std::string> userEnvironment(const std::vector<std::string>& environment, unsigned uid,
                                         const std::string& name, const std::string& home, const std::string& shell,
                                         const std::filesystem::path& runtimeRoot = "/run/user",
                                         const std::filesystem::path& logindRoot = "/run/systemd");

}  // namespace sys::launchd
