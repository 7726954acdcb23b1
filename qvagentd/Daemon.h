// The daemon object: built once in `main` (tests build as many as they need), it owns the daemon's parts and
// hands each serving class what it needs through its constructor. It makes, in this order, the signature
// cache of the peer checks, the daemon core (its job manager, installation history, web relay, the parts of
// DaemonParts.h, core object and dispatcher), the hold on the core's parts its command lines and agent mode
// use, and the publication of its services with the factories of DaemonParts.h; its destructor ends them in
// the reverse order. Nothing of it is reachable any other way: no part has a process-wide accessor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvagentd/AgentMode.h"
#include "qvagentd/CoreServices.h"
#include "qvagentd/Publication/EngineService.h"

class XPCSecuritySigningCache;

namespace qvagentd {

class qvagentd;

struct DaemonOptions {
    // How each of the core's parts is made: `platformServices` in `main`, a test's doubles.
    CoreServices services;
    // Tests: changes the serving factories before they are published (a double for a class).
    std::function<void(PublishedFactories&)> adjustFactories;
    // Tests: the services' listeners take no mach service name; clients reach them through their endpoints.
    bool anonymousListeners = false;
};

class Daemon {
public:
    // What the command lines but agent mode use of the core's parts.
    struct CommandLineParts {
        std::shared_ptr<ak::update::ILaunchdJobs> launchdJobs;
        std::shared_ptr<ak::update::IUninstall> uninstall;
        std::shared_ptr<ak::update::IUninstallFlag> uninstallFlag;
    };

    // Throws std::invalid_argument naming a download service the options lack. The engine SDK's log levels
    // are those of the services' context.
    explicit Daemon(DaemonOptions options);
    // Withdraws the listeners, ends the core (dispatch stopped, running jobs cancelled, core object
    // destroyed), then the signature cache.
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Runs the job the arguments (program path first) select and returns the exit code. The core object
    // is destroyed before it returns, on every path.
    int run(const std::vector<std::string>& arguments);
    // Publishes every service (agent mode's start).
    void publishServices();
    // Whether the user running the program is an administrator; tells the user and the log when not.
    bool confirmAdminUser();

    qvagentd& core() const { return *core_; }
    // For what may outlive this object (a late signal, the program's end step): they hold it weakly.
    const std::shared_ptr<qvagentd>& coreHandle() const { return core_; }
    EngineService& engineService() const { return *engineService_; }
    XPCSecuritySigningCache& signingCache() const { return *signingCache_; }

private:
    struct EndpointSlot;

    const bool anonymousListeners_;
    // Where the core's parts find the publication's endpoints; filled once it exists, emptied before it ends.
    const std::shared_ptr<EndpointSlot> endpoints_;
    const std::shared_ptr<XPCSecuritySigningCache> signingCache_;
    const std::shared_ptr<qvagentd> core_;
    // Taken from the parts the core made, once: the command lines and agent mode look nothing up later.
    const CommandLineParts commandLineParts_;
    const AgentModeParts agentModeParts_;
    std::unique_ptr<EngineService> engineService_;
};

}  // namespace qvagentd
