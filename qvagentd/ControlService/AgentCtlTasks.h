#pragma once
// The replies of the control protocol's task handlers, made from the seams they reach: the task list, the
// daemon's two dispatch forms and the operation history.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Common/AgentKit/policy/AvailableTasks.h"
#include "Frameworks/Foundation/Value.h"

namespace agentctl {

struct TaskSeams {
    std::function<std::vector<ak::policy::TaskParameter>()> availableTasks;
    // Both give the job id, or none while dispatch is stopped; both may throw.
    std::function<std::optional<ns::UUID>(const ns::UUID& engineId, const ns::UUID& operationId,
                                          const std::string& taskDataId, bool localOnly, int32_t callerType)>
        dispatchTaskDataId;
    std::function<std::optional<ns::UUID>(const ns::UUID& engineId, const ns::UUID& operationId,
                                          const ns::Data& taskData, bool localOnly, int32_t callerType)>
        dispatchTaskData;
    // The job's records of the operation history, and their table.
    std::function<std::vector<ns::Dictionary>(const ns::UUID& jobId)> jobHistory;
    std::function<std::string(const std::vector<ns::Dictionary>& records)> formatHistory;
};

// The index a text names in a list of `count` tasks: leading and trailing white space skipped, an optional
// sign and decimal digits, the whole text read, within the list.
std::optional<size_t> taskIndex(const std::string& text, size_t count);

ns::Dictionary availableTasksReply(const TaskSeams& seams, bool verbose);
ns::Dictionary dispatchIndexReply(const TaskSeams& seams, const std::string& index, bool localOnly, int32_t callerType);
ns::Dictionary dispatchTaskReply(const TaskSeams& seams, const std::string& engineId, const std::string& operationId,
                                 const std::string& taskData, bool localOnly, int32_t callerType);
ns::Dictionary jobStatusReply(const TaskSeams& seams, const ns::UUID& jobId);

}  // namespace agentctl
