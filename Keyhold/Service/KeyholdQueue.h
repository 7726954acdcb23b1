// KeyholdQueue: the one work queue of the secure store service. Every request of every connection runs on
// it as one operation, in the order queued, one at a time; the stores and the keychain rely on that
// instead of locks of their own. It also keeps the names of the last queued operations.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "Frameworks/Dispatch/OperationQueue.h"
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Foundation/Value.h"

class KeyholdQueue {
public:
    static constexpr std::size_t kLastOperationsLimit = 10;

    // The process's queue, made on first use and never torn down.
    static KeyholdQueue& shared();

    // Records {"Operation": name, "Timestamp": seconds since 2001} in the log, then queues the block.
    void addOperation(const std::string& name, std::function<void()> block);
    // A copy of the log, oldest first; any thread, also from inside an operation.
    ns::Array lastOperations() const;

    // Waits until every operation queued so far has run (tests).
    void waitUntilAllOperationsAreFinished();

private:
    KeyholdQueue();

    dispatch::OperationQueuePtr queue_;
    dispatch::QueuePtr lastOperationAccess_;
    ns::Array lastOperations_;  // on lastOperationAccess_ only
};
