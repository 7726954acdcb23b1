// Day filters and the calendar trigger on a fake clock.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>

#include "Common/AgentKit/scheduler/CalendarTrigger.h"
#include "Common/AgentKit/scheduler/tests/SchedulerTestSupport.h"
#include "Common/PlatformKit/core/Exception.h"

namespace ak::scheduler {
namespace {

using schedtest::T;
using schedtest::Text;
// Drives a calendar trigger over weekly, day-of-month and week-of-month schedules and checks the
// times it picks. Small helpers build masks from names or numbers, a schedule wraps the masks, and
// Calendar() hands the schedule to a trigger. A test sets the fixture's clock, lets the trigger
// calculate its first time from that clock and the start boundary, then reports a launch through
// SetTriggeredTime() to move it on. The clock has to be set before the calculation that depends on
// it. A schedule with no day to offer shows up as the maximum date-time, kept here as a constant.
const pk::CUtcDateTime kNever = pk::CUtcDateTime::MaxValue();

// Allow() ignores a name it does not know, so a misspelt day here gives a smaller or empty mask
// and a trigger that never fires, not an error.
CDaysOfWeekMask Days(std::initializer_list<const char*> names) {
    CDaysOfWeekMask mask;
    for (const char* name : names) mask.Allow(name);
    return mask;
}

CMonthsMask AllMonths() {
    CMonthsMask months;
    // Taking the names from the mask's own table means that no month can be lost to a spelling
    // slip.
    for (const char* name : CMonthsMask::monthNames) months.Allow(name);
    return months;
}

// Week 5 stands for the last seven days of the month, not for days 29 to 31. Numbers such as 6 or
// 12 leave the mask as it was.
CWeeksOfMonthMask Weeks(std::initializer_list<int> weeks) {
    CWeeksOfMonthMask mask;
    for (int w : weeks) mask.Allow(w);
    return mask;
}

CDaysOfMonthMask DaysOfMonth(std::initializer_list<int> days) {
    CDaysOfMonthMask mask;
    for (int d : days) mask.Allow(d);
    return mask;
}

// A start with a trailing Z makes a UTC trigger, one without it a local trigger. The 0 is the
// repetition interval, since a positive one makes the constructor throw. The schedule's ownership
// passes to the trigger, and a null schedule is accepted.
std::unique_ptr<CCalendarTrigger> Calendar(const char* start, std::unique_ptr<CScheduleBase> schedule) {
    auto trigger = std::make_unique<CCalendarTrigger>("calendar", T(start), 0);
    trigger->SetSchedule(std::move(schedule));
    return trigger;
}

class CalendarTriggerTest : public schedtest::SchedulerTest {};

TEST_F(CalendarTriggerTest, FirstCalculationAndTheLaunchAfterIt) {
    struct Case {
        const char* name;
        const char* start;
        const char* now;
        // A factory and not a ready schedule: the loop sees each case as const, and a unique_ptr
        // could not be moved out of it.
        std::function<std::unique_ptr<CScheduleBase>()> schedule;
        // Example: for day 31 seen from 1 April, April has 30 days, so the first time is 31 May.
        // After that launch June is passed over as well, which gives 31 July.
        const char* first;        // after the initial calculation
        const char* afterLaunch;  // after a launch at the first time; null: not checked
    } cases[] = {
        {"Monday and Thursday", "2024-01-01T03:00:00Z", "2024-01-10T12:00:00Z",
         [] {
             return std::make_unique<CWeeklySchedule>(Days({"Monday", "Thursday"}));
         },
         "2024-01-11T03:00:00.0000000Z", "2024-01-15T03:00:00.0000000Z"},
        {"future boundary on a refused day", "2024-01-13T05:00:00Z", "2024-01-10T12:00:00Z",
         [] { return std::make_unique<CWeeklySchedule>(Days({"Monday"})); }, "2024-01-15T05:00:00.0000000Z",
         "2024-01-22T05:00:00.0000000Z"},
        {"day 31 from April 1", "2024-01-01T06:00:00Z", "2024-04-01T12:00:00Z",
         [] { return std::make_unique<CMonthlySchedule>(DaysOfMonth({31}), AllMonths(), 0); },
         "2024-05-31T06:00:00.0000000Z", "2024-07-31T06:00:00.0000000Z"},
        {"last Friday in February of a leap year", "2024-02-01T09:00:00Z", "2024-02-01T12:00:00Z",
         [] { return std::make_unique<CMonthlyDayOfWeekSchedule>(Weeks({5}), Days({"Friday"}), AllMonths(), 0); },
         "2024-02-23T09:00:00.0000000Z", "2024-03-29T09:00:00.0000000Z"},
        {"last Friday on the 26th (April 2024)", "2024-04-01T09:00:00Z", "2024-04-01T12:00:00Z",
         [] { return std::make_unique<CMonthlyDayOfWeekSchedule>(Weeks({5}), Days({"Friday"}), AllMonths(), 0); },
         "2024-04-26T09:00:00.0000000Z", "2024-05-31T09:00:00.0000000Z"},
        {"the day before the first: the last day of the month", "2024-01-01T06:00:00Z", "2024-02-10T12:00:00Z",
         [] { return std::make_unique<CMonthlySchedule>(DaysOfMonth({1}), AllMonths(), -1); },
         "2024-02-29T06:00:00.0000000Z", "2024-03-31T06:00:00.0000000Z"},
        {"second Tuesday plus three days", "2024-01-01T06:00:00Z", "2024-01-01T12:00:00Z",
         [] { return std::make_unique<CMonthlyDayOfWeekSchedule>(Weeks({2}), Days({"Tuesday"}), AllMonths(), 3); },
         "2024-01-12T06:00:00.0000000Z", "2024-02-16T06:00:00.0000000Z"},
        {"the boundary's fraction is dropped, the reference's kept", "2024-01-01T03:00:00.5Z",
         "2024-01-10T02:59:59.25Z", [] { return std::make_unique<CWeeklySchedule>(Days({"Wednesday"})); },
         "2024-01-10T03:00:00.2500000Z", nullptr},
    };
    for (const auto& c : cases) {
        clock_.Set(c.now);
        auto trigger = Calendar(c.start, c.schedule());
        // The boundary supplies the time of day and the schedule the date. With offset -1 on day
        // 1, a clock at 10 February finds 1 March minus one day, 29 February. With offset 3, the
        // second Tuesday, 9 January, becomes Friday the 12th.
        trigger->CalculateInitialTriggerTime(false, 0);
        EXPECT_EQ(Text(trigger->GetNextTriggerTime()), c.first) << c.name;
        if (!c.afterLaunch) continue;
        // Reporting the planned time itself as the launch must give a strictly later day, or the
        // trigger would fire twice for one date.
        trigger->SetTriggeredTime(trigger->GetNextTriggerTime());
        EXPECT_EQ(Text(trigger->GetNextTriggerTime()), c.afterLaunch) << c.name;
    }
}

TEST_F(CalendarTriggerTest, NoScheduledDayWithinAYearIsNever) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<CScheduleBase>()> schedule;
    } cases[] = {
        {"no filter", [] { return nullptr; }},
        {"no day allowed", [] { return std::make_unique<CWeeklySchedule>(CDaysOfWeekMask()); }},
        {"30 February",
         [] {
             CMonthsMask february;
             // The day and the month are each valid alone, but no February has a 30th, so the
             // search has to give up by itself and not run on.
             february.Allow("February");
             return std::make_unique<CMonthlySchedule>(DaysOfMonth({30}), february, 0);
         }},
        {"week 6 has no effect",
         [] {
             // Both week numbers are ignored, which leaves an empty week mask, so the allowed
             // Fridays and months have nothing to combine with.
             return std::make_unique<CMonthlyDayOfWeekSchedule>(Weeks({6, 12}), Days({"Friday"}), AllMonths(), 0);
         }},
        // Shifts beyond the tick range are "never" rather than an overflow.
        {"offset of 10^8 days",
         [] { return std::make_unique<CMonthlySchedule>(DaysOfMonth({1}), AllMonths(), 100'000'000); }},
        {"offset of -2^31 days",
         [] {
             // With all five weeks allowed every Friday qualifies, so the offset alone is what
             // makes this case "never".
             return std::make_unique<CMonthlyDayOfWeekSchedule>(Weeks({1, 2, 3, 4, 5}), Days({"Friday"}), AllMonths(),
                                                                std::numeric_limits<int32_t>::min());
         }},
        {"offset of 2^31-1 days",
         [] {
             return std::make_unique<CMonthlySchedule>(DaysOfMonth({1}), AllMonths(),
                                                       std::numeric_limits<int32_t>::max());
         }},
    };
    for (const auto& c : cases) {
        // The boundary lies in the past and is the same for all cases, so the schedule alone
        // decides the result.
        auto trigger = Calendar("2024-01-01T03:00:00Z", c.schedule());
        trigger->CalculateInitialTriggerTime(false, 0);
        EXPECT_EQ(trigger->GetNextTriggerTime(), kNever) << c.name;
    }
}

TEST_F(CalendarTriggerTest, LastWeekIsTheLastSevenDaysOfTheMonth) {
    // Both filters allow Friday in all months and differ in the week alone. A day can belong to
    // both: 25 October is in the last seven days (25 to 31) and also in the fourth week (22 to
    // 28).
    const CMonthlyDayOfWeekSchedule last(Weeks({5}), Days({"Friday"}), AllMonths(), 0);
    const CMonthlyDayOfWeekSchedule fourth(Weeks({4}), Days({"Friday"}), AllMonths(), 0);
    struct Case {
        const char* day;
        bool inLast, inFourth;
    } cases[] = {
        {"2024-03-29T00:00:00Z", true, false},   // the 29th
        {"2024-10-25T00:00:00Z", true, true},    // the 25th of a 31-day month is its last Friday
        {"2023-02-24T00:00:00Z", true, true},    // a non-leap February
        {"2024-02-23T00:00:00Z", true, true},    // a leap February: 23 to 29
        {"2024-03-22T00:00:00Z", false, true},   // a week before the last Friday
        {"2024-05-31T00:00:00Z", true, false},   // the 31st
        {"2024-03-28T00:00:00Z", false, false},  // a Thursday
    };
    for (const auto& c : cases) {
        // The schedule is asked directly about a day, so neither the clock nor a start boundary
        // plays a part.
        EXPECT_EQ(last.IsDayScheduled(T(c.day)), c.inLast) << c.day;
        EXPECT_EQ(fourth.IsDayScheduled(T(c.day)), c.inFourth) << c.day;
    }
    // Every month of a year has its last Friday.
    auto trigger = Calendar("2023-01-01T09:00:00Z",
                            std::make_unique<CMonthlyDayOfWeekSchedule>(Weeks({5}), Days({"Friday"}), AllMonths(), 0));
    clock_.Set("2023-01-01T12:00:00Z");
    trigger->CalculateInitialTriggerTime(false, 0);
    // A set, so that a month reached twice counts once. If one month of 2023 were skipped, the
    // twelfth launch would land in January 2024, which is already present, and the size would be
    // 11.
    std::set<unsigned> months;
    for (int i = 0; i < 12; ++i) {
        months.insert(trigger->GetNextTriggerTime().GetMonth());
        trigger->SetTriggeredTime(trigger->GetNextTriggerTime());
    }
    EXPECT_EQ(months.size(), 12u);
}

TEST_F(CalendarTriggerTest, NamesAreMatchedIgnoringCaseAndOthersIgnored) {
    CDaysOfWeekMask days;
    // A name has to match as a whole: neither a prefix such as "Mon" nor a longer word such as
    // "Mondays" counts.
    for (const char* name : {"monday", "THURSDAY", "Mondays", "Mon", "", "Sonntag"}) days.Allow(name);
    days.Allow(nullptr);
    // Monday is bit 1 and Thursday bit 4, so the mask is 2 + 16 = 18.
    EXPECT_EQ(days.GetMask(), (1u << 1) | (1u << 4));
    CMonthsMask months;
    for (const char* name : {"february", "DECEMBER", "Febr", "Dezember"}) months.Allow(name);
    // Month bits count from 0 for January: February is bit 1 and December bit 11, 2 + 2048 = 2050.
    EXPECT_EQ(months.GetMask(), (1u << 1) | (1u << 11));
    // Indexes just outside 0 to 6 must answer false and not reach past the mask.
    EXPECT_FALSE(days.IsDayAllowed(-1));
    EXPECT_FALSE(days.IsDayAllowed(7));
    EXPECT_FALSE(months.IsMonthAllowed(0));
    EXPECT_FALSE(months.IsMonthAllowed(13));
    CDaysOfMonthMask monthDays;
    // Of these only 31 is a day of a month; the other three must leave the mask untouched.
    for (int d : {0, 31, 32, -1}) monthDays.Allow(d);
    EXPECT_TRUE(monthDays.IsDayAllowed(31));
    EXPECT_FALSE(monthDays.IsDayAllowed(0));
    EXPECT_FALSE(monthDays.IsDayAllowed(32));
}

TEST_F(CalendarTriggerTest, RepetitionIsRefused) {
    for (int64_t repetition : {int64_t(1), int64_t(60), std::numeric_limits<int64_t>::max()}) {
        try {
            CCalendarTrigger trigger("calendar", T("2024-01-01T03:00:00Z"), repetition);
            // Reached only when the constructor did not throw. Without this line an accepted
            // interval would pass unnoticed.
            ADD_FAILURE() << repetition << " was accepted";
        } catch (const pk::CArgumentException& e) {
            // The text is compared in full, nested quotes included, so a change of wording in the
            // constructor has to be made here too.
            EXPECT_EQ(e.GetErrorMessage(),
                      "'Non-zero value not supported at this time': parameter name: '\"repetitionIntervalSeconds\"'");
            EXPECT_EQ(e.GetFunctionName(), "CCalendarTrigger");
        }
    }
    // Zero and a negative interval both construct; the refusal starts at 1.
    for (int64_t repetition : {int64_t(0), int64_t(-1)})
        EXPECT_NO_THROW(CCalendarTrigger("calendar", T("2024-01-01T03:00:00Z"), repetition));
}

TEST_F(CalendarTriggerTest, LocalTriggerJudgesTheDayInLocalTime) {
    // The two triggers differ only in the Z of their start, which decides whose calendar day is
    // judged.
    auto local = Calendar("2024-01-01T00:30:00", std::make_unique<CWeeklySchedule>(Days({"Monday"})));
    auto utc = Calendar("2024-01-01T00:30:00Z", std::make_unique<CWeeklySchedule>(Days({"Monday"})));
    // Sunday 23:30 UTC is Monday 00:30 in Central Europe.
    EXPECT_TRUE(local->IsDayScheduled(T("2024-01-14T23:30:00Z")));
    // In UTC the same instant is still Sunday the 14th, so a Monday filter refuses it.
    EXPECT_FALSE(utc->IsDayScheduled(T("2024-01-14T23:30:00Z")));
    clock_.Set("2024-01-10T12:00:00Z");
    local->CalculateInitialTriggerTime(false, 0);
    // The next local Monday is 15 January, and 00:30 there is 23:30 UTC on the day before.
    EXPECT_EQ(Text(local->GetNextTriggerTime()), "2024-01-14T23:30:00.0000000Z");
}

TEST_F(CalendarTriggerTest, LocalTriggerKeepsItsUtcTimeAcrossDaylightSavingUntilCalculatedAfresh) {
    // All seven days are allowed, so the weekday filter cannot hide a shift in the time of day.
    CWeeklySchedule every(Days({"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"}));
    auto trigger = Calendar("2024-03-01T02:30:00", std::make_unique<CWeeklySchedule>(every));
    clock_.Set("2024-03-29T12:00:00Z");
    trigger->CalculateInitialTriggerTime(false, 0);
    EXPECT_EQ(Text(trigger->GetNextTriggerTime()), "2024-03-30T01:30:00.0000000Z");  // 02:30 CET
    // The next time is found by adding a whole UTC day: 01:30 UTC stays 01:30 UTC, although the
    // local offset grew from one hour to two at 01:00 UTC on 31 March.
    trigger->SetTriggeredTime(T("2024-03-30T01:30:00Z"));
    EXPECT_EQ(Text(trigger->GetNextTriggerTime()), "2024-03-31T01:30:00.0000000Z");  // 03:30 CEST, as written
    clock_.Set("2024-03-31T12:00:00Z");
    // A fresh calculation goes back to the boundary's local 02:30 and applies the offset of two
    // hours, hence 00:30 UTC.
    trigger->CalculateInitialTriggerTime(true, 0);
    EXPECT_EQ(Text(trigger->GetNextTriggerTime()), "2024-04-01T00:30:00.0000000Z");  // 02:30 CEST
}

TEST_F(CalendarTriggerTest, ALaunchLongAfterSkipsTheMissedDays) {
    auto trigger = Calendar("2024-01-01T03:00:00Z", std::make_unique<CWeeklySchedule>(Days({"Monday", "Thursday"})));
    trigger->CalculateInitialTriggerTime(false, 0);
    EXPECT_EQ(Text(trigger->GetNextTriggerTime()), "2024-01-11T03:00:00.0000000Z");
    // The scheduled days between 11 January and this launch are not caught up. The search goes on
    // from the launch, and the next time keeps the boundary's 03:00, not the launch's 10:00.
    trigger->SetTriggeredTime(T("2024-02-07T10:00:00Z"));  // a Wednesday, weeks later
    EXPECT_EQ(Text(trigger->GetNextTriggerTime()), "2024-02-08T03:00:00.0000000Z");
}

}  // namespace
}  // namespace ak::scheduler
