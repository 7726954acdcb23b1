// Dispatch operations: each runs one runnable task of a job on the job's width-1 operation queue. It starts
// the task's engine as its execution type demands (a child process, a call to a running service engine, or
// a reboot request), turns the outcome into the task's status and result description, posts job events and
// has each step recorded in the operation history. All of a task's state is its RunnableParameters record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Frameworks/Dispatch/OperationQueue.h"
#include "Frameworks/Dispatch/Semaphore.h"
#include "Frameworks/Foundation/Value.h"
#include "Mac/Common/EngineSDK/RunnableParameters.h"
#include "qvagentd/dispatcher/DaemonServices.h"

// Error numbers published for a task that cannot run, and for a failed service-engine task.
inline constexpr uint32_t kErrorTaskNotRunnable = 0xE0640069;
inline constexpr uint32_t kErrorServiceTaskFailed = 0xE064006A;
// The most characters of a process's output kept whole, and what is kept of each end beyond it.
inline constexpr std::size_t kMaxResultOutput = 2048;
inline constexpr std::size_t kResultOutputEnd = 1024;

class JobManager;
class OperationHistory;

// What an operation reaches through the dispatcher that queued it. Shared: an operation still running when
// its dispatcher ends keeps it. A null publisher only logs; a null requester fails every reboot task.
struct DispatchContext {
    std::shared_ptr<JobManager> jobManager;
    std::shared_ptr<ErrorPublisher> errorPublisher;
    std::shared_ptr<RebootRequester> rebootRequester;
    std::shared_ptr<OperationHistory> operationHistory;
};

// A task the bridge could not classify: it reports the stored failure and runs nothing.
class DispatchOperation : public dispatch::Operation {
public:
    explicit DispatchOperation(RunnableParametersPtr parameters);

    RunnableParametersPtr runnableParams() const { return parameters_; }
    // Set by the dispatcher before it queues the operation; without one, events, error results and history
    // records go nowhere.
    void setContext(std::shared_ptr<const DispatchContext> context) { context_ = std::move(context); }

    // Exit code of the engine run at `executable`; -1 when it could not be started. Fills `output` when given.
    virtual int32_t runEngine(const ns::URL& executable, std::string* output);
    virtual void dispatchTask();
    virtual std::vector<std::string> arguments() const;
    // Turns a pending or running task into Cancel Pending and posts the task-cancelled event. A running
    // engine is left to finish.
    void cancel() override;
    virtual bool notifySubscribers() const { return false; }
    void sendJobStatus();
    // The engine reports the task complete (only a service task waits for it).
    virtual void markAsComplete() {}

    // A process's output as the result description keeps: whole up to 2048 UTF-16 units, else the first
    // and last 1024 around "....", never cutting a surrogate pair.
    static std::string truncatedOutput(const std::string& output);

protected:
    void main() override;
    // Whether main() first checks for cancellation (every class that runs an engine).
    virtual bool endsWhenCancelledFirst() const { return false; }
    void publishError(uint32_t errorNumber, const std::string& description);
    void logOperation();
    void postEvent(ns::Dictionary event) const;
    const DispatchContext* context() const { return context_.get(); }

private:
    RunnableParametersPtr parameters_;
    std::shared_ptr<const DispatchContext> context_;
    std::mutex startMutex_;
    bool mainEntered_ = false;
};

class CmdLnDispatchOperation : public DispatchOperation {
public:
    using DispatchOperation::DispatchOperation;
    // The engine data as UTF-8 split at every single blank; none for empty or undecodable data.
    std::vector<std::string> arguments() const override;
    bool notifySubscribers() const override { return true; }

protected:
    bool endsWhenCancelledFirst() const override { return true; }
};

class XPCDispatchOperation : public DispatchOperation {
public:
    using DispatchOperation::DispatchOperation;
    // "--rpc_endpoint" and the task id in upper case.
    std::vector<std::string> arguments() const override;
    bool notifySubscribers() const override { return true; }

protected:
    bool endsWhenCancelledFirst() const override { return true; }
};

class TidewakeDispatchOperation : public CmdLnDispatchOperation {
public:
    using CmdLnDispatchOperation::CmdLnDispatchOperation;
    // Asks reboot control for a reboot with the engine data as its command line.
    int32_t runEngine(const ns::URL& executable, std::string* output) override;
};

class ServiceDispatchOperation : public DispatchOperation {
public:
    explicit ServiceDispatchOperation(RunnableParametersPtr parameters);
    void dispatchTask() override;
    bool notifySubscribers() const override { return true; }
    void markAsComplete() override;
    // Ends the task with status S; a message is logged, stored and published.
    void reportStatus(int64_t status, const std::optional<std::string>& errorMessage);

protected:
    bool endsWhenCancelledFirst() const override { return true; }

private:
    enum class Outcome { waiting, completed, failed, engineGone };
    // The first outcome wins; later ones change nothing.
    void settle(Outcome outcome, std::string message = {});

    std::shared_ptr<dispatch::Semaphore> sema_;
    std::mutex outcomeMutex_;
    Outcome outcome_ = Outcome::waiting;
    std::string outcomeMessage_;
};
