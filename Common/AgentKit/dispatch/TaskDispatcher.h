#pragma once
// ak::dispatch::ITaskDispatcher: the portable core decides what to run, the daemon's dispatcher runs it. The
// scheduler and the core's own dispatches hand their runnable tasks straight to it; the daemon's dispatcher
// (qvagentd/dispatcher) turns them into dispatch operations and posts window events to subscribed engines.

#include <cstdint>
#include <vector>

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

// Never deleted through this interface; what is given one keeps it only while its owner lives.
class ITaskDispatcher {
public:
    // Returns once the job is queued.
    virtual void DispatchRunnableTasks(const pk::CGuid& jobId, const std::vector<CRunnableTask>& tasks) = 0;
    // The job id is the task's own taskId.
    virtual void DispatchRunnableTask(const CRunnableTask& task) = 0;
    virtual void MaintenanceWindowUpdated(MaintenanceWindowEventType what, pk::CUtcDateTime start,
                                          pk::CUtcDateTime end) = 0;

protected:
    ~ITaskDispatcher() = default;
};

}  // namespace ak::dispatch
