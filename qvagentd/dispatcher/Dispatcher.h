// Dispatcher: the daemon's one owner of running jobs, and the task dispatcher the core's scheduler hands its
// runnable tasks to. Each job runs on an operation queue of its own that runs one operation at a time, so a
// job's tasks run in order while jobs run side by side. The list of running jobs is touched only on the
// dispatcher's serial queue.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/TaskDispatcher.h"
#include "Frameworks/Dispatch/OperationQueue.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "qvagentd/dispatcher/DaemonServices.h"
#include "qvagentd/dispatcher/DispatchOperation.h"
#include "qvagentd/dispatcher/OperationHistory.h"
#include "qvagentd/dispatcher/TaskOperations.h"

class JobManager;

class Dispatcher final : public ak::dispatch::ITaskDispatcher {
public:
    // The daemon object makes one; its operations reach the job manager, the error publisher and reboot
    // control through it. The history is kept in `historyFile`; the built-in engines are found at `places`.
    // A null publisher only logs failures; a null requester fails every reboot task.
    Dispatcher(std::shared_ptr<JobManager> jobManager, const std::filesystem::path& historyFile,
               std::shared_ptr<ErrorPublisher> errorPublisher, std::shared_ptr<RebootRequester> rebootRequester,
               TaskOperations::Places places);
    // Cancels the running jobs without waiting: what still runs keeps the state it shares with them.
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // The core's runnable tasks: each job's operations queued as dispatch does; window changes go to the job
    // manager as events.
    void DispatchRunnableTasks(const pk::CGuid& jobId, const std::vector<ak::dispatch::CRunnableTask>& tasks) override;
    void DispatchRunnableTask(const ak::dispatch::CRunnableTask& task) override;
    void MaintenanceWindowUpdated(ak::MaintenanceWindowEventType what, pk::CUtcDateTime start,
                                  pk::CUtcDateTime end) override;

    // Queues the job's operations in order under the job id and returns at once.
    void dispatch(const std::vector<std::shared_ptr<DispatchOperation>>& operations, const ns::UUID& jobId);
    // Cancels every unfinished operation of the job; false when no running job has that id.
    bool cancelJob(const ns::UUID& jobId);
    // Cancels every running job, then waits up to `seconds` for them to end (none when negative): true when
    // jobs are still running when the wait ends.
    bool cancelAllJobs(int32_t seconds);
    RunnableParametersPtr findTask(const ns::UUID& taskId);
    static std::shared_ptr<DispatchOperation> searchJob(const std::vector<dispatch::OperationPtr>& operations,
                                                        const ns::UUID& taskId);
    // Tells the task's operation that its engine completed it; false when no running job holds the task.
    bool markTaskComplete(const ns::UUID& taskId);
    // Job id text → the record of its running task (else its first remaining one).
    std::map<std::string, RunnableParametersPtr> fetchAllRunningJobs();
    void logOperation(const DispatchOperation& operation);
    OperationHistory& operationHistory() { return *context_->operationHistory; }
    JobManager& jobManager() const { return *context_->jobManager; }
    // What its operations publish through and ask reboot control through.
    std::shared_ptr<ErrorPublisher> errorPublisher() const { return context_->errorPublisher; }
    std::shared_ptr<RebootRequester> rebootRequester() const { return context_->rebootRequester; }

    // The number of running jobs, read on the dispatcher's queue.
    std::size_t runningJobCount();

private:
    struct Job {
        dispatch::OperationQueuePtr queue;
        std::vector<std::shared_ptr<DispatchOperation>> operations;  // kept for removeNotifications
    };
    // What the dispatcher's blocks reach: shared with them, so that one still queued when the dispatcher
    // ends finds it.
    struct State {
        dispatch::QueuePtr syncQueue;
        std::vector<std::shared_ptr<Job>> runningJobs;  // syncQueue only
    };

    static void removeNotifications(const DispatchContext& context, const Job& job);

    const TaskOperations operations_;
    const std::shared_ptr<const DispatchContext> context_;
    const std::shared_ptr<State> state_;
};
