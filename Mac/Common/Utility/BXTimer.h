#pragma once
// BXTimer: a named one-shot or repeating timer on a dispatch timer source, with wall-clock deadlines,
// strict firing and no leeway. Its source's handler holds the timer only weakly: a timer nobody holds
// is destroyed, and its destruction cancels it.
#include "Frameworks/Dispatch/Queue.h"
#include "Frameworks/Dispatch/Source.h"
#include "Frameworks/Foundation/Value.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class BXTimer : public std::enable_shared_from_this<BXTimer> {
    struct Token {};

public:
    enum class Status { suspended, resumed };
    using Handler = std::function<void(const std::shared_ptr<BXTimer>&)>;

    // A count of seconds as a dispatch interval: nanoseconds when they fit a signed 64-bit count,
    // else milliseconds when those fit, else whole seconds clamped to that range.
    struct DispatchInterval {
        enum class Unit { nanoseconds, milliseconds, seconds };
        std::int64_t count;
        Unit unit;
        // The interval in nanoseconds, saturated at the largest count (about 292 years).
        std::chrono::nanoseconds duration() const;
    };
    static DispatchInterval dispatchInterval(double seconds);

    // A new timer whose source is scheduled but suspended: nothing fires until resume(). Without a
    // start time the first expiry comes `interval` seconds after creation. Without a queue the timer
    // gets its own serial queue on the shared timer queue.
    static std::shared_ptr<BXTimer> init(std::string name, double interval, std::optional<ns::Date> starting,
                                         bool repeats, dispatch::QueuePtr queue, Handler handler);
    // A repeating timer, already resumed.
    static std::shared_ptr<BXTimer> every(double interval, std::optional<ns::Date> starting, std::string name,
                                          dispatch::QueuePtr queue, Handler handler);
    // A one-shot timer after a delay, already resumed.
    static std::shared_ptr<BXTimer> once(double after, std::string name, dispatch::QueuePtr queue, Handler handler);
    // A one-shot timer at a date, already resumed; its interval is the date minus now (negative for a
    // date in the past, which fires at once).
    static std::shared_ptr<BXTimer> once(const ns::Date& at, std::string name, dispatch::QueuePtr queue,
                                         Handler handler);

    // The same operations under the names the rest of the platform layer uses.
    static std::shared_ptr<BXTimer> initWithName(std::string name, double interval, std::optional<ns::Date> starting,
                                                 bool repeats, dispatch::QueuePtr queue, Handler handler) {
        return init(std::move(name), interval, starting, repeats, std::move(queue), std::move(handler));
    }
    static std::shared_ptr<BXTimer> onceAfter(double after, std::string name, dispatch::QueuePtr queue,
                                              Handler handler) {
        return once(after, std::move(name), std::move(queue), std::move(handler));
    }
    static std::shared_ptr<BXTimer> onceAt(const ns::Date& at, std::string name, dispatch::QueuePtr queue,
                                           Handler handler) {
        return once(at, std::move(name), std::move(queue), std::move(handler));
    }

    // The class's shared concurrent queue, "com.brellix.bxtimer.TimerQueue".
    static dispatch::QueuePtr targetQueue();

    BXTimer(Token, std::string name, double interval, std::optional<ns::Date> starting, bool repeats,
            dispatch::QueuePtr queue, Handler handler);
    ~BXTimer();
    BXTimer(const BXTimer&) = delete;
    BXTimer& operator=(const BXTimer&) = delete;

    // Starts or resumes the timer; nothing when it runs already. Expiries that fell due while it was
    // suspended come as one call.
    void resume();
    // Suspends the timer; nothing when it is suspended already.
    void suspend();
    // Cancels the timer for good and drops the handler (and what it captured). A handler call that
    // had already begun completes. The handler may call this on its own timer.
    void invalidate();

    const std::string& name() const { return name_; }
    double interval() const { return interval_; }
    const std::optional<ns::Date>& startTime() const { return startTime_; }
    bool repeats() const { return repeats_; }

private:
    void installEventHandler();

    const std::string name_;
    const double interval_;
    const std::optional<ns::Date> startTime_;
    const bool repeats_;
    Handler handler_;  // guarded by atomicAccess_
    dispatch::QueuePtr atomicAccess_;
    Status status_ = Status::suspended;  // guarded by atomicAccess_
    dispatch::SourcePtr timer_;
};
