// The daemon core: owner of the agent core object (CAgent), of the task dispatch (job manager and
// dispatcher, whose operations publish through it), of the installation history and the web relay, and the
// one facade through which the daemon's services publish results, start tasks and query schedules.
// Services never reach the core any other way. The daemon object (Daemon.h) makes one and hands it, with
// the parts it made, to the serving classes, command lines and agent mode it makes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Error.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "Mac/Common/EngineSDK/ScheduleNextTrigger.h"
#include "qvagentd/CoreServices.h"

namespace QVAgent {
class CAgent;
}
class Dispatcher;
class InstallationHistory;
class JobManager;
class WebRelay;

namespace qvagentd {

class qvagentd {
public:
    // Makes its job manager, installation history and web relay, then every other part through
    // `buildCoreParts` with the hooks onto itself and `findEndpoint` (empty: no publication), writes the
    // installation's folders into the common store, makes the reboot locks, its dispatcher (the histories in
    // the agent's data folder), then the core object on the task dispatcher the parts make of it, and allows
    // task dispatch. A missing download service, maker or task dispatcher: std::invalid_argument.
    explicit qvagentd(CoreServices services, EndpointFinder findEndpoint = {});
    ~qvagentd();
    qvagentd(const qvagentd&) = delete;
    qvagentd& operator=(const qvagentd&) = delete;

    // The core object; logs and aborts the process when there is none.
    QVAgent::CAgent* qvAgent();
    // The core object, or null when there is none; what it returns stays alive while it is held.
    std::shared_ptr<QVAgent::CAgent> agent() const;
    // Destroys the core object (the end of a command line's run); later facade calls find none.
    void resetAgent();

    bool taskDispatchAllowed() const { return taskDispatchAllowed_.load(); }
    void setTaskDispatchAllowed(bool allowed) { taskDispatchAllowed_.store(allowed); }
    bool shouldKeepRunning() const { return shouldKeepRunning_->load(); }
    // Clearing it also wakes the main run loop, so agent mode stops at once.
    void setShouldKeepRunning(bool keepRunning);
    // The stop has begun: no update, content update or engine updater starts any more, and the work of the
    // updater in flight ends at its next step (a self-update's wait is abandoned).
    void stopUpdates();

    // The parts it made: the daemon object's build hands each user the ones it needs (Daemon.cpp); nothing
    // looks them up here at a call.
    const CoreParts& services() const { return services_; }
    // The program's context the core was built with, and its installation's configuration.
    const AgentContext& context() const { return *services_.context; }
    const AgentConfiguration& configuration() const;

    // ---- the parts it owns ----

    Dispatcher& dispatcher() const { return *dispatcher_; }
    // Null while the constructor has not made it yet.
    Dispatcher* dispatcherIfMade() const { return dispatcher_.get(); }
    const std::shared_ptr<JobManager>& jobManagerHandle() const { return jobManager_; }
    const std::shared_ptr<InstallationHistory>& installationHistoryHandle() const { return installationHistory_; }
    // Agent mode's loop condition, for what may outlive this object (the uninstallation's stop).
    const std::shared_ptr<std::atomic<bool>>& keepRunningHandle() const { return shouldKeepRunning_; }
    JobManager& jobManager() const { return *jobManager_; }
    InstallationHistory& installationHistory() const { return *installationHistory_; }
    WebRelay& webRelay() const { return *webRelay_; }

    // ---- the daemon's own history record ----

    void recordSystemStart();
    void recordSystemStop();
    // Forgets the running system-start record and empties the dispatch history.
    void prepareForReRegistration();

    // ---- policy and result queue ----

    // Re-applies the current policy. Reloads never overlap: each runs on one serial queue and the caller
    // waits for its own. Failures of the static path reach the caller.
    void frameWorkUpdated();
    void startResultQueue();
    void stopResultQueue();

    // ---- results ----

    bool publishResults(const ns::Data& results, const ns::UUID& engineId, const std::string& documentId,
                        const std::optional<std::string>& instanceId, ns::ErrorPtr* error);
    // The error number's low 32 bits are published. A document id that is no GUID publishes under the
    // dispatcher's document type.
    bool publishError(uint64_t errorNumber, const std::optional<std::string>& description, const ns::UUID& engineId,
                      const std::optional<std::string>& documentId, const std::optional<std::string>& instanceId,
                      ns::ErrorPtr* error);
    // A failure is logged and the error result discarded.
    void publishError(uint64_t errorNumber, const std::string& description, const ns::UUID& engineId);

    // ---- tasks ----

    // The task id, which is also its job's id; none while dispatch is stopped. Conversion and dispatcher
    // failures reach the caller.
    std::optional<ns::UUID> dispatchTask(const ns::UUID& engineId, const ns::UUID& operationId,
                                         const ns::Data& taskData, bool localOnly, int32_t callerType);
    std::optional<ns::UUID> dispatchTask(const ns::UUID& engineId, const ns::UUID& operationId,
                                         const std::string& taskDataID, bool localOnly, int32_t callerType);

    // ---- schedules ----

    bool enableSchedule(const std::string& name, ns::ErrorPtr* error);
    // Without a core object each throws pk::CInvalidOperationException "No agent instance"; the scheduler's
    // exceptions pass on.
    std::vector<std::string> getSchedules(uint32_t type);
    ScheduleNextTrigger getScheduleNextTrigger(const std::string& name);
    void stopScheduler();

private:
    class FacadeErrorPublisher;

    ns::ErrorPtr report(const char* function,
                        const std::function<void(ak::results::IResultReportHandler&)>& send) const;

    // Declaration order is construction order; the destructor ends the core object first. The parts are
    // made in the constructor's body, once the job manager and the history exist.
    CoreParts services_;
    const std::shared_ptr<JobManager> jobManager_;
    const std::shared_ptr<InstallationHistory> installationHistory_;
    const std::shared_ptr<WebRelay> webRelay_;
    std::atomic<bool> taskDispatchAllowed_{false};
    // Shared with the uninstallation's stop, which may run on the main queue after this object has gone.
    const std::shared_ptr<std::atomic<bool>> shouldKeepRunning_ = std::make_shared<std::atomic<bool>>(false);
    dispatch::QueuePtr reloadQueue_;
    mutable std::mutex agentMutex_;
    std::shared_ptr<QVAgent::CAgent> agent_;
    std::shared_ptr<FacadeErrorPublisher> errorPublisher_;
    // Made before the core object, whose tasks it runs and which shares it; the reboot locks are made for
    // both.
    std::shared_ptr<Dispatcher> dispatcher_;
    // Agent mode's own record in the operation history, from its start to its end.
    std::mutex recordMutex_;
    RunnableParametersPtr agentRunningTask_;
    std::optional<ns::UUID> agentRunningTaskID_;
};

}  // namespace qvagentd
