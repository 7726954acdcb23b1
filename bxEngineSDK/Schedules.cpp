/*
 * Asks the daemon about schedules and maintenance windows and offers the answers twice, as C++
 * calls and as C functions built on them. Enabling a schedule goes over version 1.0 and yields a
 * reply dictionary; the other requests go over version 1.4 through one shared helper that opens a
 * connection, sends a message and settles on a single error. The C++ calls pass that error to the
 * caller's pointer or log it, and the C functions turn it into a status code and write results
 * through their pointers.
 */
#include "bxEngineSDK/Schedules.h"

#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/CEvents.h"
#include "bxEngineSDK/CFrame.h"
#include "bxEngineSDK/CInterface.h"
#include "bxEngineSDK/FunctionLayer.h"
#include "bxEngineSDK/LibraryLifetime.h"

namespace bxEngineSDK {
namespace {

// Leaves a trace of a failure whose caller passed no error pointer, since a nullopt result alone
// doesn't say what went wrong.
void scheduleErrorUnasked(const char* method, const ns::ErrorPtr& error) {
    oslog::write(
        NativeLogging::shared().cSDKLog(), oslog::Type::Info,
        std::string(method) + ": caller not requesting error - will go unnoticed: " + cframe::errorText(error));
}

// Sends one version 1.4 message; the reply's error, or the connection's when no reply came.
template <class Send>
ns::ErrorPtr v1_4Call(Send&& send) {
    LibraryLifetime::startOnFirstUse();
    // Set by the reply handler itself, because a null error is ambiguous: it means success after a
    // reply, but says nothing if no reply came.
    bool replied = false;
    ns::ErrorPtr error;
    IPCService service(serviceDescription("EngineSDKProtocolv1_4"));
    if (auto proxy = service.vendedService<EngineSDKProtocolv1_4>()) send(*proxy, replied, error);
    service.closeConnection();
    // A reply with a null error skips this block and returns null, which is success. With no reply
    // the connection's error is taken instead, so silence is never mistaken for success.
    if (!replied && !error) {
        error = service.error();
        // A proxy that could not even be made has no error of its own.
        if (!error)
            error = ns::Error::make("NSCocoaErrorDomain", IPCService::kCommunicationFailed,
                                    IPCService::kCommunicationFailedText);
    }
    return error;
}

// With a pointer given, the error is stored even when it is null, so a stale error from an earlier
// call is cleared on success. Without one, only a failure is logged.
void handScheduleError(const char* method, ns::ErrorPtr error, ns::ErrorPtr* out, bool failed) {
    if (out)
        *out = std::move(error);
    else if (failed)
        scheduleErrorUnasked(method, error);
}

}  // namespace

ns::Dictionary enableSchedule(const std::string& scheduleName) {
    LibraryLifetime::startOnFirstUse();
    return dictionaryCall<EngineSDKProtocolv1_0>(
        "NSDictionary * _Nonnull enableSchedule(NSString *__strong _Nonnull)", "EngineSDKProtocolv1_0", scheduleName,
        StringValue::shown, [&](EngineSDKProtocolv1_0& proxy, std::function<void(ns::Dictionary)> reply) {
            proxy.enableSchedule(scheduleName, std::move(reply));
        });
}

std::optional<std::vector<std::string>> OCSchedules::getSchedules(int32_t kind, ns::ErrorPtr* out) {
    static constexpr const char* kMethod = "+[OCSchedules getSchedules:error:]";
    cframe::Call call(kMethod);
    std::optional<std::vector<std::string>> names;
    ns::ErrorPtr error = v1_4Call([&](EngineSDKProtocolv1_4& proxy, bool& replied, ns::ErrorPtr& replyError) {
        proxy.getSchedules(uint32_t(kind), [&](ns::Value value, ns::ErrorPtr answer) {
            // Marked first, so that v1_4Call keeps the daemon's own answer, null error included,
            // and doesn't ask the connection for one.
            replied = true;
            replyError = std::move(answer);
            if (const ns::Array* array = value.array()) {
                // Created before the loop so that an empty array gives an empty list, not nullopt.
                // Elements that aren't strings are skipped: "a", 5, "b" gives two names.
                names.emplace();
                for (const auto& name : *array)
                    if (name.string()) names->push_back(*name.string());
            }
        });
    });
    // An error outranks names that came in the same reply, so a caller never gets both.
    if (error) names.reset();
    handScheduleError(kMethod, error, out, !names);
    return names;
}

std::optional<ScheduleNextTrigger> OCSchedules::getScheduleNextTrigger(const std::string& scheduleName,
                                                                       ns::ErrorPtr* out) {
    static constexpr const char* kMethod = "+[OCSchedules getScheduleNextTrigger:error:]";
    cframe::Call call(kMethod);
    std::optional<ScheduleNextTrigger> trigger;
    ns::ErrorPtr error = v1_4Call([&](EngineSDKProtocolv1_4& proxy, bool& replied, ns::ErrorPtr& replyError) {
        proxy.getScheduleNextTrigger(scheduleName, [&](ns::Value value, ns::ErrorPtr answer) {
            replied = true;
            replyError = std::move(answer);
            trigger = ScheduleNextTrigger::decode(value);
        });
    });
    // As with the names, a trigger that arrives together with an error is dropped.
    if (error) trigger.reset();
    handScheduleError(kMethod, error, out, !trigger);
    return trigger;
}

// Returns a copy made under the lock, so the caller can use it after the mutex is released.
std::optional<ns::Date> OCMaintenanceWindow::start() const {
    std::lock_guard lock(mutex_);
    return start_;
}

std::optional<ns::Date> OCMaintenanceWindow::stop() const {
    std::lock_guard lock(mutex_);
    return stop_;
}

void OCMaintenanceWindow::setStart(std::optional<ns::Date> start) {
    std::lock_guard lock(mutex_);
    start_ = start;
}

void OCMaintenanceWindow::setStop(std::optional<ns::Date> stop) {
    std::lock_guard lock(mutex_);
    stop_ = stop;
}

OCMaintenanceWindow& OCMaintenanceWindow::operator=(const OCMaintenanceWindow& other) {
    if (this != &other) {
        // The other window is read through its own locking getters before this one's mutex is
        // taken. Two mutexes are never held at once, so a = b on one thread and b = a on another
        // can't deadlock.
        auto start = other.start();
        auto stop = other.stop();
        std::lock_guard lock(mutex_);
        start_ = start;
        stop_ = stop;
    }
    return *this;
}

std::optional<OCMaintenanceWindow> OCMaintenanceWindow::getNextMaintenanceWindow(ns::ErrorPtr* out) {
    static constexpr const char* kMethod = "+[OCMaintenanceWindow getNextMaintenanceWindow:]";
    cframe::Call call(kMethod);
    std::optional<ns::Date> start, stop;
    ns::ErrorPtr error = v1_4Call([&](EngineSDKProtocolv1_4& proxy, bool& replied, ns::ErrorPtr& replyError) {
        proxy.getNextMaintenanceWindow([&](ns::Value first, ns::Value last, ns::ErrorPtr answer) {
            replied = true;
            replyError = std::move(answer);
            // A value that isn't a date leaves that end empty. This isn't an error: the window is
            // still returned, with one or both ends missing.
            if (first.date()) start = *first.date();
            if (last.date()) stop = *last.date();
        });
    });
    if (error) {
        handScheduleError(kMethod, error, out, true);
        return std::nullopt;
    }
    // A mutex can't be copied or moved, so the class's copy constructor carries over just the two
    // dates and the returned window has a mutex of its own.
    return OCMaintenanceWindow(start, stop);
}

}  // namespace bxEngineSDK

uint32_t EnableSchedule(QVNullTerminatedString scheduleName) {
    bxEngineSDK::cframe::Call call("uint32_t EnableSchedule(QVNullTerminatedString)");
    // Must come first, as building a std::string from a null pointer is undefined behaviour.
    if (!scheduleName) return QV_E_POINTER;
    const ns::Dictionary reply = bxEngineSDK::enableSchedule(scheduleName);
    auto error = reply.find("Error");
    // Success needs an "Error" entry that is present and zero; a reply without the entry counts as
    // a failed call.
    return error != reply.end() && error->second.int64Value() == 0 ? QV_SUCCESS : QV_E_CALL_FAILED;
}

uint32_t GetSchedules(QVScheduleType type, QVNullTerminatedStringArray** names) {
    bxEngineSDK::cframe::Call call("uint32_t GetSchedules(enum QVScheduleType, QVNullTerminatedStringArray **)");
    if (!names) return QV_E_POINTER;
    ns::ErrorPtr error;
    auto listed = bxEngineSDK::OCSchedules::getSchedules(int32_t(type), &error);
    // On failure `*names` is left unwritten, so the caller must go by the status code before
    // reading it.
    if (error) {
        bxEngineSDK::cframe::log(oslog::Type::Error, "GetSchedules: error " + bxEngineSDK::cframe::errorText(error));
        return QV_E_CALL_FAILED;
    }
    *names = bxEngineSDK::helperAllocQVNullTerminatedStringArray(listed.value_or(std::vector<std::string>{}));
    return QV_SUCCESS;
}

uint32_t GetScheduleNextTrigger(QVNullTerminatedString scheduleName, QVScheduleTrigger* trigger) {
    bxEngineSDK::cframe::Call call("uint32_t GetScheduleNextTrigger(QVNullTerminatedString, QVScheduleTrigger *)");
    if (!scheduleName || !trigger) return QV_E_POINTER;
    ns::ErrorPtr error;
    auto next = bxEngineSDK::OCSchedules::getScheduleNextTrigger(scheduleName, &error);
    // A missing trigger fails the call even when no error came with it, which also guards the
    // dereferences below.
    if (error || !next) {
        bxEngineSDK::cframe::log(oslog::Type::Error,
                                 "GetScheduleNextTrigger: error " + bxEngineSDK::cframe::errorText(error));
        return QV_E_COMMUNICATION;
    }
    trigger->triggerType = next->triggerType();
    trigger->runTicks = next->runTicks();
    return QV_SUCCESS;
}

uint32_t GetNextMaintenanceWindow(uint64_t* start, uint64_t* end) {
    bxEngineSDK::cframe::Call call("uint32_t GetNextMaintenanceWindow(uint64_t *, uint64_t *)");
    ns::ErrorPtr error;
    auto window = bxEngineSDK::OCMaintenanceWindow::getNextMaintenanceWindow(&error);
    if (error) {
        bxEngineSDK::cframe::log(oslog::Type::Error,
                                 "GetNextMaintenanceWindow: error " + bxEngineSDK::cframe::errorText(error));
        return QV_MAINTENANCE_WINDOW_FAILED;
    }
    if (window) {
        // Either pointer may be null if the caller doesn't want that end. An end the daemon gave
        // no date for isn't written either, yet the call still succeeds: with a start but no stop,
        // `*end` keeps its earlier value. Callers who need to notice this should set both outputs
        // beforehand.
        if (auto date = window->start(); start && date) *start = bxEngineSDK::wholeSecondTicks(*date);
        if (auto date = window->stop(); end && date) *end = bxEngineSDK::wholeSecondTicks(*date);
    }
    return QV_SUCCESS;
}
