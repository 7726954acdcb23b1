/*
 * Works out when a calendar trigger fires next by first fixing a time of day and then searching
 * for a permitted day. InitialCalculation derives a candidate from the start boundary and the
 * clock; CalculateNextTriggerTime moves an already fired one past the last firing. Both leave it
 * in m_nextTriggerTime for AdvanceNextTriggerToNextScheduledDay, which asks the day filter about
 * one day after another. The filters reduce a time to its weekday or civil date and test that
 * against bit masks. The schedule must be set before either calculation, since without one the
 * result is the maximum time, "never", which later calculations keep.
 */
#include "Common/AgentKit/scheduler/CalendarTrigger.h"

#include <date/date.h>

#include <limits>

#include "Common/AgentKit/scheduler/Clock.h"
#include "Common/AgentKit/scheduler/SchedulerTime.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"

namespace ak::scheduler {

namespace {

// Counts the starting day too, so a yearly date is still found across a leap day: from 2 January
// 2024 the next 1 January is 365 days on, the last day tested.
constexpr int kDaysTested = 366;

// Division in C++ truncates toward zero; rounding down puts times before 1970 in their own day, so
// one tick before the epoch is day -1, not day 0.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t DaysSinceEpoch(const pk::CUtcDateTime& time) { return FloorDiv(time.GetTicks(), kTicksPerDay); }

// The day is rounded down, so the result is never negative, even before 1970; fractions of a
// second are dropped.
int64_t SecondsOfDay(const pk::CUtcDateTime& time) {
    return (time.GetTicks() - DaysSinceEpoch(time) * kTicksPerDay) / pk::CUtcDateTime::TicksPerSecond;
}

// Day 0 was a Thursday, hence the 4. The second modulo handles earlier days: day -5 gives -1, then
// 6, a Saturday.
int WeekdayOf(const pk::CUtcDateTime& time) { return static_cast<int>(((DaysSinceEpoch(time) + 4) % 7 + 7) % 7); }

date::year_month_day CivilDate(const pk::CUtcDateTime& time) {
    return date::year_month_day{date::sys_days{date::days{DaysSinceEpoch(time)}}};
}

// The time moved back by the offset; "never" when that leaves the tick range.
pk::CUtcDateTime ShiftBack(const pk::CUtcDateTime& time, int32_t offsetDays) {
    // Widened before the negation and the product, as a large offset in ticks may not fit 64 bits.
    return AddTicks(time, -static_cast<__int128>(offsetDays) * kTicksPerDay);
}

bool IsMax(const pk::CUtcDateTime& time) { return time.GetTicks() == std::numeric_limits<int64_t>::max(); }

}  // namespace

// ---- masks

const char* const CDaysOfWeekMask::dayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};

const char* const CMonthsMask::monthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};

void CDaysOfWeekMask::Allow(const char* dayName) {
    if (!dayName) return;
    for (int d = 0; d < 7; ++d) {
        if (pk::CString::UnicodeNfdCaseInsensitiveCompare(dayNames[d], dayName) == 0) {
            m_mask |= 1u << d;
            return;
        }
    }
}

bool CDaysOfWeekMask::IsDayAllowed(int dayOfWeek) const {
    return dayOfWeek >= 0 && dayOfWeek <= 6 && (m_mask & (1u << dayOfWeek)) != 0;
}

void CMonthsMask::Allow(const char* monthName) {
    if (!monthName) return;
    for (int m = 0; m < 12; ++m) {
        if (pk::CString::UnicodeNfdCaseInsensitiveCompare(monthNames[m], monthName) == 0) {
            m_mask |= 1u << m;
            return;
        }
    }
}

bool CMonthsMask::IsMonthAllowed(int month) const {
    return month >= 1 && month <= 12 && (m_mask & (1u << (month - 1))) != 0;
}

void CDaysOfMonthMask::Allow(int day) {
    if (day >= 1 && day <= 31) m_mask |= 1u << (day - 1);
}

bool CDaysOfMonthMask::IsDayAllowed(int day) const {
    return day >= 1 && day <= 31 && (m_mask & (1u << (day - 1))) != 0;
}

void CWeeksOfMonthMask::Allow(int week) {
    if (week >= 1 && week <= 12) m_mask |= 1u << (week - 1);
}

bool CWeeksOfMonthMask::IsDayOfMonthInAllowedWeek(const pk::CUtcDateTime& time) const {
    const date::year_month_day ymd = CivilDate(time);
    const int day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    // Days 29 to 31 are left to the last-week test below.
    if (day <= 28 && (m_mask & (1u << ((day - 1) / 7))) != 0) return true;
    // The last week is the last seven days of the month: the same weekday a week later is in the next month.
    const int lastDay = static_cast<int>(
        static_cast<unsigned>(date::year_month_day_last(ymd.year(), date::month_day_last(ymd.month())).day()));
    // In a 30-day month 24 + 7 is 31, so the last week starts on the 24th; days 24 to 28 count as
    // both week 4 and last.
    return (m_mask & (1u << 4)) != 0 && day + 7 > lastDay;
}

// ---- day filters

bool CWeeklySchedule::IsDayScheduled(const pk::CUtcDateTime& time) const {
    return !IsNever(time) && m_days.IsDayAllowed(WeekdayOf(time));
}

bool CMonthlySchedule::IsDayScheduled(const pk::CUtcDateTime& time) const {
    // Day and month are both judged after the shift: with offset -1, 31 January is tested as 1
    // February, so February must be allowed.
    const pk::CUtcDateTime shifted = ShiftBack(time, m_offsetDays);
    if (IsNever(shifted)) return false;
    const date::year_month_day ymd = CivilDate(shifted);
    return m_months.IsMonthAllowed(static_cast<int>(static_cast<unsigned>(ymd.month()))) &&
           m_days.IsDayAllowed(static_cast<int>(static_cast<unsigned>(ymd.day())));
}

bool CMonthlyDayOfWeekSchedule::IsDayScheduled(const pk::CUtcDateTime& time) const {
    const pk::CUtcDateTime shifted = ShiftBack(time, m_offsetDays);
    if (IsNever(shifted)) return false;
    const date::year_month_day ymd = CivilDate(shifted);
    // With offset 3, Friday 17 January 2025 is tested as Tuesday the 14th, in week 2.
    return m_months.IsMonthAllowed(static_cast<int>(static_cast<unsigned>(ymd.month()))) &&
           m_days.IsDayAllowed(WeekdayOf(shifted)) && m_weeks.IsDayOfMonthInAllowedWeek(shifted);
}

// ---- CCalendarTrigger

CCalendarTrigger::CCalendarTrigger(std::string name, const pk::CUtcDateTime& startBoundary,
                                   int64_t repetitionIntervalSeconds)
    : CTrigger(std::move(name), TriggerType::Calendar, startBoundary, repetitionIntervalSeconds) {
    if (repetitionIntervalSeconds >= 1)
        throw pk::CArgumentException("\"repetitionIntervalSeconds\"", "Non-zero value not supported at this time",
                                     "CCalendarTrigger", __FILE__, __LINE__);
}

bool CCalendarTrigger::IsDayScheduled(const pk::CUtcDateTime& time) const {
    if (!m_schedule) return false;
    return m_schedule->IsDayScheduled(m_startBoundary.IsUtc() ? time : time.ToLocalTime());
}

void CCalendarTrigger::AdvanceNextTriggerToNextScheduledDay() {
    if (IsNever(m_nextTriggerTime)) return;
    pk::CUtcDateTime day = m_nextTriggerTime;
    // Whole-day steps keep the UTC time of day; the search also ends if a step leaves the tick
    // range.
    for (int i = 0; i < kDaysTested && !IsNever(day); ++i) {
        if (IsDayScheduled(day)) {
            m_nextTriggerTime = day;
            return;
        }
        day = AddTicks(day, kTicksPerDay);
    }
    m_nextTriggerTime = pk::CUtcDateTime::MaxValue();
}

void CCalendarTrigger::InitialCalculation(int64_t offsetSeconds) {
    pk::CUtcDateTime next = m_startBoundary;
    // A boundary that is not yet past is itself the candidate, and the offset plays no part.
    if (m_startBoundary < Clock().UtcNow()) {
        const pk::CUtcDateTime reference = AddSeconds(UtcOrLocalNow(), offsetSeconds);
        if (IsNever(reference)) {
            next = pk::CUtcDateTime::MaxValue();  // an offset beyond the tick range
        } else {
            // The reference's day at the boundary's time of day, in whole seconds (its fraction stays).
            next = AddSeconds(reference, SecondsOfDay(m_startBoundary) - SecondsOfDay(reference));
            // With a 09:00 boundary and a reference of 10:15:30, the shift of -4530 seconds gives
            // 09:00 that day, already past, so the next day is taken. An exact match stays.
            if (next < reference) next = AddTicks(next, kTicksPerDay);
        }
    }
    m_nextTriggerTime = next.ToUTC();
    AdvanceNextTriggerToNextScheduledDay();
    TraceNextTrigger("Initial Calculation");
}

void CCalendarTrigger::CalculateNextTriggerTime() {
    // A time still ahead of the last firing is pending and is not stepped.
    if (!IsMax(m_nextTriggerTime) && !(m_nextTriggerTime > m_lastTriggerTime)) {
        // Whole days of UTC: after an offset change a local trigger keeps its UTC time of day until it is
        // calculated from scratch. Missed days are skipped.
        const pk::CUtcDateTime next = m_nextTriggerTime.ToUTC();
        // 128 bits keep the difference of two extreme tick values from overflowing.
        const __int128 distance = static_cast<__int128>(m_lastTriggerTime.ToUTC().GetTicks()) - next.GetTicks();
        // The added day makes the result later than the last firing: due on the 10th at 09:00 and
        // last fired on the 12th at 09:00:01, the distance is two whole days, so three are added,
        // giving the 13th.
        m_nextTriggerTime = IsNever(m_lastTriggerTime) ? pk::CUtcDateTime::MaxValue()
                                                       : AddTicks(next, (distance / kTicksPerDay + 1) * kTicksPerDay);
    }
    // Runs for a pending time too, so one whose day the current filter refuses moves on.
    AdvanceNextTriggerToNextScheduledDay();
    TraceNextTrigger("Calculation");
}

}  // namespace ak::scheduler
