#pragma once
// Queue internals shared by the queue and the run loop. Internal to the dispatch stand-in.
#include "Frameworks/Dispatch/Queue.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dispatch {
namespace detail {

struct SyncTurn;

// The queues whose blocks the calling thread is running, innermost last (a block may sync onto
// another queue, which then runs on the same thread).
extern thread_local std::vector<Queue*> tCurrentQueues;

class CurrentQueueScope {
public:
    explicit CurrentQueueScope(Queue* q) { tCurrentQueues.push_back(q); }
    ~CurrentQueueScope() { tCurrentQueues.pop_back(); }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;
};

// Runs a submitted block. An exception that escapes it is a fault: filed in the unified log with the
// queue's label (and shown on standard error), then the program terminates (std::terminate).
void runReportingExceptions(const Block& block, const std::string& label);
[[noreturn]] void uncaughtException(const std::string& label, const char* what);

}  // namespace detail

struct Queue::Impl {
    struct Item {
        Block block;
        std::shared_ptr<detail::SyncTurn> turn;  // set for a sync caller's place in the line
    };

    std::mutex mutex;
    std::deque<Item> items;
    // A serial queue is active while a pool thread drains it or a sync caller owns it.
    bool active = false;
    // The main queue: its run loop sleeps on this until a block arrives or it is stopped.
    std::condition_variable mainWake;
    bool stopRequested = false;
    // The main queue: an eventfd another event loop watches (RunLoop::wakeDescriptor), -1 until asked for.
    int wakeFd = -1;
    // Under the mutex: makes the descriptor readable.
    void signalWake();
};

}  // namespace dispatch
