/*
 * Runs operations on the shared worker pool while holding each queue to its width. An added
 * operation waits in its queue until a slot is free, is then submitted to the pool, and on
 * finishing frees its slot, which may start the next one. Each operation and each queue guards its
 * own state with its own mutex, and operation bodies and completion blocks run with neither held,
 * so they may call back into both.
 */
#include "Frameworks/Dispatch/OperationQueue.h"

#include "Frameworks/Dispatch/Pool.h"
#include "Frameworks/Dispatch/QueueImpl.h"

#include <algorithm>
#include <stdexcept>

namespace dispatch {

namespace {

class BlockOperation : public Operation {
public:
    explicit BlockOperation(Block block) : block_(std::move(block)) {}

protected:
    void main() override {
        if (block_) block_();
    }

private:
    Block block_;
};

}  // namespace

Operation::Operation() = default;
Operation::~Operation() = default;

OperationPtr Operation::withBlock(Block block) { return std::make_shared<BlockOperation>(std::move(block)); }

std::string Operation::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void Operation::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

void Operation::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

bool Operation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool Operation::isExecuting() const {
    std::lock_guard lock(mutex_);
    return executing_;
}

bool Operation::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

void Operation::setCompletionBlock(Block block) {
    std::lock_guard lock(mutex_);
    completion_ = std::move(block);
}

// Returns at once if the operation has already finished. The wake-up comes before the completion
// block runs, so a waiter may return while that block is still going.
void Operation::waitUntilFinished() {
    std::unique_lock lock(mutex_);
    finishedCv_.wait(lock, [this] { return finished_; });
}

void Operation::start() {
    bool run;
    {
        std::lock_guard lock(mutex_);
        if (started_) throw std::logic_error("dispatch: operation started twice");
        started_ = true;
        // The choice is made once, under the lock: a cancel() that comes later no longer keeps
        // main() from running, it only sets the flag.
        run = !cancelled_;
        executing_ = run;
    }
    if (run) detail::runReportingExceptions([this] { main(); }, "operation " + name());
    Block completion;
    {
        std::lock_guard lock(mutex_);
        executing_ = false;
        finished_ = true;
        // Moved out so that it runs without the lock and what it captured is released when start()
        // returns.
        completion = std::move(completion_);
        completion_ = nullptr;
        finishedCv_.notify_all();
    }
    if (completion) detail::runReportingExceptions(completion, "operation " + name());
}

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name) {
    return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(name)));
}

OperationQueue::OperationQueue(std::string name) : name_(std::move(name)) {}

OperationQueue::~OperationQueue() = default;

std::string OperationQueue::name() const {
    std::lock_guard lock(mutex_);
    return name_;
}

void OperationQueue::setName(std::string name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

long OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(mutex_);
    return width_;
}

void OperationQueue::setMaxConcurrentOperationCount(long count) {
    std::lock_guard lock(mutex_);
    // Lowering the width stops nothing: going from 4 to 1 with three running starts no more until
    // all three have finished.
    width_ = count;
    startReadyLocked();
}

bool OperationQueue::isSuspended() const {
    std::lock_guard lock(mutex_);
    return suspended_;
}

void OperationQueue::setSuspended(bool suspended) {
    std::lock_guard lock(mutex_);
    suspended_ = suspended;
    startReadyLocked();
}

void OperationQueue::addOperation(OperationPtr operation) {
    if (!operation) throw std::invalid_argument("dispatch: no operation to add");
    {
        std::lock_guard opLock(operation->mutex_);
        if (operation->enqueued_ || operation->started_)
            throw std::logic_error("dispatch: operation is already in a queue or has run");
        // Never cleared, so an operation can be added only once, to one queue. finished() relies
        // on this to find exactly one entry.
        operation->enqueued_ = true;
    }
    std::lock_guard lock(mutex_);
    waiting_.push_back(operation);
    all_.push_back(std::move(operation));
    startReadyLocked();
}

OperationPtr OperationQueue::addOperation(Block block) {
    auto operation = Operation::withBlock(std::move(block));
    addOperation(operation);
    return operation;
}

void OperationQueue::addOperations(const std::vector<OperationPtr>& operations, bool waitUntilFinished) {
    for (const auto& operation : operations) addOperation(operation);
    if (waitUntilFinished)
        for (const auto& operation : operations) operation->waitUntilFinished();
}

std::vector<OperationPtr> OperationQueue::operations() const {
    std::lock_guard lock(mutex_);
    return all_;
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(mutex_);
    return all_.size();
}

void OperationQueue::cancelAllOperations() {
    // Walks a copy, so cancel() overrides run without the queue's lock. Cancelled operations keep
    // their place and still pass through start(), which skips main().
    for (const auto& operation : operations()) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(mutex_);
    emptyCv_.wait(lock, [this] { return all_.empty(); });
}

namespace {

// Operation queues may be renamed while they run: the pool names their blocks by this label.
const std::string kOperationLabel = "dispatch.operation-queue";

}  // namespace

// Call with mutex_ held. A negative width means no limit and 0 starts nothing. With width 2 and A,
// B, C added, A and B are submitted and C waits until one of them finishes. Submitted operations
// count as running even before a pool thread takes them.
void OperationQueue::startReadyLocked() {
    while (!suspended_ && !waiting_.empty() &&
           (width_ < 0 || running_.size() < static_cast<std::size_t>(std::max(width_, 0L)))) {
        auto operation = std::move(waiting_.front());
        waiting_.pop_front();
        running_.push_back(operation);
        detail::Pool::shared().submit(
            [self = shared_from_this(), operation] {
                operation->start();
                self->finished(operation);
            },
            detail::PoolPriority::normal, &kOperationLabel);
    }
}

void OperationQueue::finished(const OperationPtr& operation) {
    std::lock_guard lock(mutex_);
    running_.erase(std::find(running_.begin(), running_.end(), operation));
    // Removed only after start() has returned, so waitUntilAllOperationsAreFinished() also waits
    // for completion blocks. Called from one of the queue's own operations it would never return.
    all_.erase(std::find(all_.begin(), all_.end(), operation));
    startReadyLocked();
    if (all_.empty()) emptyCv_.notify_all();
}

}  // namespace dispatch
