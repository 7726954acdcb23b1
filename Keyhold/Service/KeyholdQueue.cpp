/*
 * Runs blocks one after another on an operation queue and keeps a short log of what was queued.
 * The log sits behind its own serial queue, so reading it does not wait for a running operation.
 */
#include "Keyhold/Service/KeyholdQueue.h"

#include "Common/PlatformKit/core/LogSink.h"

KeyholdQueue& KeyholdQueue::shared() {
    // Never destroyed: operations may still be queued while static destructors run.
    static KeyholdQueue* instance = new KeyholdQueue();
    return *instance;
}

KeyholdQueue::KeyholdQueue()
    : queue_(dispatch::OperationQueue::create("com.brellix.agent.keyhold.queue")),
      lastOperationAccess_(dispatch::Queue::createSerial("com.brellix.agent.keyhold.queue.access")) {
    queue_->setMaxConcurrentOperationCount(1);
}

void KeyholdQueue::addOperation(const std::string& name, std::function<void()> block) {
    // The entry is logged before the block is queued, so lastOperations() can name an operation
    // that has not started yet.
    lastOperationAccess_->sync([&] {
        lastOperations_.push_back(
            ns::Value(ns::Dictionary{{"Operation", ns::Value(name)},
                                     {"Timestamp", ns::Value(ns::Date::now().timeIntervalSinceReferenceDate())}}));
        // Each call adds one entry, so dropping one holds the limit: the eleventh entry pushes out
        // the first.
        if (lastOperations_.size() > kLastOperationsLimit) lastOperations_.erase(lastOperations_.begin());
    });
    queue_->addOperation([name, block = std::move(block)] {
        traceEnter([&] { return name; }, BXLogCategoryCryptoServices);
        block();
        traceExit([&] { return name; }, BXLogCategoryCryptoServices);
    });
}

ns::Array KeyholdQueue::lastOperations() const {
    ns::Array copy;
    lastOperationAccess_->sync([&] { copy = lastOperations_; });
    return copy;
}

void KeyholdQueue::waitUntilAllOperationsAreFinished() { queue_->waitUntilAllOperationsAreFinished(); }
