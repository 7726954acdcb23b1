// What the daemon asks of the updater: check-ins with their follow-up, binary and content updates, and the
// engines' jobs and packages around them. The updater drives engine updaters and launchd over XPC and runs
// in the daemon, which implements this; its portable contract lives here with the other subsystems'.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/checkin/AgentCheckIn.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Frameworks/Foundation/Value.h"

namespace ak::policy {
class CPolicy;
}

namespace ak::update {

// Replies are control replies: {"status": number, "description": text}.
class IUpdater {
public:
    virtual ~IUpdater() = default;
    virtual ns::Dictionary checkIn(bool updateAll) = 0;
    virtual ns::Dictionary checkinAndUpdateAll() = 0;
    virtual ns::Dictionary updateBinaries() = 0;
    // "all" or a manifest key prefix of an installed engine.
    virtual ns::Dictionary updateContent(const std::string& package) = 0;
    // Cancels the running jobs of the policy's engines and unloads them.
    virtual void cancelRunningJobs(const std::shared_ptr<const policy::CPolicy>& policy, bool forUninstall) = 0;
    virtual void cancelRunningJobsAndUnloadEngines(const std::vector<std::string>& manifestKeys,
                                                   double timeoutSeconds) = 0;
    // "Removed" or "Not removed".
    virtual std::string removeEnginePackage(const std::string& manifestKey) = 0;
    // 1 before uninstalling, 2 before an agent update or a re-registration.
    virtual void informEngines(int32_t kind) = 0;
};

// One check-in exchange with the console, as the updater runs it.
struct CheckInOutcome {
    bool uninstall = false;
    uint32_t updatedItems = 0;  // 0x02 the policy changed, 0x80 the credentials were replaced
};
using CheckInExchange = std::function<CheckInOutcome(
    const std::string& platformVersion, const std::vector<checkin::CEngineStatus>& engines, bool reportOnly)>;

// The exchange with the console, reporting the engines' statuses. What check-in keeps is in the stores,
// which are not owned.
CheckInOutcome ConsoleCheckInExchange(const std::string& platformVersion,
                                      const std::vector<checkin::CEngineStatus>& engines, bool reportOnly,
                                      pk::CConfigurationStores stores = {});

}  // namespace ak::update
