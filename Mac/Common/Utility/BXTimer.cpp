/*
 * Builds one-shot and repeating timers on a dispatch timer source, turning seconds and dates into
 * wall-clock deadlines that saturate instead of overflowing. The constructor schedules the source,
 * init then attaches the event handler, and every and once also resume it. The handler is attached
 * after construction because its weak reference exists only once a shared pointer owns the timer.
 * After construction, status and handler change only inside the serial queue atomicAccess_, which
 * keeps suspends and resumes of the source paired.
 */
#include "Mac/Common/Utility/BXTimer.h"

#include "Frameworks/Dispatch/Clock.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kInt64Max = 9223372036854775807.0;  // rounds to 2^63 as a double
constexpr double kInt64Min = -9223372036854775808.0;

// The upper test is strict because 2^63 is one more than the largest count, while -2^63 is itself
// a valid count. NaN fails both comparisons.
bool fitsInt64(double value) { return value >= kInt64Min && value < kInt64Max; }

// The wall clock now plus a delta, saturated at the clock's range.
dispatch::WallTime wallNowPlus(std::chrono::nanoseconds delta) {
    auto now = dispatch::wallNow().time_since_epoch();
    auto d = std::chrono::duration_cast<dispatch::WallTime::duration>(delta);
    using Rep = dispatch::WallTime::duration::rep;
    Rep sum;
    // A sum overflows only when both parts have the same sign, so the sign of the delta tells
    // which end of the range was passed.
    if (__builtin_add_overflow(now.count(), d.count(), &sum))
        return d.count() > 0 ? dispatch::WallTime::max() : dispatch::WallTime::min();
    return dispatch::WallTime(dispatch::WallTime::duration(sum));
}

// A date as a wall-clock deadline: the wall clock now plus how far the date lies from now.
dispatch::WallTime wallTimeOf(const ns::Date& date) {
    // A past date gives a negative interval, and so a deadline already behind the clock.
    return wallNowPlus(BXTimer::dispatchInterval(date.timeIntervalSinceNow()).duration());
}

}  // namespace

std::chrono::nanoseconds BXTimer::DispatchInterval::duration() const {
    using std::chrono::nanoseconds;
    std::int64_t perUnit = unit == Unit::nanoseconds ? 1 : unit == Unit::milliseconds ? 1'000'000 : 1'000'000'000;
    // Comparing with the divided limit avoids the overflow that the product itself could cause.
    // For milliseconds the limit is 9,223,372,036,854; a larger count saturates.
    if (count > std::numeric_limits<std::int64_t>::max() / perUnit) return nanoseconds::max();
    if (count < std::numeric_limits<std::int64_t>::min() / perUnit) return nanoseconds::min();
    return nanoseconds(count * perUnit);
}

BXTimer::DispatchInterval BXTimer::dispatchInterval(double seconds) {
    // NaN would fail each range test below and reach the last cast, whose result is undefined for
    // it.
    if (std::isnan(seconds)) return {0, DispatchInterval::Unit::nanoseconds};
    double n = seconds * 1'000'000'000.0;
    // For example, 10,000,000,000 seconds are 1e19 nanoseconds, past the limit of about 9.22e18,
    // so they are returned as 1e13 milliseconds.
    if (fitsInt64(n)) return {static_cast<std::int64_t>(n), DispatchInterval::Unit::nanoseconds};
    // Milliseconds and seconds are taken from the seconds themselves (dividing the nanoseconds by
    // 1000 would give microseconds, a thousand times the interval).
    double m = seconds * 1000.0;
    if (fitsInt64(m)) return {static_cast<std::int64_t>(m), DispatchInterval::Unit::milliseconds};
    double s = seconds;
    if (s >= kInt64Max) return {std::numeric_limits<std::int64_t>::max(), DispatchInterval::Unit::seconds};
    if (s <= kInt64Min) return {std::numeric_limits<std::int64_t>::min(), DispatchInterval::Unit::seconds};
    return {static_cast<std::int64_t>(s), DispatchInterval::Unit::seconds};
}

dispatch::QueuePtr BXTimer::targetQueue() {
    static const dispatch::QueuePtr queue = dispatch::Queue::createConcurrent("com.brellix.bxtimer.TimerQueue");
    return queue;
}

BXTimer::BXTimer(Token, std::string name, double interval, std::optional<ns::Date> starting, bool repeats,
                 dispatch::QueuePtr queue, Handler handler)
    : name_(std::move(name)),
      interval_(interval),
      startTime_(starting),
      repeats_(repeats),
      handler_(std::move(handler)),
      atomicAccess_(dispatch::Queue::createSerial("com.brellix.bxtimer." + name_ + ".atomic")) {
    // Uses name_, since the parameter was already moved from in the initializer list.
    if (!queue) queue = dispatch::Queue::createSerial("com.brellix.bxtimer.dispatchtimer." + name_, targetQueue());
    timer_ = dispatch::Source::createTimer(std::move(queue));
    auto deadline = startTime_ ? wallTimeOf(*startTime_) : wallNowPlus(dispatchInterval(interval_).duration());
    auto repeat = repeats_ ? dispatchInterval(interval_).duration() : dispatch::kForever;
    timer_->setTimer(deadline, repeat, std::chrono::nanoseconds::zero());
}

void BXTimer::installEventHandler() {
    std::weak_ptr<BXTimer> weak = weak_from_this();
    timer_->setEventHandler([weak] {
        // The locked pointer keeps the timer alive during the call. If the other owners let go
        // meanwhile, the timer is destroyed when this block ends.
        auto self = weak.lock();
        if (!self) return;
        Handler handler;
        // Works on a copy, so an invalidate() during the call cannot destroy the function that is
        // running.
        self->atomicAccess_->sync([&] { handler = self->handler_; });
        // Called outside atomicAccess, so that the handler may suspend, resume or invalidate its timer.
        if (handler) handler(self);
    });
}

std::shared_ptr<BXTimer> BXTimer::init(std::string name, double interval, std::optional<ns::Date> starting,
                                       bool repeats, dispatch::QueuePtr queue, Handler handler) {
    auto timer = std::make_shared<BXTimer>(Token{}, std::move(name), interval, starting, repeats, std::move(queue),
                                           std::move(handler));
    timer->installEventHandler();
    return timer;
}

std::shared_ptr<BXTimer> BXTimer::every(double interval, std::optional<ns::Date> starting, std::string name,
                                        dispatch::QueuePtr queue, Handler handler) {
    auto timer = init(std::move(name), interval, starting, true, std::move(queue), std::move(handler));
    timer->resume();
    return timer;
}

std::shared_ptr<BXTimer> BXTimer::once(double after, std::string name, dispatch::QueuePtr queue, Handler handler) {
    auto timer = init(std::move(name), after, std::nullopt, false, std::move(queue), std::move(handler));
    timer->resume();
    return timer;
}

std::shared_ptr<BXTimer> BXTimer::once(const ns::Date& at, std::string name, dispatch::QueuePtr queue,
                                       Handler handler) {
    // The date becomes a delay here and the constructor adds that delay to the clock, so
    // startTime() stays empty for such a timer.
    return once(at.timeIntervalSinceNow(), std::move(name), std::move(queue), std::move(handler));
}

BXTimer::~BXTimer() {
    timer_->setEventHandler(nullptr);
    Handler released;
    atomicAccess_->sync([&] {
        timer_->cancel();
        released = std::move(handler_);
        handler_ = [](const std::shared_ptr<BXTimer>&) {};
        // A source must not be released while suspended.
        if (status_ == Status::suspended) {
            status_ = Status::resumed;
            timer_->resume();
        }
    });
}

void BXTimer::resume() {
    atomicAccess_->sync([this] {
        // Suspensions of a dispatch source are counted, and resuming one that is not suspended is
        // an error. The status test keeps the count at zero or one.
        if (status_ == Status::suspended) {
            status_ = Status::resumed;
            timer_->resume();
        }
    });
}

void BXTimer::suspend() {
    atomicAccess_->sync([this] {
        if (status_ == Status::resumed) {
            status_ = Status::suspended;
            timer_->suspend();
        }
    });
}

void BXTimer::invalidate() {
    Handler released;  // what the old handler captured is let go outside atomicAccess
    atomicAccess_->sync([&] {
        timer_->cancel();
        released = std::move(handler_);
        // An expiry already under way may fetch the handler after this point and then calls an
        // empty function. The assignment is needed because a moved-from std::function has no
        // specified content.
        handler_ = [](const std::shared_ptr<BXTimer>&) {};
    });
}
