// One configuration-store read through the real secure store service: the high-integrity store (a
// keychain opened, unlocked, read and locked for every request) against store 0 (the plain settings
// file). Both pay the same XPC round trip; the difference is what the per-request keychain costs. And the
// scheduler's save after a pass: its state document of 20 or 1,000 items stored in the high-integrity store.
//
// The program builds a bundle in a temporary folder (itself as the bundle's program, the service inside)
// and runs its copy there, with an XPC domain and a test configuration of that folder; the service is
// stopped and the folder removed afterwards.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Common/AgentKit/scheduler/State.h"
#include "Common/AgentKit/scheduler/Trigger.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/KeyholdBundle.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* kInside = "BX_KEYHOLD_BENCH_INSIDE";
constexpr const char* kKey = "BenchmarkValue";

void BM_LowIntegrityRead(benchmark::State& state) {
    auto& store = pk::CConfigurationStore::GetLowIntegrityStore();
    for (auto _ : state) benchmark::DoNotOptimize(store.GetValue(kKey));
}
BENCHMARK(BM_LowIntegrityRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_HighIntegrityRead(benchmark::State& state) {
    auto& store = pk::CConfigurationStore::GetHighIntegrityStore();
    for (auto _ : state) benchmark::DoNotOptimize(store.GetValue(kKey));
}
BENCHMARK(BM_HighIntegrityRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SchedulerStateSave(benchmark::State& state) {
    ak::scheduler::CState root("Scheduler");
    for (int i = 0; i < state.range(0); ++i) {
        auto item = std::make_unique<ak::scheduler::CState>("Policy task " + std::to_string(i));
        item->AddItemState("taskHash", "0A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3D");
        ak::scheduler::CTimeTrigger trigger("t", pk::CUtcDateTime::FromRoundTripString("2024-01-10T08:00:00Z"), 3600);
        trigger.CalculateInitialTriggerTime(false, 0);
        item->AddClassState("trigger", trigger.CreateState());
        root.AddClassState("task", std::move(item));
    }
    for (auto _ : state) ak::scheduler::CPersistState().Save(root);
}
BENCHMARK(BM_SchedulerStateSave)->Arg(20)->Arg(1000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int inside(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The same value in both stores; the keychain holds a few dozen other items, as an agent's does.
    pk::CConfigurationStore::GetLowIntegrityStore().SetValue(kKey, "a value of some forty characters......");
    auto& high = pk::CConfigurationStore::GetHighIntegrityStore();
    for (int i = 0; i < 40; ++i) high.SetValue("Other" + std::to_string(i), std::string(40, 'x'));
    high.SetValue(kKey, "a value of some forty characters......");
    if (high.GetValue(kKey) != "a value of some forty characters......") {
        std::fprintf(stderr, "bench_keyhold: the secure store does not answer\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv(kInside))
        return bxtest::runInKeyholdBundle(argv, kInside, "/tmp/bx-keyhold-bench-XXXXXX", KEYHOLD_PROGRAM);
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(inside(argc, argv));
}
