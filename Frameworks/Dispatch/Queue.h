#pragma once
// Dispatch queues: serial and concurrent queues that run blocks on the stand-in's worker pool, the
// global concurrent queues and the main queue (drained by the main run loop, see RunLoop.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dispatch {

using Block = std::function<void()>;

// Priorities of the global concurrent queues; `normal` is the platform's default priority.
enum class Priority { high, normal, low, background };

class Queue : public std::enable_shared_from_this<Queue> {
public:
    enum class Kind { serial, concurrent, main };

    // A serial queue runs its blocks one at a time, in submission order. With a target queue it runs
    // them as blocks of that queue (a concurrent target lends its priority and its threads).
    static std::shared_ptr<Queue> createSerial(std::string label, std::shared_ptr<Queue> target = nullptr);
    // A concurrent queue starts its blocks in submission order and runs them in parallel.
    static std::shared_ptr<Queue> createConcurrent(std::string label);
    // The global concurrent queue of a priority.
    static std::shared_ptr<Queue> global(Priority priority = Priority::normal);
    // The main queue: serial; its blocks run on the thread that runs the main run loop (RunLoop.h).
    static std::shared_ptr<Queue> main();

    // The queue whose block the calling thread is running, or null.
    static std::shared_ptr<Queue> current();

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    virtual ~Queue();

    const std::string& label() const { return label_; }
    Kind kind() const { return kind_; }

    // Submits a block and returns at once. The queue stays alive until its blocks have run.
    void async(Block block);

    // Runs a block on the queue and returns when it has run. On a serial queue it runs once the
    // blocks submitted before it have run (on the calling thread; on the main thread for the main
    // queue); on a concurrent queue it runs at once. An exception it throws reaches the caller.
    // Throws std::logic_error when called from a block of the same serial queue (it would deadlock).
    void sync(const Block& block);

    // For a thread that may run a block at once instead of submitting it (the XPC I/O threads): takes an
    // idle serial queue (no block running or waiting) and returns true; the caller then runs exactly one
    // block with runTaken, after which the queue goes on with what was submitted meanwhile. False for a
    // busy queue, a queue with a target, and concurrent and main queues: submit with async then.
    bool tryTake();
    void runTaken(const Block& block);

    // Submits a block once a delay has passed on the steady clock.
    void after(std::chrono::nanoseconds delay, Block block);
    // The same, withdrawable: a deadline withdrawn before it is due never wakes the process (an idle
    // process re-arming a timer must not keep its earlier deadlines). Withdrawing one that has fired or
    // was withdrawn does nothing.
    using DeadlineId = std::uint64_t;
    DeadlineId afterWithdrawable(std::chrono::nanoseconds delay, Block block);
    static void withdraw(DeadlineId deadline);
    // Submits a block at a wall-clock time; setting the clock past it submits it at once.
    void afterWallTime(std::chrono::system_clock::time_point when, Block block);

    // True when the calling thread runs a block of this queue (also inside a nested sync).
    bool isCurrent() const;

    struct Impl;

protected:
    Queue(std::string label, Kind kind, int priority);

private:
    friend class RunLoop;
    void scheduleDrain();
    void drain();
    void releaseTaken();

    std::string label_;
    Kind kind_;
    int priority_;
    std::shared_ptr<Queue> target_;
    std::unique_ptr<Impl> impl_;
};

using QueuePtr = std::shared_ptr<Queue>;

// The labels of the queues whose blocks run on the pool now (the program's end names them when a block
// keeps it waiting).
std::vector<std::string> runningQueueLabels();

}  // namespace dispatch
