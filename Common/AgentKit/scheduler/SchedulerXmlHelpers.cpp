/*
 * Builds schedule items and maintenance windows from XML in one forward pass over a pull reader.
 * The two public functions walk the document with ForEachElementIn and hand the reader, placed on
 * an element, to a function that consumes its content and returns a trigger, schedule, mask or
 * task. The outer walk then resumes wherever the reader was left, so what has been consumed is not
 * visited again. Most functions collect values in any order and check for missing ones after the
 * walk; a calendar trigger depends on order. A structural error throws through Fail, and the
 * partly built result is dropped.
 */
#include "Common/AgentKit/scheduler/SchedulerXmlHelpers.h"

#include <cstring>
#include <optional>

#include "Common/AgentKit/scheduler/CalendarTrigger.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/core/Duration.h"
#include "Common/PlatformKit/core/Exception.h"
#include "Common/PlatformKit/core/String.h"
#include "Common/PlatformKit/core/XmlReader.h"

namespace ak::scheduler {

namespace {

// A time trigger without repetition repeats after about fifty years.
constexpr int64_t kNoRepetitionSeconds = 1577847600;

// The recorded line is that of this throw, so the function argument is what tells which reader
// failed. Being noreturn, it lets callers use an optional right after the check for it.
[[noreturn]] void Fail(const std::string& message, const char* function) {
    throw pk::CInvalidOperationException(message, function, __FILE__, __LINE__);
}

// Compares the local name, so a namespace prefix is ignored but case matters.
bool Named(pk::CXmlReader& reader, const char* name) { return std::strcmp(reader.GetLocalName(), name) == 0; }

// Visits every element nested in the current one, in document order, until its end tag (found by depth, so
// a nested element of the same name does not end it) or the end of the input. A visitor may read an
// element's content itself; the walk goes on from wherever it left the reader.
template <typename Visitor>
void ForEachElementIn(pk::CXmlReader& reader, Visitor visit) {
    // The reader may still stand on an attribute; the empty test and the depth must be those of
    // the element.
    reader.MoveToElement();
    // An empty element has no end tag; without this return the loop would run on into the elements
    // that follow it.
    if (reader.IsEmptyElement()) return;
    const int depth = reader.GetDepth();
    while (true) {
        const pk::XmlNodeType type = reader.Read();
        if (type == pk::XmlNodeType::None) return;
        if (type == pk::XmlNodeType::EndElement && reader.GetDepth() == depth) return;
        if (type == pk::XmlNodeType::Element) visit();
    }
}

// The first text inside the current element; "" when it has none.
std::string GetTextFromNode(pk::CXmlReader& reader) {
    // Text of a nested element counts too, as the search ends at the first text node at whatever
    // depth. The reader stays on that node, so a surrounding walk still passes through the rest of
    // the element.
    reader.MoveToElement();
    if (reader.IsEmptyElement()) return "";
    const int depth = reader.GetDepth();
    while (true) {
        const pk::XmlNodeType type = reader.Read();
        if (type == pk::XmlNodeType::Text || type == pk::XmlNodeType::CDATA) return reader.GetValue();
        if (type == pk::XmlNodeType::None) return "";
        if (type == pk::XmlNodeType::EndElement && reader.GetDepth() == depth) return "";
    }
}

// Whole seconds of an ISO 8601 duration; 0 for text that is none.
int64_t GetIntervalSeconds(const std::string& text) {
    // The count is in milliseconds and the division drops fractions: PT1.5S gives 1500 / 1000 = 1.
    // Since unreadable text gives 0, a bad delay means no delay, while a bad repetition interval
    // fails the 60-second minimum.
    const auto duration = pk::duration::TryParseIso8601String(text.c_str());
    return duration ? duration->count() / 1000 : 0;
}

// An element without text hands "" to the parser; it is not treated like a missing element.
pk::CUtcDateTime GetDateTime(pk::CXmlReader& reader) {
    return pk::CUtcDateTime::FromRoundTripString(GetTextFromNode(reader));
}

int32_t GetInteger(pk::CXmlReader& reader) { return pk::CConvert::ToInt32(GetTextFromNode(reader), 10); }

// Days are given as element names, not as text, so an element without content is enough to allow
// its day.
CDaysOfWeekMask GetDaysOfWeekMask(pk::CXmlReader& reader) {
    CDaysOfWeekMask mask;
    ForEachElementIn(reader, [&] { mask.Allow(reader.GetLocalName()); });
    return mask;
}

CMonthsMask GetMonthsMask(pk::CXmlReader& reader) {
    CMonthsMask mask;
    ForEachElementIn(reader, [&] { mask.Allow(reader.GetLocalName()); });
    return mask;
}

std::unique_ptr<CScheduleBase> ReadScheduleByWeek(pk::CXmlReader& reader) {
    CDaysOfWeekMask days;
    std::string weeksInterval;
    ForEachElementIn(reader, [&] {
        if (Named(reader, "DaysOfWeek"))
            days = GetDaysOfWeekMask(reader);
        else if (Named(reader, "WeeksInterval"))
            weeksInterval = GetTextFromNode(reader);
    });
    // A mask of 0 covers both a missing node and one that names no day; both get this message.
    if (days.GetMask() == 0) Fail("Missing DaysOfWeek node", "ReadScheduleByWeek");
    if (weeksInterval.empty()) Fail("Missing Weeks Interval node", "ReadScheduleByWeek");
    // The interval is only checked, not passed on: CWeeklySchedule takes just the days, so a value
    // of 2 has to be refused here.
    if (pk::CConvert::ToInt32(weeksInterval, 10) != 1)
        Fail("Scheduler only supports a value of 1 for Weeks Interval node", "ReadScheduleByWeek");
    return std::make_unique<CWeeklySchedule>(days);
}

std::unique_ptr<CScheduleBase> ReadScheduleByMonth(pk::CXmlReader& reader) {
    // Optionals record that the node was present. Unlike the weekly schedule, a DaysOfMonth node
    // without any Day passes the check below and yields an untouched mask.
    std::optional<CDaysOfMonthMask> days;
    std::optional<CMonthsMask> months;
    int32_t offsetDays = 0;
    ForEachElementIn(reader, [&] {
        if (Named(reader, "DaysOfMonth")) {
            CDaysOfMonthMask mask;
            // This inner walk ends at the end tag of DaysOfMonth, so the outer one continues with
            // the next sibling and does not see the Day elements.
            ForEachElementIn(reader, [&] {
                if (Named(reader, "Day")) mask.Allow(GetInteger(reader));
            });
            days = mask;
        } else if (Named(reader, "Months")) {
            months = GetMonthsMask(reader);
        } else if (Named(reader, "OffsetDays")) {
            offsetDays = GetInteger(reader);
        }
    });
    if (!days) Fail("Missing DaysOfMonth node", "ReadScheduleByMonth");
    if (!months) Fail("Missing Months node", "ReadScheduleByMonth");
    return std::make_unique<CMonthlySchedule>(*days, *months, offsetDays);
}

std::unique_ptr<CScheduleBase> ReadScheduleByMonthDayOfWeek(pk::CXmlReader& reader) {
    std::optional<CWeeksOfMonthMask> weeks;
    std::optional<CDaysOfWeekMask> days;
    std::optional<CMonthsMask> months;
    int32_t offsetDays = 0;
    ForEachElementIn(reader, [&] {
        if (Named(reader, "Weeks")) {
            CWeeksOfMonthMask mask;
            ForEachElementIn(reader, [&] {
                const std::string text = GetTextFromNode(reader);
                // Whatever its name, an element nested in Weeks is read as a week: "2" allows 2,
                // and "Last", in exactly this case, allows 5. Other text goes to the integer
                // conversion.
                mask.Allow(text == "Last" ? 5 : pk::CConvert::ToInt32(text, 10));
            });
            weeks = mask;
        } else if (Named(reader, "DaysOfWeek")) {
            days = GetDaysOfWeekMask(reader);
        } else if (Named(reader, "Months")) {
            months = GetMonthsMask(reader);
        } else if (Named(reader, "OffsetDays")) {
            offsetDays = GetInteger(reader);
        }
    });
    if (!weeks) Fail("Missing Weeks node", "ReadScheduleByMonthDayOfWeek");
    if (!days) Fail("Missing DaysOfWeek node", "ReadScheduleByMonthDayOfWeek");
    if (!months) Fail("Missing Months node", "ReadScheduleByMonthDayOfWeek");
    return std::make_unique<CMonthlyDayOfWeekSchedule>(*weeks, *days, *months, offsetDays);
}

std::unique_ptr<CTrigger> ReadTimeTrigger(pk::CXmlReader& reader) {
    std::optional<pk::CUtcDateTime> startBoundary;
    int64_t repetition = kNoRepetitionSeconds;
    int64_t randomDelay = 0;
    ForEachElementIn(reader, [&] {
        if (Named(reader, "StartBoundary")) {
            startBoundary = GetDateTime(reader);
        } else if (Named(reader, "RandomDelay")) {
            randomDelay = GetIntervalSeconds(GetTextFromNode(reader));
        } else if (Named(reader, "Repetition")) {
            bool found = false;
            ForEachElementIn(reader, [&] {
                // The return skips one element, not the walk, which must reach the end tag of
                // Repetition. The flag makes the first Interval win.
                if (found || !Named(reader, "Interval")) return;
                found = true;
                repetition = GetIntervalSeconds(GetTextFromNode(reader));
            });
            if (!found) Fail("Missing Interval node", "ReadTimeTrigger");
            // PT1M gives 60 and passes, PT59S fails, and so does text that is no duration, as it
            // reads as 0. The default for a trigger without Repetition does not come through here.
            if (repetition < 60) Fail("Repetition must be >= 60 seconds", "ReadTimeTrigger");
        }
    });
    if (!startBoundary) Fail("Missing StartBoundary node", "ReadTimeTrigger");
    auto trigger = std::make_unique<CTimeTrigger>("", *startBoundary, repetition);
    trigger->SetDelayIntervalSeconds(randomDelay);
    return trigger;
}

// Order matters here: StartBoundary and RandomDelay have to come before the schedule element. A
// RandomDelay after it is ignored and the delay stays 0.
std::unique_ptr<CTrigger> ReadCalendarTrigger(pk::CXmlReader& reader) {
    std::optional<pk::CUtcDateTime> startBoundary;
    int64_t randomDelay = 0;
    std::unique_ptr<CScheduleBase> schedule;
    ForEachElementIn(reader, [&] {
        if (schedule) return;  // what follows the schedule is passed over
        if (Named(reader, "StartBoundary")) {
            startBoundary = GetDateTime(reader);
            return;
        }
        if (Named(reader, "RandomDelay")) {
            randomDelay = GetIntervalSeconds(GetTextFromNode(reader));
            return;
        }
        std::unique_ptr<CScheduleBase> (*read)(pk::CXmlReader&) = nullptr;
        if (Named(reader, "ScheduleByWeek"))
            read = ReadScheduleByWeek;
        else if (Named(reader, "ScheduleByMonth"))
            read = ReadScheduleByMonth;
        else if (Named(reader, "ScheduleByMonthDayOfWeek"))
            read = ReadScheduleByMonthDayOfWeek;
        if (!read) return;
        schedule = read(reader);
        // Checked as soon as the schedule is read, because a StartBoundary further on would be
        // passed over.
        if (!startBoundary) Fail("Missing StartBoundary node", "ReadCalendarTrigger");
    });
    // Reached without a boundary only when there was no schedule either; the missing boundary is
    // then the error reported.
    if (!startBoundary) Fail("Missing StartBoundary node", "ReadCalendarTrigger");
    if (!schedule) Fail("No Valid schedules found", "ReadCalendarTrigger");
    auto trigger = std::make_unique<CCalendarTrigger>("", *startBoundary, 0);
    trigger->SetSchedule(std::move(schedule));
    trigger->SetDelayIntervalSeconds(randomDelay);
    return trigger;
}

std::unique_ptr<CTrigger> ReadBootTrigger(pk::CXmlReader& reader, const CRebootDetection& detection) {
    std::optional<pk::CUtcDateTime> startBoundary;
    std::optional<int64_t> delay;
    std::optional<int64_t> randomDelay;
    ForEachElementIn(reader, [&] {
        if (Named(reader, "StartBoundary"))
            startBoundary = GetDateTime(reader);
        else if (Named(reader, "Delay"))
            delay = GetIntervalSeconds(GetTextFromNode(reader));
        else if (Named(reader, "RandomDelay"))
            randomDelay = GetIntervalSeconds(GetTextFromNode(reader));
    });
    if (!startBoundary) Fail("Missing StartBoundary node", "ReadBootTrigger");
    auto trigger = std::make_unique<CBootTrigger>("", *startBoundary, detection);
    // The setters run only for elements that were present, so otherwise the trigger keeps its own
    // defaults. An element with unreadable text still sets 0.
    if (delay) trigger->SetDelaySeconds(*delay);
    if (randomDelay) trigger->SetDelayIntervalSeconds(*randomDelay);
    return trigger;
}

std::unique_ptr<CTrigger> ReadMaintenanceWindowTrigger(pk::CXmlReader& reader, const pk::CConfigurationStore& store) {
    std::optional<pk::CUtcDateTime> startBoundary;
    std::optional<MaintenanceWindowEdge> edge;
    int32_t offsetMinutes = 0;
    int64_t randomDelay = 0;
    ForEachElementIn(reader, [&] {
        if (Named(reader, "StartBoundary")) {
            startBoundary = GetDateTime(reader);
        } else if (Named(reader, "Edge")) {
            const std::string text = GetTextFromNode(reader);
            // Case is ignored, so "start" and "START" both match. Other text, the empty one
            // included, throws at once, before the check for a missing StartBoundary.
            if (pk::CString::RawCaseInsensitiveCompare(text.c_str(), "Start") == 0)
                edge = MaintenanceWindowEdge::Start;
            else if (pk::CString::RawCaseInsensitiveCompare(text.c_str(), "End") == 0)
                edge = MaintenanceWindowEdge::End;
            else
                Fail(pk::CString::Format("Invalid value for 'Edge': %s", text), "ReadMaintenanceWindowTrigger");
        } else if (Named(reader, "OffsetMinutes")) {
            offsetMinutes = GetInteger(reader);
        } else if (Named(reader, "RandomDelay")) {
            randomDelay = GetIntervalSeconds(GetTextFromNode(reader));
        }
    });
    if (!startBoundary) Fail("Missing StartBoundary node", "ReadMaintenanceWindowTrigger");
    if (!edge) Fail("Missing Edge node", "ReadMaintenanceWindowTrigger");
    auto trigger = std::make_unique<CMaintenanceWindowTrigger>("", *edge, *startBoundary, offsetMinutes, store);
    trigger->SetDelayIntervalSeconds(randomDelay);
    return trigger;
}

std::unique_ptr<CTrigger> ReadRegistrationTrigger(pk::CXmlReader& reader) {
    // Nothing is taken from the content, but it must be consumed: a trigger element nested in it
    // would otherwise be visited by the walk in CreateTrigger and counted as a second trigger.
    ForEachElementIn(reader, [] {});
    return std::make_unique<CRegistrationTrigger>("");
}

// On a "Triggers" or "trigger" element: its one trigger.
std::unique_ptr<CTrigger> CreateTrigger(pk::CXmlReader& reader, pk::CConfigurationStore& store,
                                        const CRebootDetection& detection) {
    std::unique_ptr<CTrigger> trigger;
    int count = 0;
    ForEachElementIn(reader, [&] {
        // The pointer serves the readers that need nothing but the XML; boot and maintenance
        // window triggers also take the reboot detection or the store and are called directly
        // below.
        std::unique_ptr<CTrigger> (*read)(pk::CXmlReader&) = nullptr;
        if (Named(reader, "TimeTrigger"))
            read = ReadTimeTrigger;
        else if (Named(reader, "CalendarTrigger"))
            read = ReadCalendarTrigger;
        else if (Named(reader, "RegistrationTrigger"))
            read = ReadRegistrationTrigger;
        if (read)
            trigger = read(reader);
        else if (Named(reader, "BootTrigger"))
            trigger = ReadBootTrigger(reader, detection);
        else if (Named(reader, "MaintenanceWindowTrigger"))
            trigger = ReadMaintenanceWindowTrigger(reader, store);
        else
            return;
        // Unknown elements return before this and are not counted, but the walk still enters them,
        // so a known trigger inside one is found.
        ++count;
    });
    if (count == 0) Fail("No valid triggers found", "CreateTrigger");
    // Tested after the walk: a second trigger has by then been parsed and has replaced the first,
    // so an error in its content is reported before this one.
    if (count > 1) Fail("Multiple triggers not allowed", "CreateTrigger");
    return trigger;
}

dispatch::CTask ReadTask(pk::CXmlReader& reader) {
    dispatch::CTask task;
    task.engineId = pk::CGuid(reader.GetAttributeAs<std::string>("engineID"));
    task.operationId = pk::CGuid(reader.GetAttributeAs<std::string>("engineOperationID"));
    // A successful move puts the reader on the attribute, which is why GetValue yields the
    // argument. Without the attribute taskDataId is left as constructed.
    if (reader.MoveToAttributeByName("engineArgumentID")) task.taskDataId = reader.GetValue();
    reader.MoveToElement();
    task.callerType = 1;
    return task;
}

void ReadSettings(pk::CXmlReader& reader, CScheduleItem& item) {
    int64_t delay = 0;
    std::string text;
    ForEachElementIn(reader, [&] {
        if (!Named(reader, "StartWhenAvailable")) return;
        // The attribute is read before the text, because reading the text moves the reader past
        // the start tag.
        if (reader.MoveToAttributeByName("startDelay")) delay = GetIntervalSeconds(reader.GetValue());
        reader.MoveToElement();
        if (!reader.IsEmptyElement()) {
            std::string value = GetTextFromNode(reader);
            // Empty text does not overwrite an earlier value, so the last StartWhenAvailable with
            // text decides.
            if (!value.empty()) text = std::move(value);
        }
    });
    // The delay counts only together with the text "true" in any case: startDelay PT5M with "True"
    // enables a delay of 300 seconds, while with "false" or "1" it is dropped.
    if (pk::CString::UnicodeNfdCaseInsensitiveCompare(text.c_str(), "true") == 0) item.EnableStartWhenAvailable(delay);
}

}  // namespace

std::unique_ptr<CScheduleItem> CreateScheduleItemFromXml(const std::string& name, const std::vector<uint8_t>& xml,
                                                         pk::CConfigurationStore& store,
                                                         const CRebootDetection& detection) {
    auto item = std::make_unique<CScheduleItem>(name);
    const std::vector<uint8_t> buffer = xml;  // the reader reads in place
    pk::CXmlReader reader(buffer);
    // Moves past the prolog to the root element, whose name is not checked.
    reader.MoveToContent();
    bool hasTriggers = false;
    bool hasActions = false;
    ForEachElementIn(reader, [&] {
        if (Named(reader, "Triggers")) {
            hasTriggers = true;
            // CreateTrigger insists on exactly one trigger per Triggers node, and consumes the
            // node so that its content does not reach the name tests here.
            item->AddTrigger(CreateTrigger(reader, store, detection));
        } else if (Named(reader, "Actions")) {
            hasActions = true;
            // Counted per Actions node, so a node without a QVDispatcher element fails even if
            // another one supplied tasks. Other actions are passed over.
            size_t tasks = 0;
            ForEachElementIn(reader, [&] {
                if (!Named(reader, "QVDispatcher")) return;
                item->AddTask(ReadTask(reader));
                ++tasks;
            });
            if (tasks == 0) Fail("No known actions found in task", "CreateScheduleItemFromXml");
        } else if (Named(reader, "Settings")) {
            ReadSettings(reader, *item);
        }
    });
    if (!hasTriggers) Fail("Missing Triggers node", "CreateScheduleItemFromXml");
    if (!hasActions) Fail("Missing Actions node", "CreateScheduleItemFromXml");
    return item;
}

CMaintenanceWindow CreateMaintenanceWindowFromXml(const std::vector<uint8_t>& xml, pk::CConfigurationStore& store,
                                                  const CRebootDetection& detection) {
    pk::CXmlReader reader(xml);
    if (!reader.MoveToElementNamed("maintenanceWindow"))
        Fail("Missing 'maintenanceWindow' node", "CreateMaintenanceWindowFromXml");
    if (!reader.MoveToElementNamed("maintenanceWindowPeriods"))
        Fail("Missing 'maintenanceWindowPeriods' node", "CreateMaintenanceWindowFromXml");
    CMaintenanceWindow window;
    // A maintenanceWindowPeriods node without content is accepted and gives a window to which no
    // period was added.
    ForEachElementIn(reader, [&] {
        // CreateTrigger consumes the trigger element, so a well-formed period leaves nothing else
        // to visit. An element following the trigger inside a period is visited here and fails
        // this test.
        if (!Named(reader, "maintenanceWindowPeriod"))
            Fail("Expected 'maintenanceWindowPeriod' node", "CreateMaintenanceWindowFromXml");
        // A missing or unreadable length stays 0 and is passed on as such. It has to be read now,
        // as the reader leaves the period's start tag for the trigger below.
        int64_t length = 0;
        if (reader.MoveToAttributeByName("length")) length = GetIntervalSeconds(reader.GetValue());
        reader.MoveToElement();
        if (!reader.MoveToElementNamed("trigger")) Fail("Expected 'trigger' node", "CreateMaintenanceWindowFromXml");
        window.AddPeriod(CreateTrigger(reader, store, detection), length);
    });
    return window;
}

}  // namespace ak::scheduler
