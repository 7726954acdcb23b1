// The supervisor behind tools/launchd: keeps the system domain's jobs (LaunchJob.h) running and answers
// launchctl on its control socket (LaunchControl.h). Everything it does runs on one serial queue; delays
// (throttled restarts, the SIGKILL after ExitTimeOut) are blocks submitted with Queue::after, so an idle
// supervisor has nothing to wake it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace sys::launchd {

struct SupervisorOptions {
    std::filesystem::path jobsFolder = "/Library/LaunchDaemons";
    std::filesystem::path controlSocket = "/var/run/launchd/control";
    // Jobs' standard output and error go to "<folder>/<label>.log" when set, else to /dev/null.
    std::optional<std::filesystem::path> jobOutput;
};

class Supervisor {
public:
    // `finished` is called once, with the exit status, when the supervisor has stopped (after SIGTERM or
    // SIGINT, once every job ended).
    Supervisor(SupervisorOptions options, std::function<void(int)> finished);
    ~Supervisor();
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Takes SIGCHLD, SIGTERM and SIGINT, opens the control socket and loads the jobs folder. False, with
    // one line on `error`, when the socket cannot be made.
    bool start(std::ostream& error);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The launchd program's arguments, `[--job-output <absolute folder>]`; nullopt after one line on `error`.
std::optional<SupervisorOptions> parseLaunchdArguments(const std::vector<std::string>& arguments, std::ostream& error);

}  // namespace sys::launchd
