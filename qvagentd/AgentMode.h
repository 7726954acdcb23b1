// Agent mode: how launchd runs the daemon. Brings it up in order, keeps the main thread in the main run
// loop until it is told to stop, turns SIGHUP into a policy reload and SIGTERM into an orderly stop.
#pragma once

#include <cstdint>

namespace qvagentd {

class Daemon;

// The handler of the "agent" command line. Returns 0 when it returns.
int32_t agentRun(Daemon& daemon);

// Lets the two signal sources deliver; they are made (held back) at the start of agent mode so that a
// signal during start-up waits for them.
void registerSignalHandler();

// The text the reason field of a record gets when its run was cut off by the end of the daemon.
inline constexpr const char* kInterruptedReason = "interrupted";

}  // namespace qvagentd
