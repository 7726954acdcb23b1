// An RPC engine's registration for its running task, from the call until doOperation: reaches the engine's
// listener, through EngineSDKV1_1 as the daemon object publishes it (the real dispatcher and job manager),
// against what it must cost at the least: a connect + call + close to an echo listener plus a connect +
// one-way call + close to the engine's listener, waited for until it arrives. Interleaved pairs (reference,
// then subject); the ratio is the median of the per-pair ratios. Everything runs in this process.
// Usage: bench_enginesdk [pairs [registrations per block]]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/EngineCallbackProtocols.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "tests/support/EngineDoubles.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"

namespace {

const std::string kEchoText = "engineRegistration:instanceId:engineEndpoint:reply:";

int run(int argc, char** argv) {
    const size_t pairs = argc > 1 ? size_t(std::atol(argv[1])) : 21;
    const size_t perBlock = argc > 2 ? size_t(std::atol(argv[2])) : 200;

    enginesdktest::EngineSDKTestDaemon daemon;
    auto task = enginesdktest::makeTask(RunnableParameters::kRPC, ns::UUID::random(), "--bench");
    auto held = std::make_shared<enginesdktest::HeldOperation>(task);
    daemon.dispatch({held}, *task->jobId());
    if (!held->waitUntilHeld()) return 1;
    const std::string engineId = task->engineId()->UUIDString();
    const std::string taskId = task->taskId()->UUIDString();

    auto engine = bxtest::RecordingEngine::start();
    auto echoListener = ns::NSXPCListener::anonymousListener();
    const auto echoDelegate = std::make_shared<benchpairs::EchoDelegate>();  // the listener holds it weakly
    echoListener->setDelegate(echoDelegate);
    if (!engine || !echoListener->resume()) return 1;

    bool ok = true;
    size_t expected = 0;
    const auto registrationEndpoint = daemon.endpoint("EngineSDKV1_1");
    const auto registrationInterface = daemon.interface("EngineSDKV1_1");
    auto registration = [&] {
        auto c = ns::NSXPCConnection::connectionWithListenerEndpoint(registrationEndpoint);
        c->setRemoteObjectInterface(registrationInterface);
        c->resume();
        bool answered = false;
        c->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_1>([](ns::ErrorPtr) {
         })->engineRegistration(engineId, taskId, engine->endpoint(), [&](ns::Value, ns::ErrorPtr error) {
            answered = !error;
        });
        c->invalidate();
        if (!answered) std::fprintf(stderr, "the registration was not answered\n");
        // Only the count: a copy of every operation so far would grow with each iteration.
        const bool arrived = engine->waitForOperations(++expected);
        if (!arrived) std::fprintf(stderr, "no operation after a registration\n");
        ok = answered && arrived && ok;
    };
    auto floor = [&] {
        auto echo = ns::NSXPCConnection::connectionWithListenerEndpoint(echoListener->endpoint());
        echo->setRemoteObjectInterface(benchpairs::EchoInterface());
        echo->resume();
        bool answered = false;
        echo->synchronousRemoteObjectProxyWithErrorHandler<benchpairs::EchoProtocol>([](ns::ErrorPtr) {})
            ->echo(kEchoText, [&](std::string text) { answered = text == kEchoText; });
        echo->invalidate();
        auto oneWay = ns::NSXPCConnection::connectionWithListenerEndpoint(engine->endpoint());
        oneWay->setRemoteObjectInterface(OCAgentToEngineProtocolInterface());
        oneWay->resume();
        oneWay->remoteObjectProxy<OCAgentToEngineProtocol>()->doOperation(taskId, taskId, ns::Data{1});
        oneWay->invalidate();
        if (!answered) std::fprintf(stderr, "the echo was not answered\n");
        const bool arrived = engine->waitForOperations(++expected);
        if (!arrived) std::fprintf(stderr, "no operation after a one-way call\n");
        ok = answered && arrived && ok;
    };

    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(pairs, perBlock, floor, registration);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    held->release();
    echoListener->invalidate();
    if (!ok) {
        std::fprintf(stderr, "a registration or a call failed\n");
        return 1;
    }
    benchpairs::printPairs("registration until doOperation", pairs, result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
