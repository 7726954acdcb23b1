// The daemon's uninstallation: tells the engines' updaters, unloads the service engines, cancels running jobs,
// removes the agent's certificates from the system keychain, forgets the package receipts, deletes the job
// file and the agent folder, then unloads its own job and ends the daemon. At most once per process: the
// in-progress marker (one per daemon object, so one per process) is read and set on the main thread only,
// which serialises every caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/update/Uninstall.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "qvagentd/LaunchCtl/AgentLaunchCtl.h"

namespace qvagentd {

// What the uninstallation reaches, given by the daemon object; `platformUninstallParts` holds what the
// platform gives.
struct UninstallParts {
    // Required: the daemon's administrator check.
    std::function<bool()> confirmAdminUser;
    // The engines' updaters (mode 1) and the running jobs of a valid policy (none: no policy).
    std::function<void(int32_t mode)> informEngines;
    std::function<std::shared_ptr<const ak::policy::CPolicy>()> validPolicy;
    std::function<void(const std::shared_ptr<const ak::policy::CPolicy>&, bool forUninstall)> cancelRunningJobs;
    // Required: loads or unloads the service engines below a folder (the launchd jobs).
    std::function<void(const ns::URL& folder, bool bootout)> reconcileServices;
    // The secure store's removal of the certificates the agent added: succeeded and the error.
    std::function<std::pair<bool, ns::ErrorPtr>()> removeSystemCertificates;
    // Runs the package tool once per argument list, all at once (each forgets its own receipt), and returns
    // when every run has ended; the results are not examined.
    std::function<void(const std::vector<std::vector<std::string>>& runs)> runPkgutil;
    // Required.
    std::function<bool()> removeLaunchDaemonFile;
    // Ends every running program of the agent in the folder but the callers (the control and updater tools,
    // the daemon's other command lines: they end once answered) and returns once they have ended: none
    // may hold a connection or write into the folder after it went.
    std::function<void(const std::filesystem::path& agentFolder)> endAgentPrograms;
    // Required: readies `launchctl bootout <target>` while the tool still exists (it lies in the agent folder); the
    // function it answers starts it and returns without waiting: launchctl answers only once this daemon
    // has ended, which waits for the main queue.
    std::function<std::function<void(const std::string& target)>()> prepareBootout;
    // Whether the main queue is served (agent mode); outside it the last step runs before `uninstall` returns.
    std::function<bool()> mainQueueServed;
    // The daemon's stop (setShouldKeepRunning NO).
    std::function<void()> stopDaemon;
    // Required: the installation removed (the configuration's agent and engines folders, manufacturer id).
    std::function<std::optional<std::filesystem::path>()> agentFolder;
    std::function<std::optional<std::filesystem::path>()> enginesFolder;
    std::function<std::string()> manufacturerId;
};

// The platform's members: the administrator check (root), the stored policy when valid, the secure store's
// certificate removal, the package tool and the end of the agent's programs. The daemon's own
// (informEngines, cancelRunningJobs, mainQueueServed, stopDaemon: nothing when empty), the installation and
// the launchd members are left to the caller.
UninstallParts platformUninstallParts();

// The launchd members (reconcileServices, removeLaunchDaemonFile, prepareBootout) through `launchCtl`'s jobs.
void useLaunchCtl(UninstallParts& parts, AgentLaunchCtl launchCtl);

class Uninstall final : public ak::update::IUninstall, public std::enable_shared_from_this<Uninstall> {
public:
    // Throws std::invalid_argument without a required member.
    explicit Uninstall(UninstallParts parts);

    // 0 ran, 1 refused (not an administrator), 2 one is already in progress in this process.
    int32_t uninstall() override;
    std::optional<ns::Dictionary> xpcUninstall(bool callerIsAdministrator) override;
    int32_t removeCertificates() override;

    // Answers whether one was already started and marks one as started, on the main thread.
    bool inProgress();
    int32_t performUninstall();
    // Deletes the job file, ends the agent's programs, then deletes the agent folder (links in it are removed,
    // never followed).
    bool agentRemove();
    void bootout();

private:
    UninstallParts parts_;
    // Readied before the agent folder goes.
    std::function<void(const std::string& target)> startBootout_;
    // Read and written on the main thread only; set before the first step and never reset.
    bool started_ = false;
};

}  // namespace qvagentd
