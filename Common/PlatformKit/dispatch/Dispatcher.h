#pragma once
// pk::dispatch::CDispatcher: the portable core decides what to run, the daemon runs it. The bridge forwards
// each call to the one platform implementation object it was created with; the daemon's implementation
// queues the runnable tasks as dispatch operations and posts window events to subscribed engines.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"

namespace ak {

// What the scheduler reports of a maintenance window period.
enum class MaintenanceWindowEventType : int32_t {
    PeriodStarted = 0,
    PeriodEnded = 1,
};

namespace dispatch {
class CRunnableTask;
}
namespace ManagedContent {
class CAgentManagedContent;
}
namespace RebootControl {
class RebootLocks;
}

}  // namespace ak

namespace pk::dispatch {

// Where engine results go. Never deleted through this interface.
class IResultReporter {
public:
    virtual void ReportResult(const CGuid& engineId, const CGuid& documentTypeId, const std::string& instanceId,
                              const std::vector<uint8_t>& resultData) = 0;
    virtual void ReportError(const CGuid& engineId, const CGuid& documentTypeId, const std::string& instanceId,
                             unsigned int errorNumber, const std::string& errorDescription) = 0;

protected:
    ~IResultReporter() = default;
};

// The platform's side of the bridge.
class IPlatformDispatcher {
public:
    virtual ~IPlatformDispatcher() = default;
    // Returns once the job is queued.
    virtual void DispatchRunnableTasks(const CGuid& jobId, const std::vector<ak::dispatch::CRunnableTask>& tasks) = 0;
    // The job id is the task's own taskId.
    virtual void DispatchRunnableTask(const ak::dispatch::CRunnableTask& task) = 0;
    virtual void MaintenanceWindowUpdated(ak::MaintenanceWindowEventType what, CUtcDateTime start,
                                          CUtcDateTime end) = 0;
};

// The daemon's implementation. The daemon defines it in an object it links directly (its own sources or an
// object library), which replaces the weak default every other program gets: that one returns none.
std::unique_ptr<IPlatformDispatcher> CreatePlatformDispatcher(IResultReporter& resultReporter,
                                                              ak::ManagedContent::CAgentManagedContent& managedContent,
                                                              ak::RebootControl::RebootLocks& rebootLocks);

using PlatformDispatcherFactory = std::function<std::unique_ptr<IPlatformDispatcher>(
    IResultReporter&, ak::ManagedContent::CAgentManagedContent&, ak::RebootControl::RebootLocks&)>;

// In-process tests: dispatchers constructed while a factory is set take their implementation from it
// instead of the platform's (an empty one restores the platform's). Returns the factory it replaces.
PlatformDispatcherFactory SetPlatformDispatcherFactoryForTesting(PlatformDispatcherFactory factory);

class CDispatcher {
public:
    // None of the three is kept here; the platform implementation may keep them.
    CDispatcher(IResultReporter& resultReporter, ak::ManagedContent::CAgentManagedContent& managedContent,
                ak::RebootControl::RebootLocks& rebootLocks);
    ~CDispatcher();
    CDispatcher(const CDispatcher&) = delete;
    CDispatcher& operator=(const CDispatcher&) = delete;

    // Each throws CInvalidOperationException when the program has no platform implementation.
    void DispatchRunnableTasks(const CGuid& jobId, const std::vector<ak::dispatch::CRunnableTask>& runnableTasks);
    void DispatchRunnableTask(const ak::dispatch::CRunnableTask& runnableTask);
    void MaintenanceWindowUpdated(ak::MaintenanceWindowEventType what, CUtcDateTime start, CUtcDateTime end);

private:
    IPlatformDispatcher& Implementation(const char* function) const;

    std::unique_ptr<IPlatformDispatcher> m_platformImpl;
};

}  // namespace pk::dispatch
