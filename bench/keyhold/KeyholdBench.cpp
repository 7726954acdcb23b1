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
#include "tests/support/Processes.h"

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

int outside(char** argv) {
    char pattern[] = "/tmp/bx-keyhold-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path root = pattern;
    const fs::path bundle = root / "Agent.app/Contents";
    fs::create_directories(bundle / "MacOS");
    fs::create_directories(bundle / "XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS");
    fs::copy_file("/proc/self/exe", bundle / "MacOS/bench_keyhold");
    fs::copy_file(KEYHOLD_PROGRAM, bundle / "XPCServices/com.brellix.Keyhold.xpc/Contents/MacOS/com.brellix.Keyhold");
    fs::create_directories(root / "home");
    ::setenv("BX_XPC_ROOT", (root / "xpc").c_str(), 1);
    ::setenv("BX_TEST_CONFIGURATION_HOME", (root / "home").c_str(), 1);
    ::setenv("BX_PREFERENCES_DIR", (root / "prefs").c_str(), 1);
    ::setenv("BX_LOG_STORE", (root / "log").c_str(), 1);
    ::setenv("BX_NOTIFICATION_DIR", (root / "notifications").c_str(), 1);
    ::setenv(kInside, "1", 1);
    const std::string program = (bundle / "MacOS/bench_keyhold").string();
    std::vector<char*> args{const_cast<char*>(program.c_str())};
    for (char** a = argv + 1; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);
    pid_t pid = -1;
    int status = 1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) == 0) ::waitpid(pid, &status, 0);
    bxtest::stopProgramsUnder(root);
    std::error_code ignored;
    fs::remove_all(root, ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv(kInside)) return outside(argv);
    lifetime::Program program(argc, argv);
    program.exit(inside(argc, argv));
}
