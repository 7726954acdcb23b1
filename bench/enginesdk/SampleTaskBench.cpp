// One RPC task of the sample engine end to end (dispatch, signature check, start, registration, its job,
// the result published, completion, exit) against a command-line task of the same program ("sdk-version":
// one SDK call answered on one line, then it exits), both through what the daemon's dispatcher makes of a task and the real
// dispatcher, which starts, checks and records them alike: the difference is the framework's traffic. The
// daemon is the engine SDK test daemon, its classes served under the names the framework asks for outside
// the agent's folders, in an XPC domain of this run. Interleaved pairs (command line, then RPC); the ratio
// is the median of the per-pair ratios. A traced pass afterwards times the RPC task's phases from the
// daemon's own log lines.
// Usage: bench_enginesdk_sample_task [pairs [tasks a side per pair]]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Common/AgentKit/dispatch/Task.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/XPCTransport.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"
#include "bxEngineSDK/EngineEnvironment.h"
#include "qvagentd/JobManager.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TestBundle.h"

namespace {

using Clock = std::chrono::steady_clock;

// The daemon's lines while a traced task runs, with the time each arrived.
struct Lines {
    std::mutex lock;
    bool recording = false;
    Clock::time_point start;
    std::vector<std::pair<double, std::string>> lines;  // ms since the dispatch
} gLines;

ak::dispatch::CRunnableTask sampleTask(bool rpc) {
    ak::dispatch::CRunnableTask t;
    t.taskId = pk::CGuid::Generate();
    t.engineId = pk::CGuid(rpc ? SAMPLE_RPC_ENGINE_ID : SAMPLE_COMMAND_LINE_ENGINE_ID);
    t.operationId = pk::CGuid(rpc ? SAMPLE_REPORT_OPERATION : SAMPLE_SDK_VERSION_OPERATION);
    t.executionType = rpc ? ak::policy::ExecutionType::RPCV1 : ak::policy::ExecutionType::CommandLine;
    t.executionPrefix = "sample_engine";
    t.executionPath = SAMPLE_PACKAGE;
    t.description = "bench task";
    const std::string data = rpc ? "bench job data" : "sdk-version";
    t.data.assign(data.begin(), data.end());
    t.trustAnySigner = true;
    return t;
}

int measure(size_t pairs, size_t perBlock);

int run(int argc, char** argv) {
    const size_t pairs = argc > 1 ? size_t(std::atol(argv[1])) : 15;
    const size_t perBlock = argc > 2 ? size_t(std::atol(argv[2])) : 20;

    char pattern[] = "/tmp/bench-sample-task.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path root = pattern;
    // The daemon's and the engines' configuration, logs and preferences stay in the run's folder; the
    // build's identity signs the sample.
    ::setenv("BX_TEST_CONFIGURATION_HOME", (root / "home").c_str(), 1);
    ::setenv("BX_LOG_STORE", (root / "log").c_str(), 1);
    ::setenv("BX_PREFERENCES_DIR", (root / "preferences").c_str(), 1);
    ::setenv("BX_NOTIFICATION_DIR", (root / "notifications").c_str(), 1);
    ::setenv("BX_CODESIGN_ANCHORS_DIR", DEVELOPMENT_IDENTITY "/anchors", 1);
    const int status = measure(pairs, perBlock);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return status;
}

int measure(size_t pairs, size_t perBlock) {
    bxtest::TemporaryDomain domain;  // this process's and the engines' XPC domain
    bxtest::useFixedLog(std::nullopt, BXLogLevelDebug, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view message) {
            std::lock_guard lock(gLines.lock);
            if (!gLines.recording) return;
            gLines.lines.emplace_back(std::chrono::duration<double, std::milli>(Clock::now() - gLines.start).count(),
                                      std::string(message.substr(0, 150)));
        });

    enginesdktest::EngineSDKTestDaemon daemon;
    const std::string prefix = std::string(bxEngineSDK::EngineEnvironment::kMockManufacturerId) + ".qvagentd";
    daemon.serveByName(prefix);
    // Root publishes in the system domain, but a root engine's unprivileged lookup reads root's user domain
    // in the XPC stand-in (on the real system both are root's one namespace): the names are linked there.
    std::string failure;
    if (!ns::xpc::prepareUserDomain(0, failure)) {
        std::fprintf(stderr, "no user domain for root: %s\n", failure.c_str());
        return 1;
    }
    for (const auto& entry : std::filesystem::directory_iterator(ns::xpc::systemDomainFolder())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        std::error_code error;
        std::filesystem::create_hard_link(entry.path(), ns::xpc::userDomainFolder(0) + "/" + name, error);
        if (error) {
            std::fprintf(stderr, "cannot link %s: %s\n", name.c_str(), error.message().c_str());
            return 1;
        }
    }
    daemon.setPeerPath(enginesdktest::enginePath("BXSAMPLE"));
    // What the daemon's dispatcher makes of each task, its last operation kept to wait for.
    std::shared_ptr<DispatchOperation> last;
    const TaskOperations operations({std::nullopt, std::nullopt});
    const auto dispatchTask = [&](const ak::dispatch::CRunnableTask& task) {
        const ns::UUID job = *convertXToNative(task.taskId).uuid();
        auto made = operations.forJob(job, {task});
        last = made.back();
        daemon.dispatch(made, job);
    };

    bool ok = true;
    std::vector<double> untilStart, running, afterEnd;
    const auto runTask = [&](bool rpc) {
        const auto dispatched = ns::Date::now();
        dispatchTask(sampleTask(rpc));
        if (!last) std::abort();
        last->waitUntilFinished();
        const auto returned = ns::Date::now();
        const auto v = last->runnableParams()->snapshot();
        const std::string output = v.resultDescription.value_or("");
        const bool answered =
            rpc ? output.find("publishing answered") != std::string::npos
                : output.rfind("supported SDK ", 0) == 0 && output.find("no answer") == std::string::npos;
        if (v.status != RunnableParameters::kSucceeded || !answered || !v.startTime || !v.endTime) {
            std::fprintf(stderr, "%s task failed (status %lld): %s\n", rpc ? "RPC" : "command-line",
                         static_cast<long long>(v.status), output.c_str());
            ok = false;
            return;
        }
        if (rpc) {
            untilStart.push_back(v.startTime->timeIntervalSince1970() - dispatched.timeIntervalSince1970());
            running.push_back(v.endTime->timeIntervalSince1970() - v.startTime->timeIntervalSince1970());
            afterEnd.push_back(returned.timeIntervalSince1970() - v.endTime->timeIntervalSince1970());
        }
    };

    // One of each first: the RPC task's output says what the engine heard.
    runTask(false);
    runTask(true);
    if (!ok) return 1;
    std::printf("the RPC task's output: %s\n", last->runnableParams()->snapshot().resultDescription->c_str());
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(
        pairs, perBlock, [&] { runTask(false); }, [&] { runTask(true); });
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    if (!ok) return 1;
    benchpairs::printPairs("RPC task vs command line", pairs, result);
    std::printf(
        "the RPC task (medians): dispatch to start %.3f ms, start to end (engine run) %.3f ms, end to "
        "caller %.3f ms\n",
        benchpairs::median(untilStart) * 1e3, benchpairs::median(running) * 1e3, benchpairs::median(afterEnd) * 1e3);

    // Traced: where an RPC task's time goes, by the daemon's lines (trace lines on), in order.
    bxtest::programContext().log().setTraceLoggingEnabled(true);
    constexpr int kTraced = 9;
    std::vector<std::vector<std::pair<double, std::string>>> traced;
    for (int i = 0; i < kTraced; ++i) {
        {
            std::lock_guard lock(gLines.lock);
            gLines.lines.clear();
            gLines.start = Clock::now();
            gLines.recording = true;
        }
        runTask(true);
        std::lock_guard lock(gLines.lock);
        gLines.recording = false;
        gLines.lines.emplace_back(std::chrono::duration<double, std::milli>(Clock::now() - gLines.start).count(),
                                  "(the caller has the finished task)");
        traced.push_back(gLines.lines);
    }
    bxtest::programContext().log().setTraceLoggingEnabled(false);
    if (!ok) return 1;
    // Each phase ends with the first line holding its mark after the previous phase's.
    const std::vector<std::pair<const char*, const char*>> phases{
        {"Dispatching task", "dispatch: the task operation, the signature check, the dispatcher's start record"},
        {"[->]", "the engine's start until its first call (process, library, framework)"},
        {"[->] engineRegistration", "the framework's calls before registering (log levels)"},
        {"done calling engine", "registration answered and the job sent"},
        {"Publishing result", "the job run until its result reaches the daemon"},
        {"completeJob", "publication answered until completion"},
        {"(the caller has the finished task)", "completion until the engine's exit is recorded and reported"}};
    std::vector<std::vector<double>> spans(phases.size());
    for (const auto& lines : traced) {
        double previous = 0;
        size_t at = 0;
        for (size_t p = 0; p < phases.size(); ++p) {
            while (at < lines.size() && lines[at].second.find(phases[p].first) == std::string::npos) ++at;
            if (at == lines.size()) break;
            spans[p].push_back(lines[at].first - previous);
            previous = lines[at].first;
        }
    }
    std::printf("the RPC task's phases (medians of %d traced tasks, trace lines on):\n", kTraced);
    for (size_t p = 0; p < phases.size(); ++p)
        std::printf("  %8.3f ms  %s (%zu seen)\n", benchpairs::median(spans[p]), phases[p].second, spans[p].size());
    // The median traced task by its total time, line by line.
    std::vector<std::pair<double, size_t>> totals;
    for (size_t i = 0; i < traced.size(); ++i) totals.emplace_back(traced[i].back().first, i);
    std::sort(totals.begin(), totals.end());
    std::printf("a traced RPC task (the median by total), ms since the dispatch:\n");
    for (const auto& [at, line] : traced[totals[totals.size() / 2].second])
        std::printf("  %8.3f  %s\n", at, line.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
