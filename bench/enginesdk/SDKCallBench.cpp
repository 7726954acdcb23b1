// getSupportedSDK() through the engine SDK framework (its timing record, the trace check, one IPCService
// connection to the service by name) against a bare connect + call + close of the same message from
// this process, both to the daemon's version 1.0 class on the engine SDK test daemon. Interleaved pairs
// (reference, then subject); the ratio is the median of the per-pair ratios.
// Usage: bench_enginesdk_sdk_call [pairs [calls per block]]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/SDKVersion.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/EngineServiceName.h"
#include "tests/support/FixedLog.h"
#include "tests/support/OwnDomainListener.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TestBundle.h"

namespace {

int run(int argc, char** argv) {
    const size_t pairs = argc > 1 ? size_t(std::atol(argv[1])) : 21;
    const size_t perBlock = argc > 2 ? size_t(std::atol(argv[2])) : 500;

    bxtest::TemporaryDomain domain;  // the run's own names
    enginesdktest::EngineSDKTestDaemon daemon;
    const auto endpoint = daemon.endpoint("EngineSDKV1_0");
    const auto interface = daemon.interface("EngineSDKV1_0");
    const bxtest::OwnDomainListener named(bxtest::engineServiceName("EngineSDKProtocolv1_0"),
                                          daemon.delegate("EngineSDKV1_0"));

    bool ok = true;
    auto bare = [&] {
        auto c = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
        c->setRemoteObjectInterface(interface);
        c->resume();
        std::string version;
        c->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_0>([](ns::ErrorPtr) {
         })->getSupportedSDK([&](std::string v) { version = std::move(v); });
        c->invalidate();
        ok = version == "v1.7.0" && ok;
    };
    auto framework = [&] { ok = bxEngineSDK::getSupportedSDK() == "v1.7.0" && ok; };

    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(pairs, perBlock, bare, framework);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    if (!ok) {
        std::fprintf(stderr, "a call was not answered\n");
        return 1;
    }
    benchpairs::printPairs("getSupportedSDK through the framework", pairs, result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
