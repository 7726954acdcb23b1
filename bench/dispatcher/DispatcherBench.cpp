// Jobs and job events, each against what it costs at the least.
//   jobs    one-task jobs of the small signed engine through the daemon's dispatcher, each waited for, against
//           CommandLine running the same program with the same arguments (the floor; goal: the dispatcher, the
//           signature check and the events cost no more than the floor). The task's two history writes
//           (start and end) are timed apart on a history of the same size, with 10,000 records and with
//           none (emptied before every block).
//   events  one job event delivered to ten subscribers by the job manager (a connection, a one-way call
//           and a close each), waited for until all ten have it, against ten one-way calls on connections
//           already open to the same subscribers.
// Every scenario runs in interleaved blocks (reference, then subject), and ratios are medians of the
// per-pair ratios, so a change of load between blocks moves both sides of a pair alike. Wall times per
// iteration with this process's CPU beside them; the subscribers live in this process, the engine's
// CPU (a child) is in neither figure.
// Usage: bench_dispatcher [benchmark flags] [--pairs=N] [--jobs=N (per side, 1,000)] [--only=jobs|events]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common/AgentKit/dispatch/Task.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/SignatureValidation/SignatureValidation.h"
#include "Mac/Common/Utility/CommandLine.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "tests/support/EngineDoubles.h"
#include "tests/support/FixedLog.h"
#include "tests/support/OperationHistoryFile.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 10000;
const std::string kEngineData = "a b";

struct Times {
    double wall, cpu;  // seconds per call
};

double processCpuSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

Times perCall(int n, const std::function<void()>& body) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = processCpuSeconds();
    for (int i = 0; i < n; ++i) body();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count() / n,
            (processCpuSeconds() - cpu0) / n};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The samples of one side of the pairs.
struct Side {
    std::vector<double> wall, cpu;
    void add(const Times& t) {
        wall.push_back(t.wall);
        cpu.push_back(t.cpu);
    }
};

std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
    std::sort(r.begin(), r.end());
    return r;
}

// ---- jobs ----

ak::dispatch::CRunnableTask engineTask() {
    const fs::path engine(BENCH_ENGINE);
    ak::dispatch::CRunnableTask t;
    t.taskId = pk::CGuid::Generate();
    t.engineId = pk::CGuid::Generate();
    t.operationId = pk::CGuid::Generate();
    t.executionType = ak::policy::ExecutionType::CommandLine;
    t.executionPrefix = engine.filename().string();
    t.executionPath = engine.parent_path().string();
    t.description = "bench task";
    t.data.assign(kEngineData.begin(), kEngineData.end());
    t.trustAnySigner = true;
    return t;
}

// The daemon's dispatcher as the daemon core makes it (its history in the agent's data folder), and what it
// makes of a runnable task; the last operation is kept to wait for.
struct Bridge {
    std::shared_ptr<DispatchOperation> last;
    std::shared_ptr<JobManager> jobs = JobManager::create();
    Dispatcher dispatcher{jobs,
                          std::filesystem::path(bxtest::programContext().configuration().dataFolder().value_or("")) /
                              std::string(OperationHistory::kFileName),
                          nullptr,
                          nullptr,
                          {std::nullopt, std::nullopt}};
    TaskOperations operations{{std::nullopt, std::nullopt}};
    // The dispatcher's own DispatchRunnableTask, keeping the operation.
    void DispatchRunnableTask(const ak::dispatch::CRunnableTask& task) {
        const ns::UUID job = *convertXToNative(task.taskId).uuid();
        auto made = operations.forJob(job, {task});
        last = made.back();
        dispatcher.dispatch(made, job);
    }
};

Bridge& bridge() {
    static Bridge b;
    return b;
}

// Where a job's time goes, from its task's own dates: until the task started (the bridge, its signature
// check and the hand-overs to the operation), from start to end (the first history write, the engine),
// and from the end until the caller has it back (the second history write, the wake-up).
struct JobPhases {
    std::vector<double> untilStart, running, afterEnd;
    void clear() { *this = {}; }
} phases;

// Runs one job through the bridge and waits for its task; aborts unless it succeeded with the echo.
void runJob() {
    auto& b = bridge();
    const double dispatched = ns::Date::now().timeIntervalSince1970();
    b.DispatchRunnableTask(engineTask());
    if (!b.last) std::abort();
    b.last->waitUntilFinished();
    const double returned = ns::Date::now().timeIntervalSince1970();
    const auto v = b.last->runnableParams()->snapshot();
    if (v.status != RunnableParameters::kSucceeded || v.resultDescription != "[a][b]" || !v.startTime || !v.endTime) {
        std::fprintf(stderr, "job failed: %s\n", v.resultDescription.value_or("").c_str());
        std::exit(1);
    }
    phases.untilStart.push_back(v.startTime->timeIntervalSince1970() - dispatched);
    phases.running.push_back(v.endTime->timeIntervalSince1970() - v.startTime->timeIntervalSince1970());
    phases.afterEnd.push_back(returned - v.endTime->timeIntervalSince1970());
}

void runFloor() {
    CommandLine commandLine;
    if (commandLine.run(ns::URL::fileURLWithPath(BENCH_ENGINE), std::vector<std::string>{"a", "b"}) != 0 ||
        commandLine.standardOutResult().value_or("") != "[a][b]") {
        std::fprintf(stderr, "the engine failed alone\n");
        std::exit(1);
    }
}

RunnableParameters::Values recordValues(double start) {
    RunnableParameters::Values v;
    v.jobId = ns::UUID::random();
    v.engineId = ns::UUID::random();
    v.operationId = ns::UUID::random();
    v.engineName = "dispatch_test_engine";
    v.status = RunnableParameters::kSucceeded;
    v.taskDescription = "bench task";
    v.resultDescription = "[a][b]";
    v.startTime = ns::Date::dateWithTimeIntervalSince1970(start);
    v.endTime = v.startTime->dateByAddingTimeInterval(1);
    return v;
}

// A history file of `count` records, started 10 minutes apart up to now (inside the 90 days kept).
void writeHistory(const fs::path& file, int count) {
    const double now = ns::Date::now().timeIntervalSince1970();
    if (!bxtest::writeOperationHistoryFile(file, count, [now](int i) { return recordValues(now - 600.0 * (i + 1)); }))
        std::abort();
}

// A task's two history writes: its start record, then its end record under the same task id.
void twoWrites(OperationHistory& history) {
    const ns::UUID taskId = ns::UUID::random();
    auto v = recordValues(ns::Date::now().timeIntervalSince1970());
    v.taskId = taskId;
    v.status = RunnableParameters::kRunning;
    v.endTime.reset();
    if (!history.addHistory(RunnableParameters(v), taskId)) std::abort();
    v.status = RunnableParameters::kSucceeded;
    v.endTime = ns::Date::now();
    if (!history.addHistory(RunnableParameters(v), taskId)) std::abort();
}

void pairedJobs(int pairs, int block, const fs::path& folder) {
    OperationHistory full(folder / "full.plist"), empty(folder / "empty.plist");
    runJob();  // warm every side
    runFloor();
    twoWrites(full);
    for (const bool emptied : {false, true}) {
        OperationHistory& apart = emptied ? empty : full;
        Side floor, job, writes;
        phases.clear();
        const std::string loadBefore = loadAverage();
        for (int i = 0; i < pairs; ++i) {
            if (emptied) {
                bridge().dispatcher.operationHistory().reset();
                apart.reset();
            }
            floor.add(perCall(block, runFloor));
            job.add(perCall(block, runJob));
            writes.add(perCall(block, [&] { twoWrites(apart); }));
        }
        std::vector<double> beyond;  // (job - writes) / floor
        for (size_t k = 0; k < job.wall.size(); ++k) beyond.push_back((job.wall[k] - writes.wall[k]) / floor.wall[k]);
        std::sort(beyond.begin(), beyond.end());
        const auto wallRatios = ratios(job.wall, floor.wall);
        std::printf(
            "jobs, history %s (%d pairs of %d; load %s -> %s)\n"
            "  engine alone %.3f ms (%.3f ms CPU), job %.3f ms (%.3f ms CPU), two history writes %.3f ms "
            "(%.3f ms CPU)\n"
            "  job / alone: %.2fx wall (pairs %.2f..%.2f), %.2fx CPU\n"
            "  (job - history writes) / alone: %.2fx wall (pairs %.2f..%.2f; goal: at most 2.00x)\n"
            "  history writes / alone: %.2fx wall, %.2fx CPU\n"
            "  a job's phases (medians): until its task starts %.3f ms, start to end %.3f ms, end to caller "
            "%.3f ms\n",
            emptied ? "emptied before every block" : "of 10,000 records", pairs, block, loadBefore.c_str(),
            loadAverage().c_str(), median(floor.wall) * 1e3, median(floor.cpu) * 1e3, median(job.wall) * 1e3,
            median(job.cpu) * 1e3, median(writes.wall) * 1e3, median(writes.cpu) * 1e3, median(wallRatios),
            wallRatios.front(), wallRatios.back(), median(ratios(job.cpu, floor.cpu)), median(beyond), beyond.front(),
            beyond.back(), median(ratios(writes.wall, floor.wall)), median(ratios(writes.cpu, floor.cpu)),
            median(phases.untilStart) * 1e3, median(phases.running) * 1e3, median(phases.afterEnd) * 1e3);
        std::fflush(stdout);
    }
}

// ---- events ----

constexpr int kSubscribers = 10;

struct Subscribers {
    std::vector<std::shared_ptr<bxtest::RecordingEngine>> engines;
    std::shared_ptr<JobManager> manager = JobManager::create();
    std::vector<std::shared_ptr<ns::NSXPCConnection>> open;
    std::vector<std::shared_ptr<NotificationProtocol>> proxies;
    size_t delivered = 0;  // to each subscriber so far

    Subscribers() {
        for (int i = 0; i < kSubscribers; ++i) {
            auto engine = bxtest::RecordingEngine::start();
            if (!engine) std::abort();
            manager->addEventRequest({{"eventType", ns::Value(int64_t(kJobEventJobStatus))},
                                      {"requestID", ns::Value(ns::UUID::random().UUIDString())},
                                      {"engineEndpoint", engine->endpoint()->encode()},
                                      {"engineManifestKey", ns::Value("SUBSCRIBER" + std::to_string(i))}});
            auto connection = ns::NSXPCConnection::connectionWithListenerEndpoint(engine->endpoint());
            connection->setRemoteObjectInterface(NotificationProtocolInterface());
            connection->resume();
            proxies.push_back(connection->remoteObjectProxyWithErrorHandler<NotificationProtocol>([](ns::ErrorPtr e) {
                std::fprintf(stderr, "one-way call failed: %s\n", e ? e->description().c_str() : "");
                std::exit(1);
            }));
            open.push_back(std::move(connection));
            engines.push_back(std::move(engine));
        }
    }
    ~Subscribers() {
        for (auto& c : open) c->invalidate();
    }

    static ns::Dictionary event() {
        return {{std::string(kEventTypeKey), ns::Value(uint64_t(kJobEventJobStatus))},
                {"engineId", ns::Value(ns::UUID::random().UUIDString())},
                {"operationId", ns::Value(ns::UUID::random().UUIDString())},
                {"requestorId", ns::Value(ns::UUID::random().UUIDString())},
                {"started", ns::Value(int64_t(1))}};
    }
    void waitForAll() {
        ++delivered;
        for (auto& engine : engines)
            if (!engine->waitForEvents(delivered, std::chrono::seconds(60))) {
                std::fprintf(stderr, "an event was lost\n");
                std::exit(1);
            }
    }
    void post() {
        manager->postEventNotification(event());
        waitForAll();
    }
    void oneWay() {
        const ns::Value e(event());
        for (auto& proxy : proxies) proxy->doNotification(e);
        waitForAll();
    }
};

void pairedEvents(int pairs, int block) {
    Subscribers s;
    s.post();  // warm both
    s.oneWay();
    Side reference, subject;
    const std::string loadBefore = loadAverage();
    for (int i = 0; i < pairs; ++i) {
        reference.add(perCall(block, [&] { s.oneWay(); }));
        subject.add(perCall(block, [&] { s.post(); }));
    }
    const auto wallRatios = ratios(subject.wall, reference.wall);
    std::printf(
        "one event to %d subscribers (%d pairs of %d; load %s -> %s)\n"
        "  one-way calls on open connections %.1f us (%.1f us CPU), job manager %.1f us (%.1f us CPU)\n"
        "  job manager / one-way calls: %.2fx wall (pairs %.2f..%.2f), %.2fx CPU\n",
        kSubscribers, pairs, block, loadBefore.c_str(), loadAverage().c_str(), median(reference.wall) * 1e6,
        median(reference.cpu) * 1e6, median(subject.wall) * 1e6, median(subject.cpu) * 1e6, median(wallRatios),
        wallRatios.front(), wallRatios.back(), median(ratios(subject.cpu, reference.cpu)));
    std::fflush(stdout);
}

// ---- single measures ----

void BM_BridgeMakeOperation(benchmark::State& state) {
    const ns::UUID job = ns::UUID::random();
    for (auto _ : state) benchmark::DoNotOptimize(bridge().operations.make(job, engineTask()));
}

void BM_SignatureCheck(benchmark::State& state) {
    const auto url = ns::URL::fileURLWithPath(BENCH_ENGINE);
    for (auto _ : state)
        if (!IsSignatureValid(url, true, {})) state.SkipWithError("the engine's signature does not hold");
}

BENCHMARK(BM_BridgeMakeOperation)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SignatureCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();

int takeOption(int& argc, char** argv, std::string_view name, std::string& value) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).rfind(name, 0) == 0) {
            value = argv[i] + name.size();
            for (int k = i; k + 1 < argc; ++k) argv[k] = argv[k + 1];
            --argc;
            return 1;
        }
    return 0;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    std::string pairsText = "20", jobsText = "1000", only;
    takeOption(argc, argv, "--pairs=", pairsText);
    takeOption(argc, argv, "--jobs=", jobsText);
    takeOption(argc, argv, "--only=", only);
    const int pairs = std::max(1, std::atoi(pairsText.c_str()));

    char pattern[] = "/tmp/bench-dispatcher.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    ::setenv("BX_TEST_CONFIGURATION_HOME", (root / "home").c_str(), 1);
    ::setenv("BX_LOG_STORE", (root / "log").c_str(), 1);
    ::setenv("BX_CODESIGN_ANCHORS_DIR", DEVELOPMENT_IDENTITY "/anchors", 1);
    // The daemon's history holds 10,000 records when the dispatcher reads it.
    const fs::path data(bxtest::programContext().configuration().dataFolder().value_or(""));
    writeHistory(data / std::string(OperationHistory::kFileName), kRecords);
    writeHistory(root / "full.plist", kRecords);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // 1,000 jobs against 1,000 runs alone in each history state.
    const int jobs = std::max(1, std::atoi(jobsText.c_str()));
    if (only.empty() || only == "jobs") pairedJobs(pairs, std::max(1, jobs / pairs), root);
    if (only.empty() || only == "events") pairedEvents(pairs + 1, 50);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
