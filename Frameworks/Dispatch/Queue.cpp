/*
 * Runs submitted blocks on serial queues, concurrent queues and the main queue. Concurrent blocks
 * go straight to the pool, while serial and main queues keep a line of items under a mutex. On a
 * serial queue the active flag marks its one owner: a drain, a sync caller or a thread that took
 * it with tryTake(). An owner passes the queue on or clears the flag under that mutex, so a block
 * added meanwhile is not left behind. The main queue is only filled here; the run loop empties it.
 */
#include "Frameworks/Dispatch/Queue.h"

#include "Frameworks/Dispatch/EventLoop.h"
#include "Frameworks/Dispatch/Pool.h"
#include "Frameworks/Dispatch/QueueImpl.h"
#include "Frameworks/Log/Log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <stdexcept>
#include <vector>

namespace dispatch {

thread_local std::vector<Queue*> detail::tCurrentQueues;

namespace detail {

// A sync caller waiting for its turn on a serial queue.
struct SyncTurn {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;

    // The flag outlasts the notification, so a turn granted before the caller reaches wait() is
    // not lost. The queued item shares ownership of the turn, which lets the caller return while
    // this is still unlocking.
    void grant() {
        std::lock_guard lock(mutex);
        granted = true;
        cv.notify_one();
    }
    void wait() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return granted; });
    }
};

void runReportingExceptions(const Block& block, const std::string& label) {
    try {
        block();
    } catch (const std::exception& e) {
        uncaughtException(label, e.what());
    } catch (...) {
        uncaughtException(label, nullptr);
    }
}

void uncaughtException(const std::string& label, const char* what) {
    std::string text = "dispatch: a block on queue \"" + label + "\" ended with an uncaught exception";
    if (what) text += std::string(": ") + what;
    oslog::write(oslog::defaultLog(), oslog::Type::Fault, text);
    std::fprintf(stderr, "%s\n", text.c_str());
    // The program's one way down on a fault (the program object's terminate handler).
    std::terminate();
}

}  // namespace detail

namespace {

// How many blocks a serial queue runs before giving its pool thread back to other work.
constexpr int kDrainBatch = 64;

}  // namespace

Queue::Queue(std::string label, Kind kind, int priority)
    : label_(std::move(label)), kind_(kind), priority_(priority), impl_(std::make_unique<Impl>()) {}

Queue::~Queue() = default;

QueuePtr Queue::createSerial(std::string label, QueuePtr target) {
    int priority = target ? target->priority_ : static_cast<int>(Priority::normal);
    QueuePtr queue(new Queue(std::move(label), Kind::serial, priority));
    queue->target_ = std::move(target);
    return queue;
}

QueuePtr Queue::createConcurrent(std::string label) {
    return QueuePtr(new Queue(std::move(label), Kind::concurrent, static_cast<int>(Priority::normal)));
}

QueuePtr Queue::global(Priority priority) {
    // Indexed by the enum's value, so the order must follow Priority: Priority::low is 2 and picks
    // the third entry.
    static const QueuePtr queues[] = {
        QueuePtr(new Queue("dispatch.global.high", Kind::concurrent, static_cast<int>(Priority::high))),
        QueuePtr(new Queue("dispatch.global.default", Kind::concurrent, static_cast<int>(Priority::normal))),
        QueuePtr(new Queue("dispatch.global.low", Kind::concurrent, static_cast<int>(Priority::low))),
        QueuePtr(new Queue("dispatch.global.background", Kind::concurrent, static_cast<int>(Priority::background))),
    };
    return queues[static_cast<int>(priority)];
}

QueuePtr Queue::main() {
    static const QueuePtr queue(new Queue("dispatch.main-thread", Kind::main, static_cast<int>(Priority::high)));
    return queue;
}

std::vector<std::string> runningQueueLabels() { return detail::Pool::shared().runningLabels(); }

// If a block of queue A syncs onto serial queue B, this returns B, while isCurrent() is true for
// both.
QueuePtr Queue::current() {
    if (detail::tCurrentQueues.empty()) return nullptr;
    return detail::tCurrentQueues.back()->shared_from_this();
}

bool Queue::isCurrent() const {
    return std::find(detail::tCurrentQueues.begin(), detail::tCurrentQueues.end(), this) !=
           detail::tCurrentQueues.end();
}

namespace {

// The cast relies on Priority and PoolPriority listing high, normal, low and background in the
// same order, 0 to 3.
detail::PoolPriority poolPriority(int priority) { return static_cast<detail::PoolPriority>(priority); }

}  // namespace

// Callers hold impl_->mutex. That works because drain() is handed on and not run here, where it
// would lock the same mutex again. The captured pointer keeps the queue, and the label the pool
// reads, alive until the drain has run.
void Queue::scheduleDrain() {
    if (target_) {
        target_->async([self = shared_from_this()] { self->drain(); });
        return;
    }
    detail::Pool::shared().submit([self = shared_from_this()] { self->drain(); }, poolPriority(priority_), &label_);
}

// Drains a serial queue on a pool thread. Stops at a sync caller's turn, handing the queue to it.
void Queue::drain() {
    // With 100 blocks waiting, this run takes 64, finds n at 64 with items left and schedules
    // another drain for the other 36.
    for (int n = 0;; ++n) {
        Impl::Item item;
        {
            std::lock_guard lock(impl_->mutex);
            // Emptiness is checked and the flag cleared under one lock, so a block added later
            // sees an idle queue and schedules a new drain.
            if (impl_->items.empty()) {
                impl_->active = false;
                return;
            }
            if (n == kDrainBatch) {
                // Let other queues' blocks run; this queue stays active and continues later.
                scheduleDrain();
                return;
            }
            item = std::move(impl_->items.front());
            impl_->items.pop_front();
        }
        // The flag stays set: the granted caller now owns the queue and ends its turn through
        // releaseTaken().
        if (item.turn) {
            item.turn->grant();
            return;
        }
        detail::CurrentQueueScope scope(this);
        detail::runReportingExceptions(item.block, label_);
    }
}

// The deadline's callback only submits the block, which therefore runs on this queue and not on
// the event loop. Moving the block out means the callback can deliver it once.
void Queue::after(std::chrono::nanoseconds delay, Block block) {
    auto when = std::chrono::steady_clock::now() + delay;
    detail::EventLoop::shared().addSteadyDeadline(
        when, [self = shared_from_this(), block = std::move(block)]() mutable { self->async(std::move(block)); });
}

Queue::DeadlineId Queue::afterWithdrawable(std::chrono::nanoseconds delay, Block block) {
    auto when = std::chrono::steady_clock::now() + delay;
    return detail::EventLoop::shared().addSteadyDeadline(
        when, [self = shared_from_this(), block = std::move(block)]() mutable { self->async(std::move(block)); });
}

void Queue::withdraw(DeadlineId deadline) { detail::EventLoop::shared().removeDeadline(deadline); }

void Queue::afterWallTime(std::chrono::system_clock::time_point when, Block block) {
    detail::EventLoop::shared().addWallDeadline(
        when, [self = shared_from_this(), block = std::move(block)]() mutable { self->async(std::move(block)); });
}

void Queue::async(Block block) {
    if (kind_ == Kind::main) {
        std::lock_guard lock(impl_->mutex);
        impl_->items.push_back({std::move(block), nullptr});
        impl_->mainWake.notify_all();
        impl_->signalWake();
        return;
    }
    if (kind_ == Kind::concurrent) {
        detail::Pool::shared().submit(
            [self = shared_from_this(), block = std::move(block)] {
                detail::CurrentQueueScope scope(self.get());
                detail::runReportingExceptions(block, self->label());
            },
            poolPriority(priority_), &label_);
        return;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->items.push_back({std::move(block), nullptr});
    // Only the block that finds the queue idle schedules a drain. Two more added before it runs
    // just join the line.
    if (!impl_->active) {
        impl_->active = true;
        scheduleDrain();
    }
}

void Queue::sync(const Block& block) {
    if (kind_ == Kind::concurrent) {
        detail::CurrentQueueScope scope(this);
        block();
        return;
    }
    if (isCurrent())
        throw std::logic_error("dispatch: sync onto queue \"" + label_ + "\" from its own block would deadlock");
    if (kind_ == Kind::main) {
        // Main-queue blocks run on the main thread: hand it over and wait.
        struct Done {
            std::mutex mutex;
            std::condition_variable cv;
            bool done = false;
            std::exception_ptr error;
        };
        auto done = std::make_shared<Done>();
        // `block` can be captured by reference because this frame waits for it to finish. Done is
        // shared instead, as the main thread may still be unlocking it when the caller wakes.
        // Catching here keeps the exception away from runReportingExceptions, which would end the
        // program.
        async([done, &block] {
            try {
                block();
            } catch (...) {
                done->error = std::current_exception();
            }
            std::lock_guard lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        });
        std::unique_lock lock(done->mutex);
        done->cv.wait(lock, [&] { return done->done; });
        if (done->error) std::rethrow_exception(done->error);
        return;
    }

    std::shared_ptr<detail::SyncTurn> turn;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->active || !impl_->items.empty()) {
            turn = std::make_shared<detail::SyncTurn>();
            impl_->items.push_back({nullptr, turn});
        }
        // An idle queue is taken over at once; otherwise it stays active until this caller's turn.
        impl_->active = true;
    }
    if (turn) turn->wait();

    // The caller owns the queue until the block returns; then the queue continues with what waits.
    struct Release {
        // A destructor releases the queue even when the block throws. `scope` is declared later
        // and so is popped first.
        Queue* queue;
        ~Release() { queue->releaseTaken(); }
    } release{this};
    detail::CurrentQueueScope scope(this);
    block();
}

// Blocks that gathered meanwhile go to a new drain instead of running on the releasing thread, and
// the flag stays set for it.
void Queue::releaseTaken() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->items.empty())
        impl_->active = false;
    else
        scheduleDrain();
}

// After true the flag is set with no drain scheduled, so blocks submitted from now on wait until
// runTaken() releases the queue.
bool Queue::tryTake() {
    if (kind_ != Kind::serial || target_) return false;
    std::lock_guard lock(impl_->mutex);
    if (impl_->active || !impl_->items.empty()) return false;
    impl_->active = true;
    return true;
}

void Queue::runTaken(const Block& block) {
    {
        // The braces end the scope before the queue is released. An exception ends the program
        // here, while in sync() it reaches the caller.
        detail::CurrentQueueScope scope(this);
        detail::runReportingExceptions(block, label_);
    }
    releaseTaken();
}

}  // namespace dispatch
