// The agent-state document of a policy with 200 schedule items, 50 distribution servers and 4 reboot levels,
// with a running scheduler of those items: "all" against the four topics that read no live record
// ("status,platform,diagnostics,certification"), in interleaved pairs (ratio: median of the per-pair
// ratios). Then the same while another thread reloads the policy's schedules in a loop, and the "scheduler"
// section alone with the reloads against without: it waits for the schedule's lock while a reload holds it.
// The program runs itself as the client of a test bundle (the secure store double as its service).
// Argument: the number of pairs (default 21).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "Common/AgentKit/AgentSchedules.h"
#include "Common/AgentKit/AgentState.h"
#include "Common/AgentKit/policy/Policy.h"
#include "Common/AgentKit/policy/PolicyStore.h"
#include "Common/AgentKit/scheduler/Scheduler.h"
#include "Common/PlatformKit/config/ConfigurationStore.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"
#include "qvagentd/Impls/AgentStateImpl.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/PolicyBenchBundle.h"

namespace {

using benchbundle::BytesOf;

// The outer and the inner run of the program must use the same name: one call starts the client
// with it, the other finds the bundle's root by it.
constexpr const char* kInBundle = "BENCH_AGENT_STATE_ROOT";
constexpr int kItems = 200;
constexpr int kServers = 50;
constexpr int kEngines = 10;

// Ids are made from their arguments, so separate parts of the policy can refer to one another by
// calling this with the same pair. Guid(2, 3) gives 5EED0002-0003-4002-8000-000000000003, which is
// 36 characters and fits the buffer with its terminator.
std::string Guid(int kind, int n) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-4%03X-8000-%012X", 0x5EED0000 + kind, n & 0xFFFF, kind & 0xFFF, n);
    return text;
}

// The parts are keyed by file name and refer to one another: the ordered list names the servers'
// ids, and the schedules name engines and operations. The ids must stay in step when a count
// changes.
benchbundle::Parts LargePolicy() {
    benchbundle::Parts parts;
    parts["policyInformation.xml"] =
        BytesOf("<?xml version=\"1.0\"?><policy id=\"" + Guid(1, 1) + "\" ver=\"17\" name=\"Workstations\"/>");
    std::string settings =
        "<?xml version=\"1.0\"?><agentSettings><agentCommunications vendorOnly=\"false\" "
        "manifestUri=\"https://dl.example.com/manifest.svc\">";
    std::string ordered = "<orderedDistributionServers>";
    // Servers and their ordered references grow in one loop so that both cover ids 1 to 50; the
    // references are appended once the servers are complete.
    for (int i = 1; i <= kServers; ++i) {
        settings += "<distributionServer id=\"" + std::to_string(i) + "\" uri=\"https://ds" + std::to_string(i) +
                    ".example.com/files\" name=\"Server " + std::to_string(i) + "\"/>";
        ordered += "<server id=\"" + std::to_string(i) + "\"/>";
    }
    settings += ordered + "</orderedDistributionServers></agentCommunications></agentSettings>";
    parts["agentSettings.xml"] = BytesOf(settings);

    std::string engines = "<?xml version=\"1.0\"?><engines>";
    // Engine e owns the one operation Guid(3, e), the pairing that the schedule items below rely
    // on.
    for (int e = 0; e < kEngines; ++e)
        engines += "<engine id=\"" + Guid(2, e) + "\" executionPrefix=\"bin/engine" + std::to_string(e) +
                   "\"><packages><package platformId=\"Mac64\" tag=\"engine" + std::to_string(e) +
                   "\"/></packages><operations><operation id=\"" + Guid(3, e) + "\"/></operations></engine>";
    parts["engines.xml"] = BytesOf(engines + "</engines>");

    std::string reboot = "<agentRebootSettings>";
    // Both device types get the same four levels, 100 to 400.
    for (const char* type : {"workstation", "server"}) {
        reboot += std::string("<rebootSettings deviceType=\"") + type + "\" minimumLevel=\"100\">";
        for (int level = 100; level <= 400; level += 100)
            reboot += "<level criticality=\"" + std::to_string(level) +
                      "\"><rebootOptions rebootAction=\"whenRequired\" initialCountdown=\"PT1H\"/></level>";
        reboot += "</rebootSettings>";
    }
    parts["agentRebootSettingsV2.xml"] = BytesOf(reboot + "</agentRebootSettings>");

    // Item 25 starts at hour 05, repeats every 2 hours (1 + 25 % 12) and runs engine 5. Taking i %
    // 10 keeps the hour to one digit after the written 0, and spreads the 200 items evenly, 20 to
    // an engine.
    for (int i = 0; i < kItems; ++i)
        parts["schedules.v2/task" + std::to_string(i) + ".xml"] = BytesOf(
            "<Task><Triggers><TimeTrigger><StartBoundary>2030-01-01T0" + std::to_string(i % 10) +
            ":00:00Z</StartBoundary><Repetition><Interval>PT" + std::to_string(1 + i % 12) +
            "H</Interval></Repetition></TimeTrigger></Triggers><Actions><QVDispatcher engineID=\"" +
            Guid(2, i % kEngines) + "\" engineOperationID=\"" + Guid(3, i % kEngines) + "\"/></Actions></Task>");
    return parts;
}

// The policy has to be committed before the schedules can be taken from it, and the quiet timings
// come before the reloader starts, so that they are not disturbed by it.
int RunInBundle(size_t count, const char* root) {
    // The recorder is declared before the scheduler that refers to it and is therefore destroyed
    // after it.
    bxtest::DispatchRecorder recorder;
    ak::scheduler::CScheduler scheduler(recorder);
    {
        // The quiet log and the console last for the preparation alone; both are gone before
        // anything is timed.
        const benchbundle::QuietLog log;
        const benchbundle::Console console(root);
        // HasPolicy is asked once the commit has succeeded. On failure the log lines held back so
        // far are printed to show the cause.
        if (!console.Commit(LargePolicy()) || !ak::policy::CPolicyStore::HasPolicy()) {
            log.PrintKept();
            std::fprintf(stderr, "the policy could not be committed\n");
            return 1;
        }
        ak::Agent::Schedules::AddSchedulesFromPolicy(scheduler);
        scheduler.Start();
    }
    // The scheduler is the one live part supplied; the other three places stay null.
    ak::AgentState::MacImpl impl(nullptr, {nullptr, &scheduler, nullptr, nullptr});
    const std::vector<std::string> all = {"all"};
    const std::vector<std::string> four = {"status", "platform", "diagnostics", "certification"};
    // The sizes are summed and printed at the end, so the timed calls have a result that is used
    // and cannot be optimized away.
    size_t bytes = 0;
    const std::string document = ak::AgentState::GetAgentStateAsJson(all, &impl);
    const auto items = impl.GetSchedulerState().items.size();
    // With fewer items than the policy holds, the figures would describe a smaller document, so
    // the run stops here.
    if (items < kItems) {
        std::fprintf(stderr, "the scheduler holds %zu items, not %d\n", items, kItems);
        return 1;
    }
    std::printf("document of every topic: %zu bytes, %zu schedule items\n", document.size(), items);

    // Each topic alone, to show where the document's time goes.
    for (const auto& topic : ak::AgentState::GetAgentStateTopics()) {
        const auto timing =
            benchpairs::perIteration(20, [&] { bytes += ak::AgentState::GetAgentStateAsJson({topic}, &impl).size(); });
        // The timings are in seconds per iteration: 0.00025 prints as 250.0 us.
        std::printf("  %-16s %9.1f us (CPU %9.1f)\n", topic.c_str(), timing.wall * 1e6, timing.cpu * 1e6);
    }
    // These bodies call single reads directly, without building JSON, so their times can be set
    // beside the topic times above.
    const auto phase = [&](const char* name, const std::function<void()>& body) {
        const auto timing = benchpairs::perIteration(20, body);
        std::printf("  %-16s %9.1f us (CPU %9.1f)\n", name, timing.wall * 1e6, timing.cpu * 1e6);
    };
    // The bool adds 0 or 1, which is enough to keep the call.
    phase("HasPolicy", [&] { bytes += ak::policy::CPolicyStore::HasPolicy(); });
    phase("scheduler record", [&] { bytes += impl.GetSchedulerState().items.size(); });
    phase("reboot record", [&] { bytes += impl.GetRebootControlState().criticalityLevels.size(); });
    phase("low store read",
          [&] { bytes += pk::CConfigurationStore::GetLowIntegrityStore().ValueExists("lastKnownIPAddress"); });
    // The four topics are the first side of the pair and the whole document the second, with 20
    // iterations a side.
    const auto run = [&](const std::string& name) {
        const auto pairs = benchpairs::runPairs(
            count, 20, [&] { bytes += ak::AgentState::GetAgentStateAsJson(four, &impl).size(); },
            [&] { bytes += ak::AgentState::GetAgentStateAsJson(all, &impl).size(); });
        benchpairs::printPairs(name, count, pairs);
    };
    run("GetAgentStateAsJson all vs four topics");

    // The reloader reloads only while `reloading` is set, so that the scheduler section alone can be timed
    // with and without it in interleaved pairs.
    std::atomic<bool> stop{false}, reloading{true}, idle{false};
    std::atomic<size_t> reloads{0};
    // The flag starts out true, so reloading begins as soon as the thread runs. The thread works
    // on locals of this function by reference and has to be joined before they go.
    std::thread reloader([&] {
        while (!stop) {
            if (!reloading) {
                idle = true;
                // The short sleep keeps the paused thread from spinning and taking processor time
                // from the side being timed.
                std::this_thread::sleep_for(std::chrono::microseconds(100));
                continue;
            }
            idle = false;
            scheduler.ClearSchedule();
            ak::Agent::Schedules::AddSchedulesFromPolicy(scheduler);
            ++reloads;
        }
    });
    // The reloader is already at work by now, so the count is read before and after: from 5 to 45
    // would mean 40 reloads during the measurement.
    const auto started = reloads.load();
    run("GetAgentStateAsJson all vs four topics, scheduler reloading");
    const auto during = reloads.load() - started;
    // The two sides alternate, so each body sets the flag itself; otherwise it would inherit the
    // state the other side left behind.
    const auto pairs = benchpairs::runPairs(
        count, 20,
        [&] {
            reloading = false;
            while (!idle) std::this_thread::yield();  // the reload in progress ends first
            bytes += ak::AgentState::GetAgentStateAsJson({"scheduler"}, &impl).size();
        },
        [&] {
            reloading = true;
            bytes += ak::AgentState::GetAgentStateAsJson({"scheduler"}, &impl).size();
        });
    benchpairs::printPairs("scheduler section, reloading vs not", count, pairs);
    // A reload clears the schedule, then adds the items one by one: a document taken meanwhile holds a part.
    size_t least = kItems;
    // The minimum starts at 200, so a lower figure means that at least one look found the schedule
    // partly filled.
    for (int i = 0; i < 200; ++i) least = std::min(least, impl.GetSchedulerState().items.size());
    std::printf("(fewest schedule items a section showed during reloads, of 200 looks: %zu)\n", least);
    // The reloader sees the flag at the top of its loop, so a reload under way is finished first.
    // Destroying the thread without the join would end the program through std::terminate.
    stop = true;
    reloader.join();
    std::printf("(%zu reloads while the whole document was measured; %zu bytes made)\n", during, bytes);
    // The scheduler is stopped after the join, when no reload can touch it any more.
    scheduler.Stop();
    return 0;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    bxtest::useFixedLog(std::string("com.example.benchagentstate"), 1, false);
    // The first process finds no root and starts the program again as the bundle's client; that
    // second run finds one and does the measuring.
    if (const char* root = benchbundle::BundleRoot(kInBundle))
        return RunInBundle(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 21, root);
    // The arguments are passed along so that the number of pairs reaches the inner run.
    return benchbundle::RunAsBundleClient(argc, argv, kInBundle);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    // The argument is evaluated first, so the whole benchmark has run and its locals are destroyed
    // before exit is called.
    program.exit(runProgram(argc, argv));
}
