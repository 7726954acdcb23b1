/*
 * Runs jobs of dispatch operations. Each job gets a queue of its own, and a background block
 * releases that queue, waits until it has drained and then has the job taken off the list. The
 * list is read and changed only through the serial queue in the shared state, where adding a job
 * is posted before its removal can be. Jobs are found by their queue's name, the job id, and tasks
 * by their operation's name, the task id. Asynchronous blocks hold what they need by shared
 * pointer and not the dispatcher, so they may outlive it.
 */
#include "qvagentd/dispatcher/Dispatcher.h"

#include <strings.h>

#include <chrono>
#include <thread>

#include "Common/PlatformKit/core/LogSink.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "qvagentd/JobManager.h"

#define DISPATCH_LOG(level, ...) writeToLog(BXLogCategoryDispatch, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

namespace {

// Equal but for ASCII case. strncasecmp looks at no more than a.size() characters, so without the
// length check "ab" would match "ABC".
bool sameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<JobManager> jobManager, const std::filesystem::path& historyFile,
                       std::shared_ptr<ErrorPublisher> errorPublisher, std::shared_ptr<RebootRequester> rebootRequester,
                       TaskOperations::Places places)
    : operations_(std::move(places)),
      context_(std::make_shared<DispatchContext>(DispatchContext{std::move(jobManager), std::move(errorPublisher),
                                                                 std::move(rebootRequester),
                                                                 std::make_shared<OperationHistory>(historyFile)})),
      state_(std::make_shared<State>(State{dispatch::Queue::createSerial("com.brellix.agent.dispatcher"), {}})) {}

// A negative wait posts the cancellations and returns at once. Blocks still waiting for a job keep
// the state and context alive through their own pointers.
Dispatcher::~Dispatcher() { cancelAllJobs(-1); }

void Dispatcher::DispatchRunnableTasks(const pk::CGuid& jobId, const std::vector<ak::dispatch::CRunnableTask>& tasks) {
    const ns::UUID job = *convertXToNative(jobId).uuid();
    dispatch(operations_.forJob(job, tasks), job);
}

// The single task becomes a job whose id is the task's own id, so cancelJob and
// fetchAllRunningJobs know that job by the task id.
void Dispatcher::DispatchRunnableTask(const ak::dispatch::CRunnableTask& task) {
    DispatchRunnableTasks(task.taskId, {task});
}

void Dispatcher::MaintenanceWindowUpdated(ak::MaintenanceWindowEventType what, pk::CUtcDateTime start,
                                          pk::CUtcDateTime end) {
    DISPATCH_LOG(BXLogLevelDebug, "Send maintenance window update event");
    context_->jobManager->postEventNotification(TaskOperations::windowEvent(what, start, end));
}

void Dispatcher::dispatch(const std::vector<std::shared_ptr<DispatchOperation>>& operations, const ns::UUID& jobId) {
    const std::string jobText = jobId.UUIDString();
    auto job = std::make_shared<Job>();
    job->queue = dispatch::OperationQueue::create(jobText);
    job->queue->setMaxConcurrentOperationCount(1);
    // Held until the background block resumes it, so that no operation starts before the second
    // loop below has given it its context.
    job->queue->setSuspended(true);
    for (const auto& operation : operations)
        if (operation) job->queue->addOperation(operation);
    for (const auto& operation : operations)
        if (operation) operation->setContext(context_);
    job->operations = operations;
    // Queued before the removal below can be, so a job is always listed before it is removed.
    state_->syncQueue->async([state = state_, job] { state->runningJobs.push_back(job); });
    // This block is occupied for the whole run of the job, since it waits for the last operation.
    dispatch::Queue::global(dispatch::Priority::background)->async([state = state_, context = context_, job, jobText] {
        job->queue->setSuspended(false);
        job->queue->waitUntilAllOperationsAreFinished();
        DISPATCH_LOG(BXLogLevelInfo, "Finished job: %@", jobText);
        // The erase goes back to the serial queue, behind the push_back posted there earlier, and
        // the count logged afterwards no longer includes this job.
        state->syncQueue->async([state, context, job] {
            std::erase(state->runningJobs, job);
            removeNotifications(*context, *job);
            DISPATCH_LOG(BXLogLevelInfo, "Active jobs: %ld", static_cast<long>(state->runningJobs.size()));
        });
    });
}

// Requests are looked up by task id, so null operations and records without a task id are passed
// over.
void Dispatcher::removeNotifications(const DispatchContext& context, const Job& job) {
    for (const auto& operation : job.operations)
        if (auto taskId = operation ? operation->runnableParams()->taskId() : std::nullopt)
            context.jobManager->removeEventRequest(taskId->UUIDString());
}

// The first listed job with that id is cancelled. The inner return leaves only the block, and
// `found` carries the answer out because sync has finished before it is read.
bool Dispatcher::cancelJob(const ns::UUID& jobId) {
    const std::string jobText = jobId.UUIDString();
    bool found = false;
    state_->syncQueue->sync([&] {
        for (const auto& job : state_->runningJobs) {
            if (!sameText(job->queue->name(), jobText)) continue;
            job->queue->cancelAllOperations();
            found = true;
            return;
        }
    });
    return found;
}

bool Dispatcher::cancelAllJobs(int32_t seconds) {
    state_->syncQueue->sync([&] {
        // The cancellations run on a global queue, so an operation's cancel() does not hold up the
        // serial queue. Each block owns its queue pointer and works even if the job is unlisted
        // meanwhile.
        for (const auto& job : state_->runningJobs)
            dispatch::Queue::global(dispatch::Priority::normal)->async([queue = job->queue] {
                queue->cancelAllOperations();
            });
    });
    if (seconds < 0) return true;
    // The counter is 64 bits wide because a 32-bit one could never exceed a `seconds` of
    // INT32_MAX. With 0 the count is still checked once.
    for (int64_t attempt = 0; attempt <= int64_t(seconds); ++attempt) {
        if (runningJobCount() == 0) return false;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return true;
}

std::size_t Dispatcher::runningJobCount() {
    std::size_t count = 0;
    state_->syncQueue->sync([&] { count = state_->runningJobs.size(); });
    return count;
}

std::shared_ptr<DispatchOperation> Dispatcher::searchJob(const std::vector<dispatch::OperationPtr>& operations,
                                                         const ns::UUID& taskId) {
    const std::string taskText = taskId.UUIDString();
    std::shared_ptr<DispatchOperation> match;
    // The loop does not stop at a match: of several operations with the same task id the last one
    // is returned.
    for (const auto& operation : operations)
        if (operation && sameText(operation->name(), taskText))
            if (auto dispatchOperation = std::dynamic_pointer_cast<DispatchOperation>(operation))
                match = dispatchOperation;
    return match;
}

RunnableParametersPtr Dispatcher::findTask(const ns::UUID& taskId) {
    RunnableParametersPtr found;
    state_->syncQueue->sync([&] {
        for (const auto& job : state_->runningJobs)
            if (auto operation = searchJob(job->queue->operations(), taskId)) {
                found = operation->runnableParams();
                return;
            }
    });
    return found;
}

bool Dispatcher::markTaskComplete(const ns::UUID& taskId) {
    bool found = false;
    // markAsComplete runs on the serial queue, so the job cannot be taken off the list during the
    // call.
    state_->syncQueue->sync([&] {
        for (const auto& job : state_->runningJobs)
            if (auto operation = searchJob(job->queue->operations(), taskId)) {
                operation->markAsComplete();
                found = true;
                return;
            }
    });
    return found;
}

std::map<std::string, RunnableParametersPtr> Dispatcher::fetchAllRunningJobs() {
    std::map<std::string, RunnableParametersPtr> jobs;
    state_->syncQueue->sync([&] {
        for (const auto& job : state_->runningJobs) {
            std::vector<std::shared_ptr<DispatchOperation>> remaining;
            for (const auto& operation : job->queue->operations())
                if (auto dispatchOperation = std::dynamic_pointer_cast<DispatchOperation>(operation))
                    remaining.push_back(dispatchOperation);
            // A job whose operations are all gone but whose removal has not run yet is left out.
            if (remaining.empty()) continue;
            RunnableParametersPtr shown = remaining.front()->runnableParams();
            // The first running task replaces the default, the first remaining one. With statuses
            // pending, running, pending the second record is shown.
            for (const auto& operation : remaining)
                if (operation->runnableParams()->status() == RunnableParameters::kRunning) {
                    shown = operation->runnableParams();
                    break;
                }
            jobs[job->queue->name()] = shown;
        }
    });
    return jobs;
}

void Dispatcher::logOperation(const DispatchOperation& operation) {
    auto parameters = operation.runnableParams();
    // A record without a task id has no key in the history and is not logged.
    if (auto taskId = parameters->taskId()) context_->operationHistory->addHistory(*parameters, *taskId);
}
