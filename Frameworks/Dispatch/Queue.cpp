#include "Frameworks/Dispatch/Queue.h"

#include "Frameworks/Dispatch/Pool.h"

#include <algorithm>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <exception>
#include <stdexcept>
#include <vector>

namespace dispatch {
namespace {

// The queues whose blocks the calling thread is running, innermost last (a block may sync onto
// another queue, which then runs on the same thread).
thread_local std::vector<Queue*> tCurrentQueues;

class CurrentQueueScope {
public:
    explicit CurrentQueueScope(Queue* q) { tCurrentQueues.push_back(q); }
    ~CurrentQueueScope() { tCurrentQueues.pop_back(); }
    CurrentQueueScope(const CurrentQueueScope&) = delete;
    CurrentQueueScope& operator=(const CurrentQueueScope&) = delete;
};

// A sync caller waiting for its turn on a serial queue.
struct SyncTurn {
    std::mutex mutex;
    std::condition_variable cv;
    bool granted = false;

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
        std::fprintf(stderr, "dispatch: a block on queue \"%s\" ended with an uncaught exception: %s\n",
                     label.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "dispatch: a block on queue \"%s\" ended with an uncaught exception\n",
                     label.c_str());
    }
}

// How many blocks a serial queue runs before giving its pool thread back to other work.
constexpr int kDrainBatch = 64;

} // namespace

struct Queue::Impl {
    struct Item {
        Block block;
        std::shared_ptr<SyncTurn> turn;  // set for a sync caller's place in the line
    };

    std::mutex mutex;
    std::deque<Item> items;
    // A serial queue is active while a pool thread drains it or a sync caller owns it.
    bool active = false;
};

Queue::Queue(std::string label, Kind kind, int priority)
    : label_(std::move(label)), kind_(kind), priority_(priority), impl_(std::make_unique<Impl>()) {}

Queue::~Queue() = default;

QueuePtr Queue::createSerial(std::string label) {
    return QueuePtr(new Queue(std::move(label), Kind::serial, static_cast<int>(Priority::normal)));
}

QueuePtr Queue::createConcurrent(std::string label) {
    return QueuePtr(new Queue(std::move(label), Kind::concurrent, static_cast<int>(Priority::normal)));
}

QueuePtr Queue::global(Priority priority) {
    static const QueuePtr queues[] = {
        QueuePtr(new Queue("com.apple.root.user-initiated-qos", Kind::concurrent, static_cast<int>(Priority::high))),
        QueuePtr(new Queue("com.apple.root.default-qos", Kind::concurrent, static_cast<int>(Priority::normal))),
        QueuePtr(new Queue("com.apple.root.utility-qos", Kind::concurrent, static_cast<int>(Priority::low))),
        QueuePtr(new Queue("com.apple.root.background-qos", Kind::concurrent, static_cast<int>(Priority::background))),
    };
    return queues[static_cast<int>(priority)];
}

QueuePtr Queue::current() {
    if (tCurrentQueues.empty())
        return nullptr;
    return tCurrentQueues.back()->shared_from_this();
}

bool Queue::isCurrent() const {
    return std::find(tCurrentQueues.begin(), tCurrentQueues.end(), this) != tCurrentQueues.end();
}

namespace {

detail::PoolPriority poolPriority(int priority) {
    return static_cast<detail::PoolPriority>(priority);
}

} // namespace

void Queue::scheduleDrain() {
    detail::Pool::shared().submit([self = shared_from_this()] { self->drain(); }, poolPriority(priority_));
}

// Drains a serial queue on a pool thread. Stops at a sync caller's turn, handing the queue to it.
void Queue::drain() {
    for (int n = 0;; ++n) {
        Impl::Item item;
        {
            std::lock_guard lock(impl_->mutex);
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
        if (item.turn) {
            item.turn->grant();
            return;
        }
        CurrentQueueScope scope(this);
        runReportingExceptions(item.block, label_);
    }
}

void Queue::async(Block block) {
    if (kind_ == Kind::concurrent) {
        detail::Pool::shared().submit(
            [self = shared_from_this(), block = std::move(block)] {
                CurrentQueueScope scope(self.get());
                runReportingExceptions(block, self->label());
            },
            poolPriority(priority_));
        return;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->items.push_back({std::move(block), nullptr});
    if (!impl_->active) {
        impl_->active = true;
        scheduleDrain();
    }
}

void Queue::sync(const Block& block) {
    if (kind_ == Kind::concurrent) {
        CurrentQueueScope scope(this);
        block();
        return;
    }
    if (isCurrent())
        throw std::logic_error("dispatch: sync onto queue \"" + label_ + "\" from its own block would deadlock");

    std::shared_ptr<SyncTurn> turn;
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->active || !impl_->items.empty()) {
            turn = std::make_shared<SyncTurn>();
            impl_->items.push_back({nullptr, turn});
        }
        // An idle queue is taken over at once; otherwise it stays active until this caller's turn.
        impl_->active = true;
    }
    if (turn)
        turn->wait();

    // The caller owns the queue until the block returns; then the queue continues with what waits.
    struct Release {
        Queue* queue;
        ~Release() {
            std::lock_guard lock(queue->impl_->mutex);
            if (queue->impl_->items.empty())
                queue->impl_->active = false;
            else
                queue->scheduleDrain();
        }
    } release{this};
    CurrentQueueScope scope(this);
    block();
}

} // namespace dispatch
