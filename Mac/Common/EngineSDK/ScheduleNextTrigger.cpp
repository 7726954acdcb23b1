/*
 * Converts a run date to a tick count and back, and carries it with the trigger type as a coded
 * object. A count of 0 means "no date" in both directions, so a date that cannot be expressed in
 * ticks comes back as none.
 */
#include "Mac/Common/EngineSDK/ScheduleNextTrigger.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace {

constexpr double kTicksPerSecond = 10'000'000.0;

// A run time's number as the platform's unsigned reading of it takes it: integers by their bits, a real
// truncated (0 when no 64-bit integer holds it).
uint64_t unsignedValue(const ns::Value& number) {
    // The unsigned reading comes first so that values above the int64_t maximum survive; a
    // negative integer then wraps, -1 becoming 18446744073709551615.
    if (const auto value = number.uint64Value()) return *value;
    if (const auto value = number.int64Value()) return static_cast<uint64_t>(*value);
    return 0;
}

}  // namespace

uint64_t ScheduleNextTrigger::runTicks() const {
    if (!runDate_) return 0;
    // One second after the Unix epoch gives 621355968010000000. Doubles of this size are 128 ticks
    // apart, so steps finer than 12.8 microseconds are lost.
    const double ticks =
        std::round(runDate_->timeIntervalSince1970() * kTicksPerSecond + static_cast<double>(kUnixEpochTicks));
    // Dates outside what the count can hold (or not a number) are no run time it can name.
    if (!(ticks >= 0) || ticks >= 18446744073709551616.0) return 0;
    return static_cast<uint64_t>(ticks);
}

std::optional<ns::Date> ScheduleNextTrigger::dateFromTicks(uint64_t ticks) {
    if (ticks == 0) return std::nullopt;
    return dateOfTicks(ticks);
}

// Each branch subtracts the smaller count from the larger, since an unsigned difference would wrap
// for dates before 1970. Tick 0 gives -62135596800 seconds.
ns::Date ScheduleNextTrigger::dateOfTicks(uint64_t ticks) {
    // The difference is taken exactly before it becomes a double.
    const double seconds = ticks >= kUnixEpochTicks ? static_cast<double>(ticks - kUnixEpochTicks) / kTicksPerSecond
                                                    : -static_cast<double>(kUnixEpochTicks - ticks) / kTicksPerSecond;
    return ns::Date::dateWithTimeIntervalSince1970(seconds);
}

ns::Value ScheduleNextTrigger::encode() const {
    return ns::Value(ns::CodedObject{std::string(kClassName),
                                     ns::Dictionary{{std::string(kTriggerTypeKey), ns::Value(triggerType_)},
                                                    {std::string(kRunDateTimeKey), ns::Value(runTicks())}}});
}

std::optional<ScheduleNextTrigger> ScheduleNextTrigger::decode(const ns::Value& value) {
    const ns::CodedObject* object = value.object();
    if (!object || object->className != kClassName) return std::nullopt;
    ScheduleNextTrigger trigger;
    if (const auto found = object->fields.find(kTriggerTypeKey); found != object->fields.end()) {
        if (!found->second.isInteger()) return std::nullopt;
        const auto type = found->second.int64Value();
        // Checked before the narrowing cast. Values outside the enum, such as 5, are still
        // accepted.
        if (!type || *type < std::numeric_limits<int32_t>::min() || *type > std::numeric_limits<int32_t>::max())
            return std::nullopt;
        trigger.triggerType_ = static_cast<int32_t>(*type);
    }
    if (const auto found = object->fields.find(kRunDateTimeKey); found != object->fields.end()) {
        // Looser than the trigger type: a real number is accepted here as well.
        if (!found->second.isNumber()) return std::nullopt;
        trigger.runDate_ = dateFromTicks(unsignedValue(found->second));
    }
    return trigger;
}

void ScheduleNextTrigger::registerForXPC() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        ns::registerSecureCodingClass(std::string(kClassName), [](const ns::CodedObject& object) {
            return decode(ns::Value(object)).has_value();
        });
    });
}
