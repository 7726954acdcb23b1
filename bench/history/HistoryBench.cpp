// The operation history with 10,000 records: one addHistory (purge, whole-file write with its fsync) against
// writeDataToFileAtomically of the same bytes (the floor; goal within 2x), and reading the file,
// collapsing and formatting the records as a table (goal under 100 ms). The ratio is printed from a
// paired run after the benchmarks.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Frameworks/Foundation/PropertyList.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/dispatcher/OperationHistory.h"
#include "tests/support/FixedLog.h"
#include "tests/support/OperationHistoryFile.h"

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
    if (!bxtest::writeOperationHistoryFile(made->file, kRecords, task)) std::abort();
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

// Reference and subject in interleaved blocks (floor, addHistory, floor, …): the ratio is the median of the
// per-pair ratios, so a change of load between blocks moves both sides of a pair alike.
struct Times {
    double wall, cpu;  // seconds per call
};

Times perCall(int n, const std::function<void()>& body) {
    auto cpuNow = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    };
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = cpuNow();
    for (int i = 0; i < n; ++i) body();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count() / n, (cpuNow() - cpu0) / n};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void pairedAddHistory(int pairs) {
    Fixture& f = fixture();
    RunnableParameters p(task(kRecords));
    const ns::UUID id = ns::UUID::random();
    const auto bytes = ns::dataWithContentsOfFile(f.file);
    if (!bytes) return;
    const auto target = f.folder / "floor.plist";
    auto floorWrite = [&] {
        if (!ns::writeDataToFileAtomically(*bytes, target, nullptr, 0600)) std::abort();
    };
    auto add = [&] {
        if (!f.history->addHistory(p, id)) std::abort();
    };
    add();  // warm both
    floorWrite();
    std::vector<double> floorWall, floorCpu, addWall, addCpu, wallRatios, cpuRatios;
    for (int i = 0; i < pairs; ++i) {
        const Times r = perCall(5, floorWrite), s = perCall(5, add);
        floorWall.push_back(r.wall);
        floorCpu.push_back(r.cpu);
        addWall.push_back(s.wall);
        addCpu.push_back(s.cpu);
        wallRatios.push_back(s.wall / r.wall);
        cpuRatios.push_back(s.cpu / r.cpu);
    }
    std::sort(wallRatios.begin(), wallRatios.end());
    std::printf(
        "paired (%d pairs of 5 calls): writeDataToFileAtomically %.2f ms (%.2f ms CPU), addHistory %.2f ms "
        "(%.2f ms CPU)\naddHistory / writeDataToFileAtomically: %.2fx wall (pairs %.2f..%.2f), %.2fx CPU "
        "(goal: within 2.00x)\n",
        pairs, median(floorWall) * 1e3, median(floorCpu) * 1e3, median(addWall) * 1e3, median(addCpu) * 1e3,
        median(wallRatios), wallRatios.front(), wallRatios.back(), median(cpuRatios));
}

// Resident bytes now (the kernel's count, what a memory report of the daemon shows).
double residentMB() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1e6;
}

double inUseMB() { return double(::mallinfo2().uordblks) / 1e6; }

// The daemon's side of a history of `records` records: memory after reading the file, the peak while a
// record is written (sampled every 0.2 ms) and what is held after each of three writes. The file is made
// by a child process, so that its making leaves nothing in this one's heap.
void memoryProfile(int records) {
    char pattern[] = "/tmp/bench-history.XXXXXX";
    if (!::mkdtemp(pattern)) std::abort();
    const std::filesystem::path folder = pattern, file = folder / "dispatchHistory.plist";
    const pid_t child = ::fork();
    if (child == 0) ::_exit(bxtest::writeOperationHistoryFile(file, records, task) ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0) std::abort();
    const double fileMB = double(std::filesystem::file_size(file)) / 1e6;
    const double rss0 = residentMB(), use0 = inUseMB();
    std::printf("history of %d records, a %.1f MB file; resident %.1f MB before it is read\n", records, fileMB, rss0);
    {
        const auto start = std::chrono::steady_clock::now();
        OperationHistory history(file);
        const double readMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::printf("read:          resident +%.1f MB, in use +%.1f MB (%.0f ms)\n", residentMB() - rss0,
                    inUseMB() - use0, readMs);
        RunnableParameters p(task(records));
        for (int i = 0; i < 3; ++i) {
            std::atomic<bool> done{false};
            double peak = residentMB();
            std::thread sampler([&] {
                while (!done) {
                    peak = std::max(peak, residentMB());
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            const double before = residentMB();
            if (!history.addHistory(p, ns::UUID::random())) std::abort();
            done = true;
            sampler.join();
            std::printf(
                "write %d:       resident +%.1f MB after (peak +%.1f MB over the write's start), in use +%.1f MB\n",
                i + 1, residentMB() - rss0, peak - before, inUseMB() - use0);
        }
    }
    std::printf("history gone:  resident +%.1f MB, in use +%.1f MB\n", residentMB() - rss0, inUseMB() - use0);
    std::filesystem::remove_all(folder);
}

// Append cost against the history's size: two histories, `small` records and `large` records (the bound's
// worth), each given a new task per call; blocks of `block` calls interleaved (small, large, small, …). A
// block's figure is its mean, so the appends that fold the journal into the file count with their share.
void scaling(int small, int large, int pairs, int block) {
    struct Side {
        std::filesystem::path folder;
        std::unique_ptr<OperationHistory> history;
        int next = 0;
    };
    auto side = [](int records) {
        Side s;
        char pattern[] = "/tmp/bench-history.XXXXXX";
        if (!::mkdtemp(pattern)) std::abort();
        s.folder = pattern;
        const auto file = s.folder / "dispatchHistory.plist";
        if (!bxtest::writeOperationHistoryFile(file, records, task)) std::abort();
        s.history = std::make_unique<OperationHistory>(file);
        s.next = records;
        std::printf("%d records: a %.1f MB file\n", records, double(std::filesystem::file_size(file)) / 1e6);
        return s;
    };
    Side a = side(small), b = side(large);
    auto appends = [&](Side& s) {
        return [&s, block] {
            for (int i = 0; i < block; ++i)
                if (!s.history->addHistory(RunnableParameters(task(s.next++)), ns::UUID::random())) std::abort();
        };
    };
    const auto addA = appends(a), addB = appends(b);
    std::vector<double> aWall, bWall, aCpu, bCpu, ratios;
    for (int i = 0; i < pairs; ++i) {
        const Times x = perCall(1, addA), y = perCall(1, addB);
        aWall.push_back(x.wall / block);
        bWall.push_back(y.wall / block);
        aCpu.push_back(x.cpu / block);
        bCpu.push_back(y.cpu / block);
        ratios.push_back(y.wall / x.wall);
    }
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "append, %d pairs of %d calls: %d records %.3f ms (%.3f ms CPU), %d records %.3f ms (%.3f ms CPU)\n"
        "large / small: %.2fx wall (pairs %.2f..%.2f), %.2fx CPU (goal: within 1.20x)\n",
        pairs, block, small, median(aWall) * 1e3, median(aCpu) * 1e3, large, median(bWall) * 1e3, median(bCpu) * 1e3,
        median(ratios), ratios.front(), ratios.back(), median(bCpu) / median(aCpu));
    for (Side* s : {&a, &b}) {
        s->history.reset();
        std::filesystem::remove_all(s->folder);
    }
}

}  // namespace

// Usage: bench_history [benchmark flags] [--pairs=N] (N = 0: the paired run is skipped)
//        bench_history --memory=N (the memory profile of a history of N records, nothing else)
//        bench_history --scaling[=SMALL,LARGE,PAIRS,BLOCK] (append cost at two sizes; 1000,11000,15,200)
static int runProgram(int argc, char** argv) {
    int pairs = 21;
    if (argc == 2 && std::string_view(argv[1]).rfind("--memory=", 0) == 0) {
        memoryProfile(std::atoi(argv[1] + 9));
        return 0;
    }
    if (argc == 2 && std::string_view(argv[1]).rfind("--scaling", 0) == 0) {
        int small = 1000, large = 11000, scalingPairs = 15, block = 200;
        if (argv[1][9] == '=') std::sscanf(argv[1] + 10, "%d,%d,%d,%d", &small, &large, &scalingPairs, &block);
        scaling(small, large, scalingPairs, block);
        return 0;
    }
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).rfind("--pairs=", 0) == 0) {
            pairs = std::atoi(argv[i] + 8);
            for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
            --argc;
            break;
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (pairs > 0) pairedAddHistory(pairs);
    if (made) {
        made->history.reset();
        std::filesystem::remove_all(made->folder);
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
