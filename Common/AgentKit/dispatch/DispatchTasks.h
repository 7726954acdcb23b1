#pragma once
// Turning tasks into runnable tasks against the current policy and handing them to the task dispatcher.
// A task that can't be converted still reaches the dispatcher, as a runnable task carrying its error.

#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Task.h"
#include "Common/AgentKit/dispatch/TaskDispatcher.h"
#include "Common/PlatformKit/core/Guid.h"

namespace ak::dispatch {

// All tasks as one job, run one after another; returns the job id. An empty list throws
// pk::CArgumentException (parameter "tasks"). The dispatcher's own exceptions pass on.
pk::CGuid DispatchTasks(const std::vector<CTask>& tasks, ITaskDispatcher& dispatcher);

// One task as a job of its own; returns the runnable task's id.
pk::CGuid DispatchTask(const CTask& task, ITaskDispatcher& dispatcher);

// The conversion itself; never throws a pk::CException or std::exception.
CRunnableTask ConvertToRunnableTask(const CTask& task);

// The package folder of a policy engine's program: the engines directory joined with the manifest key.
// Throws pk::CInvalidOperationException "Invalid engine execution path: '<program>'." when the prefix leaves
// the folder (a ".." component) or when a program that is no service exists neither as named nor without
// its extension.
std::string ResolveEnginePackageFolder(const std::string& enginesDirectory, const std::string& manifestKey,
                                       const std::string& executionPrefix, policy::ExecutionType executionType);

}  // namespace ak::dispatch
