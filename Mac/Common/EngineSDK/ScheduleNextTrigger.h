// ScheduleNextTrigger: when a schedule runs next, as the daemon answers an engine's question about it. The
// daemon and the engine SDK framework compile this one class; it travels as a secure-coding value whose
// run date is written as .NET ticks (100-nanosecond units since 0001-01-01 UTC).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "Frameworks/Foundation/Value.h"
#include "Frameworks/XPC/NSXPCInterface.h"

class ScheduleNextTrigger {
public:
    static constexpr std::string_view kClassName = "ScheduleNextTrigger";
    static constexpr std::string_view kTriggerTypeKey = "nextTriggerType";
    static constexpr std::string_view kRunDateTimeKey = "nextRunDateTime";
    // Ticks from 0001-01-01 to 1970-01-01.
    static constexpr uint64_t kUnixEpochTicks = 621355968000000000ULL;

    // 1: runDate holds the next run; 0: there is none (a boot trigger).
    enum TriggerType : int32_t { kNoRunTime = 0, kRunTime = 1 };

    ScheduleNextTrigger() = default;
    static ScheduleNextTrigger initWithTrigger(int32_t triggerType, std::optional<ns::Date> runDate) {
        ScheduleNextTrigger trigger;
        trigger.triggerType_ = triggerType;
        trigger.runDate_ = runDate;
        return trigger;
    }

    int32_t triggerType() const { return triggerType_; }
    void setTriggerType(int32_t triggerType) { triggerType_ = triggerType; }
    const std::optional<ns::Date>& runDate() const { return runDate_; }
    void setRunDate(std::optional<ns::Date> runDate) { runDate_ = runDate; }
    // runDate as ticks, rounded half away from zero; 0 without a date (and for one before year 1).
    uint64_t runTicks() const;

    // The date of a tick count, in double precision (0 is 0001-01-01).
    static ns::Date dateOfTicks(uint64_t ticks);
    // The same, but nullopt for 0 ("no date"), as the coded run time reads.
    static std::optional<ns::Date> dateFromTicks(uint64_t ticks);

    // A coded object: the trigger type as a 32-bit integer, runTicks as an unsigned number (0 without a date).
    ns::Value encode() const;
    // nullopt for another class or a field of the wrong kind (a trigger type that is no 32-bit integer, a
    // run time that is no number); absent fields decode as 0 and no date, unknown ones are ignored.
    static std::optional<ScheduleNextTrigger> decode(const ns::Value& value);
    // Makes the class known to the XPC coder (once; the interface that carries it calls this).
    static void registerForXPC();

    friend bool operator==(const ScheduleNextTrigger&, const ScheduleNextTrigger&) = default;

private:
    int32_t triggerType_ = kNoRunTime;
    std::optional<ns::Date> runDate_;
};
