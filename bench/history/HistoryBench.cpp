// The operation history with 10,000 records: one addHistory (purge, whole-file write with its fsync) against
// writeDataToFileAtomically of the same bytes (the floor; goal within 1.5x), and reading the file,
// collapsing and formatting the records as a table (goal under 100 ms).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Program/Program.h"
#include "qvagentd/dispatcher/OperationHistory.h"

namespace {

constexpr int kRecords = 10000;
constexpr double kT0 = 1700000000;

struct Fixture {
    std::filesystem::path folder;
    std::filesystem::path file;
    std::unique_ptr<OperationHistory> history;
};

std::unique_ptr<Fixture> made;

RunnableParameters::Values task(int i) {
    static const ns::UUID engines[3] = {ns::UUID::random(), ns::UUID::random(), ns::UUID::random()};
    static const ns::UUID operation = ns::UUID::random();
    RunnableParameters::Values v;
    v.jobId = ns::UUID::random();
    v.engineId = engines[i % 3];
    v.operationId = operation;
    v.engineName = "Check-in Engine";
    v.status = i % 7 == 0 ? RunnableParameters::kFailed : RunnableParameters::kSucceeded;
    v.taskDescription = "Scheduled check-in " + std::to_string(i);
    v.resultDescription = "Checked in: 3 policies, 1 job";
    v.startTime = ns::Date::dateWithTimeIntervalSince1970(kT0 + 600.0 * i);  // 10,000 in about 70 days
    v.endTime = v.startTime->dateByAddingTimeInterval(12);
    return v;
}

Fixture& fixture() {
    if (made) return *made;
    made = std::make_unique<Fixture>();
    char pattern[] = "/tmp/bench-history.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    made->folder = pattern;
    made->file = made->folder / "dispatchHistory.plist";
    // Built in memory and written once, as the daemon's file would be after 10,000 tasks.
    ns::Dictionary root;
    for (int i = 0; i < kRecords; ++i) {
        const ns::UUID id = ns::UUID::random();
        const auto v = task(i);
        root.emplace(id.UUIDString(),
                     ns::Value(ns::Dictionary{{"groupID", ns::Value(v.jobId->UUIDString())},
                                              {"engine", ns::Value(*v.engineName)},
                                              {"engineID", ns::Value(v.engineId->UUIDString())},
                                              {"operationID", ns::Value(v.operationId->UUIDString())},
                                              {"startTime", ns::Value(*v.startTime)},
                                              {"endTime", ns::Value(*v.endTime)},
                                              {"status", ns::Value(RunnableParameters::statusMessage(v.status))},
                                              {"taskDescription", ns::Value(*v.taskDescription)},
                                              {"resultDescription", ns::Value(*v.resultDescription)},
                                              {"taskID", ns::Value(id.UUIDString())}}));
    }
    if (!ns::writePropertyListToFile(ns::Value(std::move(root)), made->file, nullptr, 0600)) std::abort();
    made->history = std::make_unique<OperationHistory>(made->file);
    return *made;
}

void BM_AddHistory(benchmark::State& state) {
    Fixture& f = fixture();
    RunnableParameters p(task(kRecords));
    const ns::UUID id = ns::UUID::random();
    for (auto _ : state)
        if (!f.history->addHistory(p, id)) state.SkipWithError("addHistory failed");
}

void BM_WriteDataFloor(benchmark::State& state) {
    Fixture& f = fixture();
    const auto bytes = ns::dataWithContentsOfFile(f.file);
    if (!bytes) return state.SkipWithError("no history file");
    const auto target = f.folder / "floor.plist";
    for (auto _ : state)
        if (!ns::writeDataToFileAtomically(*bytes, target, nullptr, 0600)) state.SkipWithError("write failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes->size()));
}

void BM_ReadCollapseFormat(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        OperationHistory history(f.file);
        auto collapsed = history.getCoalescedHistoriesMatching(nullptr);
        benchmark::DoNotOptimize(OperationHistory::formatAsText(collapsed, 40));
    }
}

void BM_CollapseFormat(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        auto collapsed = f.history->getCoalescedHistoriesMatching(nullptr);
        benchmark::DoNotOptimize(OperationHistory::formatAsText(collapsed, 40));
    }
}

BENCHMARK(BM_AddHistory)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WriteDataFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadCollapseFormat)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_CollapseFormat)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (!run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

static int runProgram(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto time = [&](const char* name) {
        for (const auto& [run, ms] : reporter.times)
            if (run.rfind(name, 0) == 0) return ms;
        return 0.0;
    };
    const double add = time("BM_AddHistory"), floor = time("BM_WriteDataFloor");
    if (add > 0 && floor > 0)
        std::printf("addHistory / writeDataToFileAtomically: %.2fx (goal: within 1.50x)\n", add / floor);
    if (made) {
        made->history.reset();
        std::filesystem::remove_all(made->folder);
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
