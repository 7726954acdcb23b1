// Agent mode: how launchd runs the daemon. Brings it up in order, keeps the main thread in the main run
// loop until it is told to stop, turns SIGHUP into a policy reload and SIGTERM into an orderly stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "Common/AgentKit/download/PeerDownloadService.h"
#include "Common/AgentKit/mqtt/MqttService.h"
#include "Common/AgentKit/update/LaunchdJobs.h"
#include "Common/AgentKit/update/Uninstall.h"
#include "qvagentd/Registration/Registration.h"

namespace qvagentd {

class Daemon;

// What agent mode starts and stops beside the core: the daemon object takes them from the parts the core
// made, once, when it is built.
struct AgentModeParts {
    std::shared_ptr<ak::update::IUninstallFlag> uninstallFlag;
    std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs;
    std::shared_ptr<ak::download::IPeerDownloadService> peerDownloadService;
    std::shared_ptr<ak::mqtt::IMqttService> mqttService;
    // Re-applies the stored or policy log level.
    std::function<void()> initializeLogLevel;
    // Where a failed re-registration's record goes.
    Registration::Parts registration;
};

// The handler of the "agent" command line. Returns 0 when it returns.
int32_t agentRun(Daemon& daemon, const AgentModeParts& parts);

// Lets the two signal sources deliver; they are made (held back) at the start of agent mode so that a
// signal during start-up waits for them.
void registerSignalHandler();

// The text the reason field of a record gets when its run was cut off by the end of the daemon.
inline constexpr const char* kInterruptedReason = "interrupted";

}  // namespace qvagentd
