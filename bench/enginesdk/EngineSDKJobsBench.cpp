// getRunningJobs: with 50 running jobs through the real serving class (the dispatcher's snapshot and the
// dictionary built from it) against the same reply dictionary echoed by a bare serving class, in interleaved
// pairs (tests/support/PairedRuns.h). Client and server share this process; the connections are anonymous.
// Usage: bench_enginesdk_jobs [pairs]
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "qvagentd/dispatcher/DispatchOperation.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/EngineSDKJobsSupport.h"
#include "tests/support/FixedLog.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/PairedRuns.h"

namespace {

// Every job stays held for the whole measurement, so both sides answer with this many entries, and
// call() checks each answer against it.
constexpr int kJobs = 50;
constexpr size_t kCallsPerBlock = 200;

int run(int argc, char** argv) {
    const size_t count = argc > 1 ? std::stoul(argv[1]) : 30;
    char pattern[] = "/tmp/bxsdk-XXXXXX";  // short: socket paths have a limit
    // mkdtemp rewrites the Xs in place, so pattern has to be a writable array and not a literal.
    // The environment variables below are set from root before the store and the daemon are built.
    const std::string root = ::mkdtemp(pattern);
    ::setenv("BX_XPC_ROOT", root.c_str(), 1);
    ::setenv("BX_TEST_CONFIGURATION_HOME", (root + "/home").c_str(), 1);
    {
        // Locals of this scope go in reverse order: the operations and the daemon reference first,
        // then the doubles, the recorder and the store the daemon was built after. All of them are
        // gone before root is removed.
        bxtest::MemoryConfigurationStore store;
        bxtest::DispatchRecorder recorder;
        bxtest::CoreServiceDoubles doubles;
        auto daemon = std::make_shared<qvagentd::qvagentd>(recorder.Bind(doubles.services()));
        std::vector<std::shared_ptr<enginesdktest::HeldOperation>> held;
        for (int i = 0; i < kJobs; ++i) {
            RunnableParameters::Values v;
            v.jobId = ns::UUID::random();
            // Each job has a single task that shares its id, so the 50 dispatches make 50 separate
            // jobs.
            v.taskId = v.jobId;
            v.engineId = ns::UUID::random();
            v.operationId = ns::UUID::random();
            // Odd indexes are RPC engines and even ones command line engines, 25 of each. The data
            // differs too: job 7 carries "--scan /Applications --depth 7".
            v.engineType = i % 2 ? RunnableParameters::kRPC : RunnableParameters::kCommandLine;
            const std::string data = "--scan /Applications --depth " + std::to_string(i);
            v.engineData = ns::Data(data.begin(), data.end());
            held.push_back(std::make_shared<enginesdktest::HeldOperation>(RunnableParameters::create(std::move(v))));
            // v has been moved from by now, so the job id is read back from the operation's
            // parameters.
            daemon->dispatcher().dispatch({held.back()}, *held.back()->runnableParams()->jobId());
        }
        // The snapshot below is taken once, so every job has to be running first; a missing one
        // would leave the echoed reply short and call() would end the process.
        for (const auto& operation : held)
            if (!operation->waitUntilHeld()) {
                std::fprintf(stderr, "a job did not start\n");
                return 1;
            }

        // Built before any timing, with the real class's own dictionary function. The bare side
        // therefore pays for carrying the reply but not for making it, and the difference between
        // the sides is the snapshot and the building.
        const ns::Dictionary reply = enginesdk::successReply(
            "Running jobs",
            {{RDK_DictionaryValue,
              ns::Value(EngineSDKV1_0::runningJobsDictionary(daemon->dispatcher().fetchAllRunningJobs()))}});
        {
            enginesdktest::ServedOverConnection real(
                EngineSDKV1_0::servingFactory(daemon, EngineSDKV1_0::Parts::of(daemon->services()),
                                              EngineAgentServices::platform(*daemon->services().context)));
            enginesdktest::ServedOverConnection bare(enginesdktest::EchoingService::factory(reply));
            size_t entries = 0;
            // The count is checked straight after the call, which relies on the reply block having
            // run by the time getRunningJobs returns.
            auto call = [&](enginesdktest::ServedOverConnection& served) {
                entries = 0;  // a call that fails never answers
                served.proxy()->getRunningJobs([&](ns::Dictionary answer) {
                    // A reply without a dictionary under this key counts as 0 entries and so fails
                    // the check below.
                    const ns::Dictionary* jobs = answer[RDK_DictionaryValue].dictionary();
                    entries = jobs ? jobs->size() : 0;
                });
                if (entries != kJobs) {
                    std::fprintf(stderr, "expected %d running jobs, got %zu\n", kJobs, entries);
                    // A wrong answer would make the timing meaningless, so no ratio is printed.
                    // _Exit runs no destructors and does not wait for the held jobs.
                    std::_Exit(1);
                }
            };
            std::printf("load average: %s\n", benchpairs::loadAverage().c_str());
            // The echoing side goes first as the reference and the real class second as the
            // subject.
            benchpairs::printPairs("getRunningJobs, 50 jobs: echoed dictionary vs the real class", count,
                                   benchpairs::runPairs(
                                       count, kCallsPerBlock, [&] { call(bare); }, [&] { call(real); }));
        }
        // All jobs are released before the first wait, while the daemon still exists; the
        // connections were closed with the scope above.
        for (const auto& operation : held) operation->release();
        for (const auto& operation : held) operation->waitUntilFinished();
    }
    // The error_code overload does not throw, so a folder that cannot be removed leaves the exit
    // code at 0.
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
