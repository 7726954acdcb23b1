#pragma once
// ak::dispatch::CTask: a request to run one operation of one engine with some data, and
// ak::dispatch::CRunnableTask: that request resolved against the current policy, as the daemon's task dispatcher
// reads it.

#include <cstdint>
#include <string>
#include <vector>

#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/policy/Engines.h"
#include "Common/PlatformKit/core/Guid.h"

namespace ak::dispatch {

class CTask {
public:
    pk::CGuid engineId;
    pk::CGuid operationId;
    std::string taskDataId;         // a policy container part, "tasks/<GUID>.txt"; may be empty
    std::vector<uint8_t> taskData;  // inline data; wins over taskDataId when not empty
    int32_t callerType = 0;         // 0 remote (MQTT), 1 an administrator, 2 any other caller
    bool localOnly = false;

    AgentState::SchedulerState::TaskInfo GetAgentStateDetails() const;
};

class CRunnableTask {
public:
    pk::CGuid taskId;
    pk::CGuid engineId;
    pk::CGuid operationId;  // all zero when the conversion failed
    policy::ExecutionType executionType = policy::ExecutionType::Service;
    std::string executionPrefix;  // the program, relative to executionPath
    std::string executionPath;    // the engine's package folder; empty for the built-in engines
    std::string description;
    std::vector<uint8_t> data;
    std::string error;  // empty when the conversion succeeded
    bool trustAnySigner = true;
    std::vector<std::string> signers;
    std::string manifestKey;
    bool localOnly = false;
};

}  // namespace ak::dispatch
