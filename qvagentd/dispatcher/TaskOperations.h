// TaskOperations: what the daemon's dispatcher makes of the core's runnable tasks. Each becomes a dispatch
// operation of its kind with its record filled and its program checked (place and signature); a maintenance
// window change becomes a job event. It keeps nothing but where the built-in engines live.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Task.h"
#include "Common/AgentKit/dispatch/TaskDispatcher.h"
#include "Common/PlatformKit/core/Guid.h"
#include "Common/PlatformKit/core/UtcDateTime.h"
#include "Frameworks/Foundation/Value.h"
#include "qvagentd/dispatcher/DispatchOperation.h"

class TaskOperations {
public:
    // Where the built-in engines live: the engines folder and the platform's manifest key below it.
    struct Places {
        std::optional<ns::URL> enginesFolder;
        std::optional<std::string> platformManifestKey;
    };

    explicit TaskOperations(Places places);

    // The operation one runnable task becomes (its record filled and checked), for the given job.
    std::shared_ptr<DispatchOperation> make(const ns::UUID& jobId, const ak::dispatch::CRunnableTask& task) const;
    // The job's operations, in the order of its tasks.
    std::vector<std::shared_ptr<DispatchOperation>> forJob(const ns::UUID& jobId,
                                                           const std::vector<ak::dispatch::CRunnableTask>& tasks) const;
    // The job event of a maintenance window change.
    static ns::Dictionary windowEvent(ak::MaintenanceWindowEventType what, pk::CUtcDateTime start,
                                      pk::CUtcDateTime end);

private:
    Places places_;
};
