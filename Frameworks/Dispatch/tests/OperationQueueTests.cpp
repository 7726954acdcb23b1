/*
 * Exercises an operation queue's ordering, width limit, cancellation and waiting with operations
 * that really run. Overlap is measured with atomic counters raised when a block enters and lowered
 * when it leaves. Where a test has to act while an operation is running, it uses a gated one: the
 * operation signals that it started, then waits until the test releases it. Final results are
 * checked after waiting for the queue or the operation to finish.
 */
#include "Frameworks/Dispatch/OperationQueue.h"
#include "Frameworks/Dispatch/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;
using dispatch::testsupport::Latch;

namespace {

// An operation that blocks until released and records whether its work saw cancellation.
class GatedOperation : public dispatch::Operation {
public:
    explicit GatedOperation(std::string name) { setName(std::move(name)); }
    void release() { released.arrive(); }
    Latch started{1};
    Latch released{1};
    std::atomic<bool> ran{false}, sawCancel{false};

protected:
    void main() override {
        ran = true;
        started.arrive();
        released.wait();
        // Read after the gate, so a cancellation made before release() is seen here.
        sawCancel = isCancelled();
    }
};

TEST(OperationQueue, WidthOneRunsNamedOperationsInOrderOneAtATime) {
    auto queue = dispatch::OperationQueue::create("7D9C6F55-0000-4000-8000-000000000001");
    queue->setMaxConcurrentOperationCount(1);
    EXPECT_EQ(queue->name(), "7D9C6F55-0000-4000-8000-000000000001");
    EXPECT_EQ(queue->maxConcurrentOperationCount(), 1);

    queue->setSuspended(true);
    // Not atomic: the blocks may append to it without a lock only because a width of one keeps
    // them from overlapping.
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlap{false};
    std::vector<dispatch::OperationPtr> ops;
    for (int i = 0; i < 20; ++i) {
        auto op = dispatch::Operation::withBlock([&, i] {
            // fetch_add returns the value before the addition, so anything but 0 means another
            // block is still between its two counter updates.
            if (running.fetch_add(1) != 0) overlap = true;
            std::this_thread::sleep_for(1ms);
            order.push_back(i);
            running.fetch_sub(1);
        });
        op->setName("task-" + std::to_string(i));
        ops.push_back(op);
    }
    queue->addOperations(ops, false);
    // Suspended: nothing starts, and the queue lists every operation by name, in order.
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(order.empty());
    auto listed = queue->operations();
    ASSERT_EQ(listed.size(), 20u);
    EXPECT_EQ(listed.front()->name(), "task-0");
    EXPECT_EQ(listed.back()->name(), "task-19");

    queue->setSuspended(false);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(queue->operationCount(), 0u);
    EXPECT_FALSE(overlap);
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    for (auto& op : ops) EXPECT_TRUE(op->isFinished());
}

TEST(OperationQueue, CancelAllSkipsWaitingOperationsAndTellsTheRunningOne) {
    auto queue = dispatch::OperationQueue::create("cancel");
    queue->setMaxConcurrentOperationCount(1);
    auto first = std::make_shared<GatedOperation>("first");
    auto second = std::make_shared<GatedOperation>("second");
    // Counts two arrivals, so the cancelled operation must run its completion block as well as the
    // one that ran.
    Latch completions(2);
    first->setCompletionBlock([&] { completions.arrive(); });
    second->setCompletionBlock([&] { completions.arrive(); });
    queue->addOperation(first);
    queue->addOperation(second);
    // Without this wait the cancellation could reach the first operation before it starts, and it
    // would be skipped like the second.
    ASSERT_TRUE(first->started.wait());
    EXPECT_TRUE(first->isExecuting());

    queue->cancelAllOperations();
    // Released only after the cancellation: until then the first operation fills the single slot
    // and keeps the second from starting.
    first->release();
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(first->sawCancel);
    EXPECT_FALSE(second->ran) << "a cancelled operation that has not started never runs";
    EXPECT_TRUE(second->isCancelled());
    EXPECT_TRUE(second->isFinished());
    EXPECT_TRUE(completions.wait());
}

TEST(OperationQueue, WidthLimitsHowManyRunAtOnce) {
    auto queue = dispatch::OperationQueue::create("wide");
    queue->setMaxConcurrentOperationCount(3);
    std::atomic<int> running{0}, peak{0};
    for (int i = 0; i < 12; ++i)
        queue->addOperation([&] {
            int now = running.fetch_add(1) + 1;
            int seen = peak.load();
            // Raises the peak without losing a higher value from another thread. With now = 3 and
            // seen = 2, a failed exchange reloads seen; if another block has stored 3 meanwhile,
            // the loop ends.
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(10ms);
            running.fetch_sub(1);
        });
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_LE(peak, 3);
    // Only 2 is demanded, since reaching all 3 at once depends on thread scheduling.
    EXPECT_GE(peak, 2);
}

TEST(OperationQueue, OperationsAreAddedOnceAndWaitableOneByOne) {
    auto queue = dispatch::OperationQueue::create();
    auto op = std::make_shared<GatedOperation>("once");
    queue->addOperation(op);
    EXPECT_THROW(queue->addOperation(op), std::logic_error);
    EXPECT_THROW(dispatch::OperationQueue::create()->addOperation(op), std::logic_error);
    // Released from a second thread because this one blocks in waitUntilFinished().
    std::thread releaser([&] {
        op->started.wait();
        op->release();
    });
    op->waitUntilFinished();
    releaser.join();
    EXPECT_TRUE(op->isFinished());
    EXPECT_FALSE(op->isExecuting());
    EXPECT_THROW(op->start(), std::logic_error);
}

}  // namespace
