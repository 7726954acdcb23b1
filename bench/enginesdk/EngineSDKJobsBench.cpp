// getRunningJobs: with 50 running jobs through the real serving class (the dispatcher's snapshot and the
// dictionary built from it) against the same reply dictionary echoed by a bare serving class, in interleaved
// pairs (tests/support/PairedRuns.h). Client and server share this process; the connections are anonymous.
// Usage: bench_enginesdk_jobs [pairs]
#include <stdlib.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/EngineSDK/EngineSDKReplies.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "qvagentd/EngineSDK/EngineSDKV1_0.h"
#include "qvagentd/dispatcher/DispatchOperation.h"
#include "qvagentd/dispatcher/Dispatcher.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/DispatchRecorder.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/PairedRuns.h"

namespace {

constexpr int kJobs = 50;
constexpr size_t kCallsPerBlock = 200;

// Holds its job as running until released.
class HeldOperation final : public DispatchOperation {
public:
    using DispatchOperation::DispatchOperation;
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    void waitUntilRunning() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running_; });
    }

protected:
    void main() override {
        runnableParams()->update([](RunnableParameters::Values& v) {
            v.status = RunnableParameters::kRunning;
            v.startTime = ns::Date::now();
        });
        std::unique_lock lock(mutex_);
        running_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        runnableParams()->setStatus(RunnableParameters::kSucceeded);
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool running_ = false, released_ = false;
};

// Answers every call with one dictionary and does nothing else.
class EchoingService final : public EngineSDKProtocolv1_0 {
public:
    explicit EchoingService(ns::Dictionary reply) : reply_(std::move(reply)) {}
#define BENCH_ECHO(name, types, selector, ...) \
    void name(XPCPROTOCOL_DETAIL_PARAMETERS types) override { answer(XPCPROTOCOL_DETAIL_ARGUMENTS types); }
    ENGINESDK_PROTOCOL_V1_0_METHODS(BENCH_ECHO)
#undef BENCH_ECHO

private:
    template <class... Rest>
    void answer(const TextReply& reply, const Rest&...) const {
        reply("v1.7.0");
    }
    template <class... Rest>
    void answer(const DictionaryReply& reply, const Rest&...) const {
        reply(reply_);
    }
    const ns::Dictionary reply_;
};

class Delegate final : public ns::NSXPCListenerDelegate {
public:
    explicit Delegate(ServingFactory factory) : factory_(std::move(factory)) {}
    bool shouldAcceptNewConnection(ns::NSXPCListener&, std::shared_ptr<ns::NSXPCConnection> connection) override {
        ServingFactory::Instance instance = factory_.create();
        if (!instance.object) return false;
        if (instance.security) instance.security->setSecurity(XPCSecurity::madeUpPeer(false));
        connection->setExportedInterface(factory_.exportedInterface());
        instance.exportTo(*connection);
        connection->resume();
        return true;
    }

private:
    const ServingFactory factory_;
};

struct Served {
    explicit Served(ServingFactory factory) : delegate(std::make_shared<Delegate>(std::move(factory))) {
        listener->setDelegate(delegate);
        listener->resume();
        connection = ns::NSXPCConnection::connectionWithListenerEndpoint(listener->endpoint());
        connection->setRemoteObjectInterface(EngineSDKProtocolv1_0Interface());
        connection->resume();
        proxy = connection->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_0>([](ns::ErrorPtr e) {
            std::fprintf(stderr, "call failed: %s\n", e->description().c_str());
            std::_Exit(1);
        });
    }
    ~Served() {
        connection->invalidate();
        listener->invalidate();
    }
    std::shared_ptr<Delegate> delegate;
    std::shared_ptr<ns::NSXPCListener> listener = ns::NSXPCListener::anonymousListener();
    std::shared_ptr<ns::NSXPCConnection> connection;
    std::shared_ptr<EngineSDKProtocolv1_0> proxy;
};

int run(int argc, char** argv) {
    const size_t count = argc > 1 ? std::stoul(argv[1]) : 30;
    char pattern[] = "/tmp/bxsdk-XXXXXX";  // short: socket paths have a limit
    const std::string root = ::mkdtemp(pattern);
    ::setenv("BX_XPC_ROOT", root.c_str(), 1);
    ::setenv("BX_TEST_CONFIGURATION_HOME", (root + "/home").c_str(), 1);
    {
        bxtest::MemoryConfigurationStore store;
        bxtest::DispatchRecorder recorder;
        bxtest::CoreServiceDoubles doubles;
        auto daemon = std::make_shared<qvagentd::qvagentd>(recorder.Bind(doubles.services()));
        std::vector<std::shared_ptr<HeldOperation>> held;
        for (int i = 0; i < kJobs; ++i) {
            RunnableParameters::Values v;
            v.jobId = ns::UUID::random();
            v.taskId = v.jobId;
            v.engineId = ns::UUID::random();
            v.operationId = ns::UUID::random();
            v.engineType = i % 2 ? RunnableParameters::kRPC : RunnableParameters::kCommandLine;
            const std::string data = "--scan /Applications --depth " + std::to_string(i);
            v.engineData = ns::Data(data.begin(), data.end());
            held.push_back(std::make_shared<HeldOperation>(RunnableParameters::create(std::move(v))));
            daemon->dispatcher().dispatch({held.back()}, *held.back()->runnableParams()->jobId());
        }
        for (const auto& operation : held) operation->waitUntilRunning();

        const ns::Dictionary reply = enginesdk::successReply(
            "Running jobs",
            {{RDK_DictionaryValue,
              ns::Value(EngineSDKV1_0::runningJobsDictionary(daemon->dispatcher().fetchAllRunningJobs()))}});
        {
            Served real(EngineSDKV1_0::servingFactory(daemon));
            const auto echoFactory = ServingFactory::of<EngineSDKProtocolv1_0, EchoingService>(
                EngineSDKProtocolv1_0Interface,
                [reply]() -> std::shared_ptr<EchoingService> { return std::make_shared<EchoingService>(reply); });
            Served bare(echoFactory);
            size_t entries = 0;
            auto call = [&](Served& served) {
                served.proxy->getRunningJobs([&](ns::Dictionary answer) {
                    const ns::Dictionary* jobs = answer[RDK_DictionaryValue].dictionary();
                    entries = jobs ? jobs->size() : 0;
                });
                if (entries != kJobs) {
                    std::fprintf(stderr, "expected %d running jobs, got %zu\n", kJobs, entries);
                    std::_Exit(1);
                }
            };
            std::printf("load average: %s\n", benchpairs::loadAverage().c_str());
            benchpairs::printPairs("getRunningJobs, 50 jobs: echoed dictionary vs the real class", count,
                                   benchpairs::runPairs(
                                       count, kCallsPerBlock, [&] { call(bare); }, [&] { call(real); }));
        }
        for (const auto& operation : held) operation->release();
        for (const auto& operation : held) operation->waitUntilFinished();
    }
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(run(argc, argv));
}
