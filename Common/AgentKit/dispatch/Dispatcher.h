#pragma once
// ak::dispatch::CDispatcher: the portable core decides what to run, the platform runs it. The dispatcher
// forwards each call to the platform implementation its maker's factory built for it; the daemon's
// implementation queues the runnable tasks as dispatch operations and posts window events to subscribed
// engines.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Common/AgentKit/dispatch/ResultReporter.h"
#include "Common/AgentKit/managedcontent/AgentManagedContent.h"
#include "Common/AgentKit/reboot/RebootLocks.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak {

// What the scheduler reports of a maintenance window period.
enum class MaintenanceWindowEventType : int32_t {
    PeriodStarted = 0,
    PeriodEnded = 1,
};

}  // namespace ak

namespace ak::dispatch {

class CRunnableTask;

// The platform's side of the bridge.
class IPlatformDispatcher {
public:
    virtual ~IPlatformDispatcher() = default;
    // Returns once the job is queued.
    virtual void DispatchRunnableTasks(const pk::CGuid& jobId, const std::vector<CRunnableTask>& tasks) = 0;
    // The job id is the task's own taskId.
    virtual void DispatchRunnableTask(const CRunnableTask& task) = 0;
    virtual void MaintenanceWindowUpdated(MaintenanceWindowEventType what, pk::CUtcDateTime start,
                                          pk::CUtcDateTime end) = 0;
};

// Makes the platform implementation of one dispatcher from the core's objects, which outlive it. It may
// return none: that program runs no tasks.
using PlatformDispatcherFactory = std::function<std::unique_ptr<IPlatformDispatcher>(
    IResultReporter& resultReporter, ManagedContent::IAgentManagedContent& managedContent,
    RebootControl::IRebootLocks& rebootLocks)>;

class CDispatcher {
public:
    // None of the three is kept here; the platform implementation may keep them. An empty factory gives a
    // dispatcher without implementation.
    CDispatcher(IResultReporter& resultReporter, ManagedContent::IAgentManagedContent& managedContent,
                RebootControl::IRebootLocks& rebootLocks, const PlatformDispatcherFactory& makePlatform);
    ~CDispatcher();
    CDispatcher(const CDispatcher&) = delete;
    CDispatcher& operator=(const CDispatcher&) = delete;

    // Each throws pk::CInvalidOperationException when there is no platform implementation.
    void DispatchRunnableTasks(const pk::CGuid& jobId, const std::vector<CRunnableTask>& runnableTasks);
    void DispatchRunnableTask(const CRunnableTask& runnableTask);
    void MaintenanceWindowUpdated(MaintenanceWindowEventType what, pk::CUtcDateTime start, pk::CUtcDateTime end);

private:
    IPlatformDispatcher& Implementation(const char* function) const;

    std::unique_ptr<IPlatformDispatcher> m_platformImpl;
};

}  // namespace ak::dispatch
