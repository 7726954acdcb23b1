// Initial calculation of 1,000 triggers of each kind (what a reload does under the scheduler's mutex),
// the worst cases among them: calendar triggers whose filter allows no day (366-day scans, UTC and local
// boundaries apart) and time triggers with a year-1 boundary and a 60-s repetition. Then the state
// document of 1,000 items written and read back. Goal: each under 50 ms, the document under 10 ms.
// And one check pass of the scheduler over 1,000 items of mixed triggers, its state document and save
// (to the in-memory store) included. Goal: under 10 ms.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/MaintenanceWindowStore.h"
#include "Common/AgentKit/scheduler/CalendarTrigger.h"
#include "Common/AgentKit/scheduler/MaintenanceWindow.h"
#include "Common/AgentKit/scheduler/Scheduler.h"
#include "Common/AgentKit/scheduler/State.h"
#include "Common/AgentKit/scheduler/Trigger.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/FakeTimers.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace {

using namespace ak::scheduler;
constexpr int kTriggers = 1000;

pk::CUtcDateTime T(const char* text) { return pk::CUtcDateTime::FromRoundTripString(text); }

// The in-memory stores of the whole run: the reboot check and the stored period.
bxtest::MemoryConfigurationStore& Memory() {
    static bxtest::MemoryConfigurationStore store;
    return store;
}

// The reboot check of the triggers made alone, on those stores.
const CRebootDetection& Detection() {
    static const CRebootDetection detection(Memory().Low(), ak::diagnostics::CTelemetryDataManager());
    return detection;
}

CDaysOfWeekMask Days(std::initializer_list<const char*> names) {
    CDaysOfWeekMask mask;
    for (const char* name : names) mask.Allow(name);
    return mask;
}

void Calculate(benchmark::State& state, const std::function<std::unique_ptr<CTrigger>(int)>& make) {
    std::vector<std::unique_ptr<CTrigger>> triggers;
    for (int i = 0; i < kTriggers; ++i) triggers.push_back(make(i));
    for (auto _ : state) {
        for (auto& trigger : triggers) trigger->CalculateInitialTriggerTime(true, 0);
        benchmark::DoNotOptimize(triggers.back()->GetNextTriggerTime());
    }
    state.SetItemsProcessed(state.iterations() * kTriggers);
}

void BM_TimeYear1Boundary60s(benchmark::State& state) {
    Calculate(state, [](int) { return std::make_unique<CTimeTrigger>("t", T("0001-01-01T00:00:00Z"), 60); });
}

void BM_TimeHourly(benchmark::State& state) {
    Calculate(state, [](int) { return std::make_unique<CTimeTrigger>("t", T("2024-01-10T08:00:00Z"), 3600); });
}

std::unique_ptr<CTrigger> Calendar(const char* start, const CDaysOfWeekMask& days) {
    auto trigger = std::make_unique<CCalendarTrigger>("c", T(start), 0);
    trigger->SetSchedule(std::make_unique<CWeeklySchedule>(days));
    return trigger;
}

void BM_CalendarNoDayUtc(benchmark::State& state) {
    Calculate(state, [](int) { return Calendar("2024-01-01T03:00:00Z", CDaysOfWeekMask()); });
}

void BM_CalendarNoDayLocal(benchmark::State& state) {
    Calculate(state, [](int) { return Calendar("2024-01-01T03:00:00", CDaysOfWeekMask()); });
}

void BM_CalendarMondayLocal(benchmark::State& state) {
    Calculate(state, [](int) { return Calendar("2024-01-01T03:00:00", Days({"Monday"})); });
}

void BM_CalendarLastFridayMonthly(benchmark::State& state) {
    Calculate(state, [](int) {
        CWeeksOfMonthMask last;
        last.Allow(5);
        CMonthsMask months;
        for (const char* name : CMonthsMask::monthNames) months.Allow(name);
        auto trigger = std::make_unique<CCalendarTrigger>("c", T("2024-01-01T03:00:00Z"), 0);
        trigger->SetSchedule(std::make_unique<CMonthlyDayOfWeekSchedule>(last, Days({"Friday"}), months, 0));
        return trigger;
    });
}

void BM_Registration(benchmark::State& state) {
    Calculate(state, [](int) {
        auto trigger = std::make_unique<CRegistrationTrigger>("r");
        trigger->SetDelaySeconds(1800);
        trigger->SetDelayIntervalSeconds(300);  // a random draw per calculation
        return trigger;
    });
}

void BM_Boot(benchmark::State& state) {
    Calculate(state, [](int) { return std::make_unique<CBootTrigger>("b", T("2024-01-01T00:00:00Z"), Detection()); });
}

// Each reads the stored period (here from memory; in the daemon one request to the secure store service).
void BM_MaintenanceWindowTrigger(benchmark::State& state) {
    ak::MaintenanceWindowStore::SetStartStopPeriod(T("2030-01-05T01:00:00Z"), T("2030-01-05T05:00:00Z"),
                                                   Memory().Low());
    Calculate(state, [](int i) {
        return std::make_unique<CMaintenanceWindowTrigger>(
            "m", i % 2 ? MaintenanceWindowEdge::Start : MaintenanceWindowEdge::End, T("2024-01-01T00:00:00Z"), -15,
            Memory().Low());
    });
}

void BM_MaintenanceWindowNextPeriod(benchmark::State& state) {
    CMaintenanceWindow window;
    for (int i = 0; i < kTriggers; ++i)
        window.AddPeriod(Calendar(i % 2 ? "2024-01-06T01:00:00Z" : "2024-01-06T04:00:00", Days({"Saturday"})),
                         3600 * (1 + i % 4));
    for (auto _ : state) benchmark::DoNotOptimize(window.CalculateNextPeriod());
    state.SetItemsProcessed(state.iterations() * kTriggers);
}

void BM_StateDocumentWriteAndRead(benchmark::State& state) {
    CState root("Scheduler");
    for (int i = 0; i < kTriggers; ++i) {
        auto item = std::make_unique<CState>("Policy task " + std::to_string(i));
        item->AddItemState("taskHash", "0A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D");
        CTimeTrigger trigger("t", T("2024-01-10T08:00:00Z"), 3600);
        trigger.CalculateInitialTriggerTime(false, 0);
        item->AddClassState("trigger", trigger.CreateState());
        root.AddClassState("task", std::move(item));
    }
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string document = CPersistState::Write(root);
        bytes = document.size();
        benchmark::DoNotOptimize(CPersistState::Read(document));
    }
    state.counters["document_bytes"] = double(bytes);
}

// A pass as the task timer's expiry runs it: every item's next time, the timer re-armed, the state tree
// of the enabled items built, written and stored. Nothing is due, so nothing is dispatched.
void BM_CheckPass1000Items(benchmark::State& state) {
    bxtest::FakeTimers timers;
    bxtest::DispatchRecorder recorder;
    ak::MaintenanceWindowStore::SetStartStopPeriod(T("2030-01-05T01:00:00Z"), T("2030-01-05T05:00:00Z"),
                                                   Memory().Low());
    CScheduler scheduler(recorder, timers.Factory(), Memory().Stores());
    ak::dispatch::CTask task;
    task.engineId = pk::CGuid::Generate();
    task.operationId = pk::CGuid::Generate();
    task.taskDataId = "tasks/3AE8D7B3-AFBD-4124-8CBE-E8B90C8B3064.txt";
    for (int i = 0; i < kTriggers; ++i) {
        auto item = std::make_unique<CScheduleItem>("Policy schedule " + std::to_string(i) + ".xml");
        item->SetTaskHash(std::vector<uint8_t>(32, uint8_t(i)));
        item->AddTask(task);
        switch (i % 5) {
            case 0:
                item->AddTrigger(std::make_unique<CTimeTrigger>("", T("2024-01-10T08:00:00Z"), 3600));
                break;
            case 1:
                item->AddTrigger(Calendar("2024-01-01T03:00:00", Days({"Monday", "Thursday"})));
                break;
            case 2: {
                auto registration = std::make_unique<CRegistrationTrigger>("");
                registration->SetDelaySeconds(1800);
                item->AddTrigger(std::move(registration));
                break;
            }
            case 3:
                item->AddTrigger(std::make_unique<CMaintenanceWindowTrigger>(
                    "", MaintenanceWindowEdge::Start, T("2024-01-01T00:00:00Z"), -15, Memory().Low()));
                break;
            default:
                item->AddTrigger(
                    std::make_unique<CBootTrigger>("", T("2024-01-01T00:00:00Z"), scheduler.GetRebootDetection()));
                break;
        }
        if (i % 10 == 2)
            scheduler.AddOnDemandScheduleItem(std::move(item));
        else
            scheduler.AddScheduleItem(std::move(item));
    }
    scheduler.Start();
    std::shared_ptr<bxtest::FakeTimers::Runner> taskTimer;
    for (const auto& runner : timers.Runners())
        if (runner->State()) taskTimer = runner;
    for (auto _ : state) taskTimer->InvokeNow();
    state.counters["jobs"] = double(recorder.Jobs().size());
    state.SetItemsProcessed(state.iterations() * kTriggers);
    scheduler.Stop();
}

BENCHMARK(BM_TimeYear1Boundary60s)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TimeHourly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarNoDayUtc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarNoDayLocal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarMondayLocal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalendarLastFridayMonthly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Registration)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Boot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaintenanceWindowTrigger)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaintenanceWindowNextPeriod)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StateDocumentWriteAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckPass1000Items)->Unit(benchmark::kMillisecond);

int runProgram(int argc, char** argv) {
    // Local boundaries convert under a zone with daylight saving, as on a managed machine.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    // Every calculation traces two verbose lines; "--log" keeps them going to the log store (what the
    // daemon pays), otherwise they are formatted and dropped, leaving the calculation's own cost.
    bool log = false;
    for (int i = 1; i < argc; ++i) log |= std::string(argv[i]) == "--log";
    if (!log)
        bxtest::programContext().log().setCustomLoggingFacility(
            [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i)
        if (std::string(argv[i]) != "--log") arguments.push_back(argv[i]);
    int count = int(arguments.size());
    benchmark::Initialize(&count, arguments.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
