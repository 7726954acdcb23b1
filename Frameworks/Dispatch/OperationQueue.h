#pragma once
// Operation queues: operations (subclass and override main(), or wrap a block) run on the worker pool
// with a width (the most that run at once), in the order they were added when the width is 1. A queue
// may start suspended, cancel all its operations and wait until all have finished.
#include "Frameworks/Dispatch/Queue.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dispatch {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
public:
    Operation();
    virtual ~Operation();
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    // An operation that runs a block.
    static std::shared_ptr<Operation> withBlock(Block block);

    std::string name() const;
    void setName(std::string name);

    // Marks the operation cancelled. One that has not started never runs main(); one that runs sees
    // isCancelled() and decides itself how to end. Overrides call the base.
    virtual void cancel();
    bool isCancelled() const;
    bool isExecuting() const;
    bool isFinished() const;

    // Runs on the operation's thread once it has finished (cancelled or not).
    void setCompletionBlock(Block block);
    void waitUntilFinished();

    // Runs the operation on the calling thread: main() unless it was cancelled, then finished.
    // Queues call it; calling it on an operation that started already throws std::logic_error.
    void start();

protected:
    // The work. The base does nothing.
    virtual void main() {}

private:
    friend class OperationQueue;
    mutable std::mutex mutex_;
    std::condition_variable finishedCv_;
    std::string name_;
    bool cancelled_ = false;
    bool started_ = false;
    bool executing_ = false;
    bool finished_ = false;
    bool enqueued_ = false;
    Block completion_;
};

using OperationPtr = std::shared_ptr<Operation>;

class OperationQueue : public std::enable_shared_from_this<OperationQueue> {
public:
    // No limit beyond the worker pool's.
    static constexpr long kDefaultMaxConcurrentOperationCount = -1;

    static std::shared_ptr<OperationQueue> create(std::string name = {});
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    std::string name() const;
    void setName(std::string name);
    long maxConcurrentOperationCount() const;
    void setMaxConcurrentOperationCount(long count);
    bool isSuspended() const;
    // A suspended queue starts no operation; running ones go on.
    void setSuspended(bool suspended);

    // Throws std::logic_error for an operation that is already in a queue or has run.
    void addOperation(OperationPtr operation);
    OperationPtr addOperation(Block block);
    void addOperations(const std::vector<OperationPtr>& operations, bool waitUntilFinished);

    // The operations not yet finished, in the order they were added.
    std::vector<OperationPtr> operations() const;
    std::size_t operationCount() const;

    void cancelAllOperations();
    // Waits until every operation added so far has finished (a suspended queue must be resumed).
    void waitUntilAllOperationsAreFinished();

private:
    explicit OperationQueue(std::string name);
    void startReadyLocked();
    void finished(const OperationPtr& operation);

    mutable std::mutex mutex_;
    std::condition_variable emptyCv_;
    std::string name_;
    long width_ = kDefaultMaxConcurrentOperationCount;
    bool suspended_ = false;
    std::deque<OperationPtr> waiting_;
    std::vector<OperationPtr> running_;
    std::vector<OperationPtr> all_;  // not yet finished, in order added
};

using OperationQueuePtr = std::shared_ptr<OperationQueue>;

}  // namespace dispatch
