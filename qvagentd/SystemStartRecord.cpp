// The daemon's own record in the operation history, from agent mode's start to its end. It lives with the
// daemon object, not the command lines, so that re-registration (which the control protocol reaches) can
// reset it.
#include <memory>
#include <mutex>
#include <optional>

#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"

namespace qvagentd {

void qvagentd::recordSystemStart() {
    const std::string description = configuration().platformDescription().value_or("");
    RunnableParameters::Values values;
    values.jobId = ns::UUID();
    values.engineId = ns::UUID();
    values.operationId = ns::UUID();
    values.engineName = description;
    values.taskDescription = description + ": started";
    values.startTime = ns::Date::now();
    values.status = RunnableParameters::kRunning;
    auto record = RunnableParameters::create(std::move(values));
    const ns::UUID taskId = ns::UUID::random();
    {
        std::lock_guard lock(recordMutex_);
        agentRunningTask_ = record;
        agentRunningTaskID_ = taskId;
    }
    dispatcher_->operationHistory().addHistory(*record, taskId);
}

void qvagentd::recordSystemStop() {
    std::shared_ptr<RunnableParameters> record;
    std::optional<ns::UUID> taskId;
    {
        std::lock_guard lock(recordMutex_);
        record = agentRunningTask_;
        taskId = agentRunningTaskID_;
    }
    if (!record || !taskId) return;
    record->update([](RunnableParameters::Values& values) {
        values.endTime = ns::Date::now();
        values.status = RunnableParameters::kSucceeded;
    });
    dispatcher_->operationHistory().addHistory(*record, *taskId);
}

void qvagentd::prepareForReRegistration() {
    {
        std::lock_guard lock(recordMutex_);
        agentRunningTask_.reset();
        agentRunningTaskID_.reset();
    }
    dispatcher_->operationHistory().reset();
}

}  // namespace qvagentd
