#pragma once
// ak::policy::GetAvailableTasks: the tasks an administrator may start on demand. The control protocol
// dispatches by position in this list, so its order is part of the contract: the agent's built-in tasks,
// then the operations "serializationInformation.xml" offers, grouped by the policy's engines.

#include <cstdint>
#include <string>
#include <vector>

namespace ak::policy {

struct TaskParameter {
    std::string name;
    std::string taskDataId;   // "tasks/" and the name of a task-data part
    std::string operationId;  // GUID text as the policy writes it
    std::string engineId;     // GUID text as the policy writes it
    bool userVisible = true;
};

// The flag callers pass changes nothing. Throws when the policy's serialization information cannot be read.
std::vector<TaskParameter> GetAvailableTasks(bool forRegistration = false);

// The operations a "serializationInformation.xml" document offers, in document order, without those that
// repeat a built-in task and whatever their engine or visibility. Throws on a document it cannot read.
std::vector<TaskParameter> ReadOfferedOperations(const std::vector<uint8_t>& document);

}  // namespace ak::policy
