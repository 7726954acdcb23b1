#pragma once
// The calendar trigger fires once on every scheduled day at the start boundary's time of day; a day
// filter (CScheduleBase) decides which days are scheduled: chosen weekdays, chosen days of chosen months,
// or chosen weekdays in chosen weeks of chosen months, the last two optionally shifted by whole days.
// Calendar arithmetic is the proleptic Gregorian calendar of the date library on days since 1970-01-01.

#include <cstdint>
#include <memory>
#include <string>

#include "Common/AgentKit/scheduler/Trigger.h"

namespace ak::scheduler {

// Bit d for weekday d (0 Sunday to 6 Saturday).
class CDaysOfWeekMask {
public:
    static const char* const dayNames[7];
    // The first day name equal to the text ignoring case (after canonical decomposition); others ignored.
    void Allow(const char* dayName);
    bool IsDayAllowed(int dayOfWeek) const;
    uint32_t GetMask() const { return m_mask; }

private:
    uint32_t m_mask = 0;
};

// Bit m-1 for month m (1 January).
class CMonthsMask {
public:
    static const char* const monthNames[12];
    void Allow(const char* monthName);
    bool IsMonthAllowed(int month) const;
    uint32_t GetMask() const { return m_mask; }

private:
    uint32_t m_mask = 0;
};

// Bit d-1 for day d of the month (1 to 31; others ignored).
class CDaysOfMonthMask {
public:
    void Allow(int day);
    bool IsDayAllowed(int day) const;

private:
    uint32_t m_mask = 0;
};

// Bit w-1 for week w of the month: days 1-7 are week 1, ... 22-28 week 4; week 5 ("last") is the last
// seven days of the month, so a last-week weekday exists in every month. 1 to 12 are accepted, only 1 to
// 5 have an effect.
class CWeeksOfMonthMask {
public:
    void Allow(int week);
    bool IsDayOfMonthInAllowedWeek(const pk::CUtcDateTime& time) const;

private:
    uint32_t m_mask = 0;
};

class CScheduleBase {
public:
    virtual ~CScheduleBase() = default;
    virtual bool IsDayScheduled(const pk::CUtcDateTime& time) const = 0;
};

class CWeeklySchedule : public CScheduleBase {
public:
    explicit CWeeklySchedule(const CDaysOfWeekMask& days) : m_days(days) {}
    bool IsDayScheduled(const pk::CUtcDateTime& time) const override;

private:
    CDaysOfWeekMask m_days;
};

// A day D is scheduled when D minus the offset days is an allowed day of an allowed month.
class CMonthlySchedule : public CScheduleBase {
public:
    CMonthlySchedule(const CDaysOfMonthMask& days, const CMonthsMask& months, int32_t offsetDays)
        : m_days(days), m_months(months), m_offsetDays(offsetDays) {}
    bool IsDayScheduled(const pk::CUtcDateTime& time) const override;

private:
    CDaysOfMonthMask m_days;
    CMonthsMask m_months;
    int32_t m_offsetDays;
};

// A day D is scheduled when D minus the offset days is an allowed weekday in an allowed week of an
// allowed month.
class CMonthlyDayOfWeekSchedule : public CScheduleBase {
public:
    CMonthlyDayOfWeekSchedule(const CWeeksOfMonthMask& weeks, const CDaysOfWeekMask& days, const CMonthsMask& months,
                              int32_t offsetDays)
        : m_weeks(weeks), m_days(days), m_months(months), m_offsetDays(offsetDays) {}
    bool IsDayScheduled(const pk::CUtcDateTime& time) const override;

private:
    CWeeksOfMonthMask m_weeks;
    CDaysOfWeekMask m_days;
    CMonthsMask m_months;
    int32_t m_offsetDays;
};

class CCalendarTrigger : public CTrigger {
public:
    // A repetition of 1 second or more throws pk::CArgumentException.
    CCalendarTrigger(std::string name, const pk::CUtcDateTime& startBoundary, int64_t repetitionIntervalSeconds);

    void SetSchedule(std::unique_ptr<CScheduleBase> schedule) { m_schedule = std::move(schedule); }
    // False without a filter; a local trigger judges the day in local time.
    bool IsDayScheduled(const pk::CUtcDateTime& time) const;
    // Moves the next trigger time on by whole days to the first scheduled day among it and the 365 days
    // after it; "never" when there is none.
    void AdvanceNextTriggerToNextScheduledDay();

    void CalculateNextTriggerTime() override;

protected:
    void InitialCalculation(int64_t offsetSeconds) override;

private:
    std::unique_ptr<CScheduleBase> m_schedule;
};

}  // namespace ak::scheduler
