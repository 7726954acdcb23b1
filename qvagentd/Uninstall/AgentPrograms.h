// The agent's running programs: every process whose executable lies in the agent folder (its services, the
// helper services of the daemon's bundle, engines, the prompt), also when that file has been deleted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace qvagentd {

// Ends every process (of those this process can see) whose executable lies in `folder`, except this process
// and those `spared` answers true for (given the executable's path): SIGTERM to each, SIGKILL to those still
// running after `grace`, and returns once all have ended or `grace` has passed a second time after the
// SIGKILL. Answers the pids it asked to end. A process is signalled through its pidfd, so a reused pid is
// never hit.
std::vector<pid_t> endProgramsIn(const std::filesystem::path& folder,
                                 const std::function<bool(const std::filesystem::path& executable)>& spared,
                                 std::chrono::milliseconds grace);

}  // namespace qvagentd
