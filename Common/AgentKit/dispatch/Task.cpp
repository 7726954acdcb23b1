/*
 * Copies a task's identifying fields into the agent state's TaskInfo and spells out the caller
 * type as text; a type outside 0 to 2 gives an empty requestor, and inline data is not carried
 * over.
 */
#include "Common/AgentKit/dispatch/Task.h"

namespace ak::dispatch {

namespace {

std::string RequestorText(int32_t callerType) {
    switch (callerType) {
        case 0:
            return "Remote";
        case 1:
            return "LocalElevated";
        case 2:
            return "LocalUnelevated";
        default:
            return "";
    }
}

}  // namespace

AgentState::SchedulerState::TaskInfo CTask::GetAgentStateDetails() const {
    AgentState::SchedulerState::TaskInfo info;
    info.engineId = engineId;
    info.operationId = operationId;
    info.dataId = taskDataId;
    info.requestor = RequestorText(callerType);
    info.localOnly = localOnly;
    return info;
}

}  // namespace ak::dispatch
