// The C functions of events.
#include "bxEngineSDK/CEvents.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "Frameworks/Dispatch/RunLoop.h"
#include "bxEngineSDK/CFrame.h"
#include "bxEngineSDK/CInterface.h"

// What a subscription handle is: the subscription's reply and the references that keep it alive.
struct QVSubscriptionHandleBlock {
    // Allocated by SubscribeToEvent and deleted by UnsubscribeFromEvent, so a handle is good for
    // exactly one unsubscribe.
    bxEngineSDK::Subscription subscription;
};

namespace bxEngineSDK {
namespace {

// A tick is 100 nanoseconds. The second constant is the tick count at the start of 1970 and shifts
// Unix seconds to the earlier origin of the event dates.
constexpr int64_t kEventTicksPerSecond = 10'000'000;
constexpr int64_t kEventTicksAt1970 = 621'355'968'000'000'000;

// Accepts the id as text or as a UUID value and converts both through the same text form, so they
// give the same bytes. A missing key or another type gives an all-zero id.
QVGuid eventGuid(const ns::Dictionary& event, const char* key) {
    auto found = event.find(key);
    if (found == event.end()) return QVGuid{};
    if (const auto* text = found->second.string()) return QVGuidFromNSString(*text);
    if (const auto* uuid = found->second.uuid()) return QVGuidFromNSString(uuid->UUIDString());
    return QVGuid{};
}

uint64_t eventDate(const ns::Dictionary& event, const char* key) {
    auto found = event.find(key);
    return found != event.end() && found->second.date() ? wholeSecondTicks(*found->second.date()) : 0;
}

// Numbers sent as decimal text are accepted as well; a missing key gives 0.
int eventInt(const ns::Dictionary& event, const char* key) {
    auto found = event.find(key);
    return found == event.end() ? 0 : int(integerOrDecimalText(found->second));
}

// The type decides which member of procedure is used, and a null one drops the event silently. The
// records passed to the callbacks are locals of this function, so a callback must copy what it
// wants to keep.
void callEventProcedure(uint32_t type, const QVEventProc& procedure, void* context, const ns::Dictionary& event) {
    switch (type) {
        case 0: {
            if (!procedure.job) return;
            cframe::trace("[**]", "calling Job Event Proc");
            QVJobEvent record{eventGuid(event, "engineId"), eventGuid(event, "operationId"),
                              eventGuid(event, "requestorId")};
            auto started = event.find("started");
            const bool isStarted = started != event.end() && started->second.boolValue().value_or(false);
            procedure.job(&record, isStarted ? 1 : 0, context);
            return;
        }
        case 1:
            if (!procedure.framework) return;
            cframe::trace("[**]", "calling Framework Event Proc");
            procedure.framework(eventInt(event, "what"), context);
            return;
        case 2: {
            if (!procedure.result) return;
            cframe::trace("[**]", "calling Result Event Proc");
            QVResultEvent record{eventGuid(event, "engineId"), eventGuid(event, "operationId"),
                                 eventGuid(event, "requestorId"), eventGuid(event, "documentId")};
            // Gives the callback a non-null pointer even when the result has no data, since an
            // empty container's own pointer may be null. The length is 0 in that case, so the byte
            // must not be read as content.
            static const uint8_t kNoBytes = 0;
            const uint8_t* bytes = &kNoBytes;
            uint64_t length = 0;
            if (auto data = event.find("resultData"); data != event.end() && data->second.data()) {
                if (!data->second.data()->empty()) bytes = data->second.data()->data();
                length = data->second.data()->size();
            }
            procedure.result(&record, bytes, length, context);
            return;
        }
        case 3:
            if (!procedure.maintenanceWindow) return;
            cframe::trace("[**]", "calling MaintenanceWindow event Proc");
            procedure.maintenanceWindow(eventInt(event, "maintenancewindowswhat"),
                                        eventDate(event, "maintenancewindowstart"),
                                        eventDate(event, "maintenancewindowend"), context);
            return;
        default:
            return;
    }
}

// On Linux the main thread's thread id equals the process id.
bool onMainThreadForEvents() { return ::syscall(SYS_gettid) == ::getpid(); }

}  // namespace

// Rounds to whole seconds before converting, so the ticks never carry a fraction of a second. A
// date 1.5 seconds after the start of 1970 rounds to 2 and gives 621355968000000000 + 20000000 =
// 621355968020000000.
uint64_t wholeSecondTicks(const ns::Date& date) {
    const double seconds = std::round(date.timeIntervalSince1970());  // halves away from zero
    constexpr double kFirstSecond = -double(kEventTicksAt1970 / kEventTicksPerSecond);
    // Dates at or before tick zero, 62135596800 seconds before 1970, give 0. Written as a negated
    // comparison so that NaN, which fails every comparison, ends up here too.
    if (!(seconds > kFirstSecond)) return 0;
    if (seconds >= 9.0e11) return UINT64_MAX;
    return uint64_t(kEventTicksAt1970 + int64_t(seconds) * kEventTicksPerSecond);
}

int64_t integerOrDecimalText(const ns::Value& value) {
    if (value.isInteger() || value.isBool() || value.isReal()) return value.int64Value().value_or(0);
    if (const std::string* text = value.string(); text && !text->empty()) {
        // strtoll sets errno only on failure, so an old value has to be cleared first. The whole
        // text must be a number in range: "42" gives 42, while "42x" or a number too large for the
        // type gives 0.
        errno = 0;
        char* end = nullptr;
        const long long parsed = std::strtoll(text->c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0') return parsed;
    }
    return 0;
}

// Copies the three fields it needs instead of keeping the request, which may be gone by the time
// an event arrives. The context is copied only as a pointer, so what it points to must stay valid
// while events can still arrive.
NotificationRunBlock cEventBlock(const QVEventSubscription& request) {
    return [type = request.eventType, procedure = request.procedure,
            context = request.context](const ns::Dictionary& event) {
        static constexpr const char* kFunction = "SubscribeToEvent_block_invoke";
        auto found = event.find("eventType");
        if (found == event.end()) {
            cframe::log(oslog::Type::Error,
                        std::string(kFunction) + ": no eventtype specified: " + ns::Value(event).description());
            return;
        }
        // The type must be an integer in the event; the text "1" is refused here, although
        // eventInt accepts decimal text for other fields.
        if (!found->second.isInteger() || found->second.int64Value() != int64_t(type)) {
            cframe::log(oslog::Type::Error, std::string(kFunction) + ": incorrect eventtype (" +
                                                found->second.description() + " != " + std::to_string(type) +
                                                "): " + ns::Value(event).description());
            return;
        }
        callEventProcedure(type, procedure, context, event);
    };
}

}  // namespace bxEngineSDK

uint32_t SubscribeToEvent(const QVEventSubscription* request, QVSubscriptionHandle* handle) {
    bxEngineSDK::cframe::Call call("uint32_t SubscribeToEvent(const QVEventSubscription *, QVSubscriptionHandle *)");
    if (!request) {
        bxEngineSDK::cframe::trace("[<-]", call.signature(), "request == NULL");
        return QV_INVALID_PARAMETER;
    }
    // The accepted types 0 to 3 are the cases of callEventProcedure, so a new type has to be added
    // in both places.
    if (request->eventType > 3) {
        bxEngineSDK::cframe::log(oslog::Type::Error,
                                 "SubscribeToEvent: unknown event type " + std::to_string(int32_t(request->eventType)));
        return QV_INVALID_PARAMETER;
    }
    // Nowhere to put the handle: nothing is subscribed that nobody could end.
    if (!handle) return QV_E_POINTER;
    // The handle is handed out even if the subscription fails, so after QV_FAILURE from this point
    // the caller still has a block to release through UnsubscribeFromEvent.
    auto* block = new QVSubscriptionHandleBlock{
        bxEngineSDK::subscribeToEvent(int(request->eventType), bxEngineSDK::cEventBlock(*request))};
    *handle = block;
    auto error = block->subscription.reply.find("Error");
    // Only an explicit Error of 0 is success. A missing entry or one that is not an integer counts
    // as failure, because an empty optional does not equal 0.
    return error != block->subscription.reply.end() && error->second.int64Value() == 0 ? QV_SUCCESS : QV_FAILURE;
}

uint32_t UnsubscribeFromEvent(QVSubscriptionHandle handle) {
    bxEngineSDK::cframe::Call call("uint32_t UnsubscribeFromEvent(QVSubscriptionHandle)");
    if (!handle) return QV_FAILURE;
    const ns::Dictionary reply = bxEngineSDK::unsubscribeFromEvent(handle->subscription);
    // Deleted only after the call above has used its subscription, and whatever the reply says, so
    // the handle must not be used again even after QV_FAILURE.
    delete handle;
    auto error = reply.find("Error");
    return error != reply.end() && error->second.int64Value() == 0 ? QV_SUCCESS : QV_FAILURE;
}

void waitForEvent(int seconds) {
    bxEngineSDK::cframe::Call call("void waitForEvent(int)");
    // A negative wait counts as 0. The steady clock keeps changes to the system time from
    // stretching or shortening the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds < 0 ? 0 : seconds);
    if (bxEngineSDK::onMainThreadForEvents()) {
        // The main thread's run loop: blocks queued for the main queue run meanwhile.
        for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now())
            dispatch::RunLoop::main().runFor(until - now);
    } else {
        // Other threads do not serve the main queue, so they simply sleep.
        std::this_thread::sleep_until(until);
    }
}
