/*
 * Shows a notice by running a chain of tools as a child process and mapping its exit status to an
 * AlertResult. displayAlert takes the argument list from alertCommand, spawns it with this
 * process's own environment and blocks until the child ends.
 */
#include "Frameworks/System/Alert.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/System/Tools.h"
#include "Frameworks/System/Users.h"

extern char** environ;

namespace sys {

std::vector<std::string> alertCommand(uid_t uid, double timeoutSeconds, const std::string& header,
                                      const std::string& message, const std::string& buttonTitle) {
    // NaN has to be caught first: clamp would hand it on, and converting it to long is undefined.
    // Otherwise 0.2 gives 1, 2.1 gives 3 and infinity gives 86400.
    const double bounded = std::isnan(timeoutSeconds) ? 1.0 : std::clamp(std::ceil(timeoutSeconds), 1.0, 86400.0);
    const std::string user = std::to_string(uid);
    return {toolPath("launchctl").string(),
            "asuser",
            user,
            toolPath("sudo").string(),
            "-n",
            "-u",
            "#" + user,
            toolPath("usernotice").string(),
            "--header",
            header,
            "--message",
            message,
            "--button",
            buttonTitle.empty() ? std::string("OK") : buttonTitle,
            "--timeout",
            std::to_string(static_cast<long>(bounded))};
}

AlertResult displayAlert(double timeoutSeconds, const std::string& header, const std::string& message,
                         const std::string& buttonTitle) {
    std::vector<std::string> command = alertCommand(consoleUserID(), timeoutSeconds, header, message, buttonTitle);
    std::vector<char*> argv;
    // The pointers lead into the strings of command, which must stay unchanged until posix_spawn
    // has returned.
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    lifetime::setChildSignalDefaults(attributes);
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return AlertResult::failed;
    int status = 0;
    // A signal handler can interrupt the wait; without the retry a notice still on screen would
    // count as failed.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return AlertResult::failed;
    if (!WIFEXITED(status)) return AlertResult::failed;
    // usernotice: 0 dismissed, 2 timed out; everything else (its own failures, launchctl's and sudo's) failed.
    switch (WEXITSTATUS(status)) {
        case 0:
            return AlertResult::dismissed;
        case 2:
            return AlertResult::timedOut;
        default:
            return AlertResult::failed;
    }
}

}  // namespace sys
