// The schedule task document and the maintenance window document: what each builds, and the exact
// message of every refusal.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Ids.h"
#include "Common/AgentKit/scheduler/CalendarTrigger.h"
#include "Common/AgentKit/scheduler/SchedulerXmlHelpers.h"
#include "Common/PlatformKit/core/Exception.h"
#include "SchedulerTestSupport.h"

namespace {

using namespace ak::scheduler;
using schedtest::T;

// Feeds small XML documents to the schedule task reader and the maintenance window reader and
// checks the object or the refusal that comes back. String helpers nest fragments into a whole
// document, so a case spells out just the part it varies, and Bytes turns the text into the buffer
// the readers take. Refusal turns a thrown error into its message, which lets bad documents sit in
// tables beside the expected texts. The fixture supplies the low store and the reboot detection
// that both readers need. Accepted documents are read back through getters, and calendar triggers
// are asked about actual days.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The ids here are compared with the constants of ak::ids in ActionsBecomeTasksInDocumentOrder, so
// a change to the engine or argument id must be made on both sides. Task() uses this action when a
// case does not care about actions.
const std::string kAction =
    "<QVDispatcher engineID=\"B443F8A1-8AF5-4F43-8537-467648FECC4C\" "
    "engineOperationID=\"9D77C15B-2685-4223-8C50-17E989367EB0\" "
    "engineArgumentID=\"tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt\"/>";
const std::string kStart = "<StartBoundary>2024-01-01T10:00:00Z</StartBoundary>";

// The second argument is whatever follows the Triggers element, not just actions: the settings
// cases append a Settings element to it, and an empty string gives a task with no Actions at all.
// Left out, it is one valid action, so a refusal then comes from the triggers.
std::string Task(const std::string& triggers, const std::string& rest = "<Actions>" + kAction + "</Actions>") {
    return "<Task><Triggers>" + triggers + "</Triggers>" + rest + "</Task>";
}
std::string Time(const std::string& children) { return "<TimeTrigger>" + children + "</TimeTrigger>"; }
std::string Calendar(const std::string& children) { return "<CalendarTrigger>" + children + "</CalendarTrigger>"; }
// The start boundary is built in, so the window cases can fail only over Edge or what follows it.
// The Time and Calendar helpers leave it to the caller, because its absence and its position are
// tested there.
std::string Window(const std::string& children) {
    return "<MaintenanceWindowTrigger>" + kStart + children + "</MaintenanceWindowTrigger>";
}
// A complete weekly schedule for Mondays with the one interval that is accepted. The start
// boundary is left out on purpose, since the calendar cases place it before or after this
// fragment.
const std::string kWeekly =
    "<ScheduleByWeek><DaysOfWeek><Monday/></DaysOfWeek><WeeksInterval>1</WeeksInterval></ScheduleByWeek>";

// Gives the message of the refusal, or "(accepted)" when nothing is thrown, which matches no
// expected text and so fails the comparison. Just CInvalidOperationException is caught: an error
// of an unrelated type leaves the helper and fails the test instead of being compared as a
// message.
std::string Refusal(const std::function<void()>& read) {
    try {
        read();
    } catch (const pk::CInvalidOperationException& e) {
        return e.GetErrorMessage();
    }
    return "(accepted)";
}

// Adds the reboot detection to the shared scheduler fixture. GoogleTest builds a new fixture
// object for each test, so no test sees the detection object of another.
class SchedulerXmlTest : public schedtest::SchedulerTest {
protected:
    // Built from store_ and telemetry_, which belong to the base class and therefore exist before
    // this member is initialised and outlive it.
    const CRebootDetection detection_{store_.Low(), telemetry_.Manager()};
};

// Runs a table of documents with the exact message for each. Where a document lacks several things
// the message also fixes the order of the checks: a calendar trigger holding just a RandomDelay
// has neither start nor schedule, and the missing start is what gets reported.
TEST_F(SchedulerXmlTest, RefusedScheduleDocuments) {
    // PT59S is one second under the limit, and PT1M in TimeTriggers is the accepted 60. Text that
    // is no duration, "daily", ends in the same message as a short one. In a calendar trigger the
    // start boundary must come before the schedule: kWeekly followed by kStart is refused as
    // having no start, although the element is there.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {Task(Time(kStart + "<Repetition><Interval>PT59S</Interval></Repetition>")),
         "Repetition must be >= 60 seconds"},
        {Task(Time(kStart + "<Repetition><Interval>daily</Interval></Repetition>")),
         "Repetition must be >= 60 seconds"},
        {Task(Time(kStart + "<Repetition><Other/></Repetition>")), "Missing Interval node"},
        {Task(Time("<RandomDelay>PT1M</RandomDelay>")), "Missing StartBoundary node"},
        {Task(Time(kStart) + "<RegistrationTrigger/>"), "Multiple triggers not allowed"},
        {Task("<Unknown/>"), "No valid triggers found"},
        {Task(""), "No valid triggers found"},
        {Task(Calendar(kWeekly + kStart)), "Missing StartBoundary node"},
        {Task(Calendar("<RandomDelay>PT1M</RandomDelay>")), "Missing StartBoundary node"},
        {Task(Calendar(kStart)), "No Valid schedules found"},
        {Task(Calendar(kStart + "<ScheduleByWeek><DaysOfWeek><Monday/></DaysOfWeek><WeeksInterval>2</WeeksInterval>"
                                "</ScheduleByWeek>")),
         "Scheduler only supports a value of 1 for Weeks Interval node"},
        {Task(Calendar(kStart + "<ScheduleByWeek><DaysOfWeek/><WeeksInterval>1</WeeksInterval></ScheduleByWeek>")),
         "Missing DaysOfWeek node"},
        {Task(Calendar(kStart + "<ScheduleByWeek><DaysOfWeek><Monday/></DaysOfWeek><WeeksInterval/>"
                                "</ScheduleByWeek>")),
         "Missing Weeks Interval node"},
        {Task(Calendar(kStart + "<ScheduleByMonth><Months><May/></Months></ScheduleByMonth>")),
         "Missing DaysOfMonth node"},
        {Task(Calendar(kStart + "<ScheduleByMonth><DaysOfMonth><Day>3</Day></DaysOfMonth></ScheduleByMonth>")),
         "Missing Months node"},
        {Task(Calendar(kStart + "<ScheduleByMonthDayOfWeek><DaysOfWeek><Friday/></DaysOfWeek><Months><May/>"
                                "</Months></ScheduleByMonthDayOfWeek>")),
         "Missing Weeks node"},
        {Task(Calendar(kStart + "<ScheduleByMonthDayOfWeek><Weeks><W>1</W></Weeks><Months><May/></Months>"
                                "</ScheduleByMonthDayOfWeek>")),
         "Missing DaysOfWeek node"},
        {Task(Calendar(kStart + "<ScheduleByMonthDayOfWeek><Weeks><W>1</W></Weeks><DaysOfWeek><Friday/>"
                                "</DaysOfWeek></ScheduleByMonthDayOfWeek>")),
         "Missing Months node"},
        {Task("<BootTrigger><Delay>PT1M</Delay></BootTrigger>"), "Missing StartBoundary node"},
        {Task(Window("<Edge>middle</Edge>")), "Invalid value for 'Edge': middle"},
        {Task(Window("")), "Missing Edge node"},
        {Task(Time(kStart), "<Actions><Other/></Actions>"), "No known actions found in task"},
        {Task(Time(kStart), "<Actions/>"), "No known actions found in task"},
        {"<Task><Settings/></Task>", "Missing Triggers node"},
        {"<Task><Actions>" + kAction + "</Actions></Task>", "Missing Triggers node"},
        {Task(Time(kStart), ""), "Missing Actions node"},
    };
    for (const auto& [document, message] : cases) {
        // The document is captured through an initialiser because C++17 does not let a lambda
        // capture a structured binding by name. The fixture's store_ and detection_ are reached
        // through the captured this.
        EXPECT_EQ(Refusal([&, &document = document] {
                      CreateScheduleItemFromXml("item", Bytes(document), store_.Low(), detection_);
                  }),
                  message)
            << document;
    }
}

// The children of a time trigger may come in any of the orders tried here: the third case puts the
// start boundary last, which a calendar trigger would refuse.
TEST_F(SchedulerXmlTest, TimeTriggers) {
    struct Case {
        std::string children;
        int64_t repetition, randomDelay;
    };
    // Without a Repetition element the interval reads back as 1577847600 seconds and not as 0, so
    // callers cannot use 0 to recognise a time trigger that does not repeat. Fractions of a second
    // are dropped: P1DT0.9S gives 86400, and PT2H gives a random delay of 7200.
    const std::vector<Case> cases = {
        {kStart, 1577847600, 0},
        {kStart + "<Repetition><Interval>PT1M</Interval></Repetition>", 60, 0},
        {"<RandomDelay>PT2H</RandomDelay><Repetition><Interval>P1DT0.9S</Interval></Repetition>" + kStart, 86400, 7200},
    };
    for (const Case& c : cases) {
        // An unknown element beside the one trigger is passed over.
        auto item = CreateScheduleItemFromXml("policy/a.xml", Bytes(Task("<Note/>" + Time(c.children))), store_.Low(),
                                              detection_);
        // The name passed in is kept whole, with its folder and extension.
        EXPECT_EQ(item->GetName(), "policy/a.xml");
        ASSERT_EQ(item->GetTriggerType(), TriggerType::Time);
        const CTrigger& trigger = *item->GetTrigger();
        // A trigger read from a document has an empty name; the name given to the reader belongs
        // to the item alone.
        EXPECT_EQ(trigger.GetName(), "");
        EXPECT_TRUE(trigger.GetStartBoundary() == T("2024-01-01T10:00:00Z"));
        EXPECT_EQ(trigger.GetRepetitionIntervalSeconds(), c.repetition) << c.children;
        EXPECT_EQ(trigger.GetDelayIntervalSeconds(), c.randomDelay) << c.children;
    }
}

// Reads three kinds of calendar schedule and checks them by asking about single days, with one day
// that must match and a near one that must not. This tests how the parsed fields act together,
// beyond their having been stored.
TEST_F(SchedulerXmlTest, CalendarTriggersAndTheirSchedules) {
    // Monday 2024-01-01; a random delay after the schedule is ignored.
    auto weekly = CreateScheduleItemFromXml(
        "w",
        Bytes(Task(Calendar(kStart + "<RandomDelay>PT5M</RandomDelay>" + kWeekly + "<RandomDelay>PT9M</RandomDelay>"))),
        store_.Low(), detection_);
    // The item owns the trigger, so this pointer is usable only while the item lives. The cast
    // gives null for another trigger type, and the ASSERT stops the test before it is used.
    auto* calendar = dynamic_cast<CCalendarTrigger*>(weekly->GetTrigger());
    ASSERT_NE(calendar, nullptr);
    // Unlike a time trigger, a calendar trigger without a repetition reports 0.
    EXPECT_EQ(calendar->GetRepetitionIntervalSeconds(), 0);
    // PT5M before the schedule gives 300; taking the later PT9M would give 540.
    EXPECT_EQ(calendar->GetDelayIntervalSeconds(), 300);
    // 8 January is 1 January plus seven days, so again a Monday, and the 9th is a Tuesday.
    EXPECT_TRUE(calendar->IsDayScheduled(T("2024-01-08T10:00:00Z")));
    EXPECT_FALSE(calendar->IsDayScheduled(T("2024-01-09T10:00:00Z")));

    // Weeks 1 and "Last": the first and the last Friday of May 2024 (3rd and 31st), not the 10th.
    auto monthlyDayOfWeek = CreateScheduleItemFromXml(
        "m",
        Bytes(Task(Calendar(kStart + "<ScheduleByMonthDayOfWeek><Weeks><Week>1</Week><Week>Last</Week></Weeks>"
                                     "<DaysOfWeek><Friday/></DaysOfWeek><Months><May/></Months>"
                                     "</ScheduleByMonthDayOfWeek>"))),
        store_.Low(), detection_);
    calendar = dynamic_cast<CCalendarTrigger*>(monthlyDayOfWeek->GetTrigger());
    ASSERT_NE(calendar, nullptr);
    EXPECT_TRUE(calendar->IsDayScheduled(T("2024-05-03T10:00:00Z")));
    EXPECT_TRUE(calendar->IsDayScheduled(T("2024-05-31T10:00:00Z")));
    EXPECT_FALSE(calendar->IsDayScheduled(T("2024-05-10T10:00:00Z")));
    // 7 June 2024 is the first Friday of its month, so week and weekday both fit and only the
    // month rules it out.
    EXPECT_FALSE(calendar->IsDayScheduled(T("2024-06-07T10:00:00Z")));

    // Day 3 of May shifted by one day.
    auto monthly = CreateScheduleItemFromXml(
        "d",
        Bytes(Task(Calendar(kStart + "<ScheduleByMonth><DaysOfMonth><Day>3</Day><Other>9</Other></DaysOfMonth>"
                                     "<Months><May/></Months><OffsetDays>1</OffsetDays></ScheduleByMonth>"))),
        store_.Low(), detection_);
    calendar = dynamic_cast<CCalendarTrigger*>(monthly->GetTrigger());
    ASSERT_NE(calendar, nullptr);
    // 3 May plus one day is 4 May. The shift moves the day instead of adding one, so the 3rd
    // itself no longer matches.
    EXPECT_TRUE(calendar->IsDayScheduled(T("2024-05-04T10:00:00Z")));
    EXPECT_FALSE(calendar->IsDayScheduled(T("2024-05-03T10:00:00Z")));
    // Were the Other element read as a day, 9 plus the shift of 1 would make the 10th match. Only
    // Day elements count.
    EXPECT_FALSE(calendar->IsDayScheduled(T("2024-05-10T10:00:00Z")));
}

// Covers the trigger types that are not tied to a calendar or a repetition, with the fields
// particular to them.
TEST_F(SchedulerXmlTest, BootRegistrationAndWindowTriggers) {
    auto boot = CreateScheduleItemFromXml(
        "b", Bytes(Task("<BootTrigger>" + kStart + "<Delay>PT3M</Delay><RandomDelay>PT1M</RandomDelay></BootTrigger>")),
        store_.Low(), detection_);
    EXPECT_EQ(boot->GetTriggerType(), TriggerType::Boot);
    // Delay and RandomDelay are separate values with similar getters: GetDelaySeconds is the fixed
    // 3 minutes, GetDelayIntervalSeconds the random 1 minute. Swapping them would show here as 60
    // and 180.
    EXPECT_EQ(boot->GetTrigger()->GetDelaySeconds(), 180);
    EXPECT_EQ(boot->GetTrigger()->GetDelayIntervalSeconds(), 60);

    // An unknown child inside the trigger is passed over, as it is beside one.
    auto registration = CreateScheduleItemFromXml(
        "r", Bytes(Task("<RegistrationTrigger>" + kStart + "<x/></RegistrationTrigger>")), store_.Low(), detection_);
    EXPECT_EQ(registration->GetTriggerType(), TriggerType::Registration);

    // The mixed spellings show that the edge is matched without regard to case. A word that is
    // neither edge is refused, as the "middle" case above shows.
    for (const auto& [edgeText, edge] : std::vector<std::pair<std::string, MaintenanceWindowEdge>>{
             {"eNd", MaintenanceWindowEdge::End}, {"START", MaintenanceWindowEdge::Start}}) {
        auto item = CreateScheduleItemFromXml("mw",
                                              Bytes(Task(Window("<Edge>" + edgeText +
                                                                "</Edge><OffsetMinutes>-15</OffsetMinutes>"
                                                                "<RandomDelay>PT30S</RandomDelay>"))),
                                              store_.Low(), detection_);
        auto* trigger = dynamic_cast<CMaintenanceWindowTrigger*>(item->GetTrigger());
        ASSERT_NE(trigger, nullptr);
        EXPECT_EQ(trigger->GetEdge(), edge);
        // The offset is signed, so a window trigger may be set before its edge as well as after
        // it.
        EXPECT_EQ(trigger->GetOffsetMinutes(), -15);
        EXPECT_EQ(trigger->GetDelayIntervalSeconds(), 30);
    }
}

// Puts extreme values through the whole calculation, since a document can be read without trouble
// and still break the arithmetic later. A sum that wrapped around would typically land in the
// past, and that is what the final comparison looks for.
TEST_F(SchedulerXmlTest, HugeDurationsAndOffsetsCalculateWithoutOverflow) {
    // Two thousand million days is over five million years, far beyond a four-digit year, and the
    // number still fits in 32 bits.
    const std::string huge = "<RandomDelay>P2000000000D</RandomDelay>";
    // The offsets are the largest and smallest 32-bit integers. The calendar case adds a date that
    // never occurs, 31 February, so the search for a next day has to end without finding one as
    // well as cope with the shift.
    const std::vector<std::string> triggers = {
        Time(kStart + huge + "<Repetition><Interval>P2000000000D</Interval></Repetition>"),
        "<BootTrigger>" + kStart + "<Delay>P2000000000D</Delay>" + huge + "</BootTrigger>",
        Window("<Edge>Start</Edge><OffsetMinutes>2147483647</OffsetMinutes>" + huge),
        Calendar(kStart + huge +
                 "<ScheduleByMonth><DaysOfMonth><Day>31</Day></DaysOfMonth><Months><February/></Months>"
                 "<OffsetDays>-2147483648</OffsetDays></ScheduleByMonth>"),
    };
    for (const std::string& trigger : triggers) {
        auto item = CreateScheduleItemFromXml("huge", Bytes(Task(trigger)), store_.Low(), detection_);
        // The start delay is also at its limit, so adding it to any later time would overflow 64
        // bits. The order of the calls follows an item's life: settings, first calculation, a run,
        // then the next time.
        item->EnableStartWhenAvailable(INT64_MAX);
        item->CalculateInitialTriggerTime(true);
        item->SetTriggeredTime(T("2024-01-10T12:00:00Z"));
        const pk::CUtcDateTime next = item->GetNextTriggerTime();
        // Only the direction is checked, because the exact result for such input is not fixed
        // here: the trigger time itself or anything later passes.
        EXPECT_FALSE(next < T("2024-01-10T12:00:00Z")) << trigger;
    }
}

// Wraps the task two elements deep to show that it need not be the root, and puts an unknown
// element between the actions to show that it neither becomes a task nor ends the list.
TEST_F(SchedulerXmlTest, ActionsBecomeTasksInDocumentOrder) {
    // The engine id is in braces here and bare in kAction; both forms are accepted. The argument
    // id is left out, which gives an empty taskDataId and no refusal.
    const std::string second =
        "<QVDispatcher engineID=\"{B85E07D8-8D3C-4C32-9A9D-B4ED0FA8D7AF}\" "
        "engineOperationID=\"A15C1CE7-AA37-41D1-B25E-F65161671904\"/>";
    auto item = CreateScheduleItemFromXml(
        "a",
        Bytes("<Root><Deeper>" + Task(Time(kStart), "<Actions>" + kAction + "<Other/>" + second + "</Actions>") +
              "</Deeper></Root>"),
        store_.Low(), detection_);
    const auto& tasks = item->GetTasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].engineId, ak::ids::AgentUpdaterEngine);
    EXPECT_EQ(tasks[0].operationId, ak::ids::CheckInOperation);
    EXPECT_EQ(tasks[0].taskDataId, ak::ids::CheckInParameter);
    EXPECT_EQ(tasks[1].engineId, ak::ids::TidewakeEngine);
    EXPECT_EQ(tasks[1].taskDataId, "");
    // These fields have no counterpart in the document, so each task read from XML carries the
    // same values.
    for (const auto& task : tasks) {
        EXPECT_EQ(task.callerType, 1);
        EXPECT_TRUE(task.taskData.empty());
        EXPECT_FALSE(task.localOnly);
    }
    // Without a Settings element the option is off.
    EXPECT_FALSE(item->IsStartWhenAvailable());
}

// Checks both the flag and the delay that takes effect, as the two are read separately but
// reported together.
TEST_F(SchedulerXmlTest, StartWhenAvailableSetting) {
    struct Case {
        std::string settings;
        bool enabled;
        int64_t delay;
    };
    // Only "true", in upper or lower case, turns the option on; "yes" counts as off. With the
    // option off the delay reads 0 even though PT10M was given. In the fourth case the PT1M of the
    // element that says false is still remembered, and shows as 60 once the next element turns the
    // option on.
    const std::vector<Case> cases = {
        {"<Settings><StartWhenAvailable startDelay=\"PT10M\">TRUE</StartWhenAvailable></Settings>", true, 600},
        {"<Settings><StartWhenAvailable>true</StartWhenAvailable></Settings>", true, 0},
        {"<Settings><StartWhenAvailable startDelay=\"PT10M\">yes</StartWhenAvailable></Settings>", false, 0},
        // The values read last win; a missing one keeps the earlier.
        {"<Settings><StartWhenAvailable startDelay=\"PT1M\">false</StartWhenAvailable>"
         "<StartWhenAvailable>true</StartWhenAvailable></Settings>",
         true, 60},
        {"<Settings/>", false, 0},
    };
    for (const Case& c : cases) {
        auto item =
            CreateScheduleItemFromXml("s", Bytes(Task(Time(kStart), "<Actions>" + kAction + "</Actions>" + c.settings)),
                                      store_.Low(), detection_);
        EXPECT_EQ(item->IsStartWhenAvailable(), c.enabled) << c.settings;
        EXPECT_EQ(item->GetCurrentDelay(), c.delay) << c.settings;
    }
}

// Covers input that fails below the reader's own checks: broken XML, a bad date, bad ids and
// missing id attributes. No message is compared, just that the failure reaches the caller as a
// CException and no item is returned.
TEST_F(SchedulerXmlTest, PlatformReaderErrorsPassThrough) {
    const std::vector<std::string> documents = {
        "<Task><Triggers>",
        "not xml",
        Task(Time("<StartBoundary>yesterday</StartBoundary>")),
        Task(Time(kStart), "<Actions><QVDispatcher engineID=\"x\" engineOperationID=\"y\"/></Actions>"),
        Task(Time(kStart), "<Actions><QVDispatcher/></Actions>"),
    };
    for (const std::string& document : documents) {
        EXPECT_THROW(CreateScheduleItemFromXml("e", Bytes(document), store_.Low(), detection_), pk::CException)
            << document;
    }
}

// Supplies the two outer elements, so that the cases vary only the periods. Documents that lack
// one of these elements are written out in full.
std::string Periods(const std::string& periods) {
    return "<maintenanceWindow><maintenanceWindowPeriods>" + periods +
           "</maintenanceWindowPeriods></maintenanceWindow>";
}

// Goes through accepted, empty and refused window documents. The triggers inside a period are the
// same elements as in a schedule task, and two of the refusals carry the same messages.
TEST_F(SchedulerXmlTest, MaintenanceWindowDocuments) {
    const std::string period =
        "<maintenanceWindowPeriod length=\"PT2H\"><trigger>" + Time(kStart) + "</trigger></maintenanceWindowPeriod>";
    // Has no length attribute, which is allowed and gives a length of 0.
    const std::string bootPeriod = "<maintenanceWindowPeriod><trigger><BootTrigger>" + kStart +
                                   "</BootTrigger></trigger></maintenanceWindowPeriod>";
    auto window = CreateMaintenanceWindowFromXml(Bytes(Periods(period + bootPeriod)), store_.Low(), detection_);
    ASSERT_EQ(window.GetPeriods().size(), 2u);
    // PT2H is 7200 seconds; the periods keep document order, time trigger first.
    EXPECT_EQ(window.GetPeriods()[0].lengthSeconds, 7200);
    EXPECT_EQ(window.GetPeriods()[0].trigger->GetType(), TriggerType::Time);
    EXPECT_EQ(window.GetPeriods()[1].lengthSeconds, 0);
    EXPECT_EQ(window.GetPeriods()[1].trigger->GetType(), TriggerType::Boot);

    // A window without periods is valid and simply empty. Both spellings are tried, with a closing
    // tag and self-closed, because a streaming reader can see them differently.
    EXPECT_TRUE(CreateMaintenanceWindowFromXml(Bytes(Periods("")), store_.Low(), detection_).GetPeriods().empty());
    EXPECT_TRUE(
        CreateMaintenanceWindowFromXml(Bytes("<maintenanceWindow><maintenanceWindowPeriods/></maintenanceWindow>"),
                                       store_.Low(), detection_)
            .GetPeriods()
            .empty());

    // Periods are read strictly: an unknown element beside a period is refused, while one beside a
    // task's trigger is passed over. A period without a trigger element and one with an empty
    // trigger element give different messages.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"<other/>", "Missing 'maintenanceWindow' node"},
        {"<maintenanceWindow/>", "Missing 'maintenanceWindowPeriods' node"},
        {Periods("<other/>" + period), "Expected 'maintenanceWindowPeriod' node"},
        {Periods("<maintenanceWindowPeriod length=\"PT1H\"/>"), "Expected 'trigger' node"},
        {Periods("<maintenanceWindowPeriod><trigger/></maintenanceWindowPeriod>"), "No valid triggers found"},
        {Periods("<maintenanceWindowPeriod><trigger>" + Time(kStart) + Time(kStart) +
                 "</trigger></maintenanceWindowPeriod>"),
         "Multiple triggers not allowed"},
    };
    for (const auto& [document, message] : refused) {
        EXPECT_EQ(Refusal([&, &document = document] {
                      CreateMaintenanceWindowFromXml(Bytes(document), store_.Low(), detection_);
                  }),
                  message)
            << document;
    }
    // A document that breaks off is an XML error and not a refusal, so only the base type is
    // expected.
    EXPECT_THROW(CreateMaintenanceWindowFromXml(Bytes("<maintenanceWindow><maintenanceWindowPeriods>"), store_.Low(),
                                                detection_),
                 pk::CException);
}

}  // namespace
