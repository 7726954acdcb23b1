// A 1 KB manifest item through DownloadFile2 (the framework's version 1.7 call, the daemon's serving class,
// the confinement and folder making, the agent download double writing the file) against its floor: the
// double's own call in process plus one bare connect + call + close to the test daemon. File bytes never
// cross the connection, so the download's size does not enter the ratio. Interleaved pairs (reference,
// then subject); the ratio is the median of the per-pair ratios.
// Usage: bench_enginesdk_download [pairs [calls per block]]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Common/AgentKit/manifest/Manifest.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/EngineSDK/EngineSDKVersionProtocols.h"
#include "bxEngineSDK/Downloads.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/EngineServiceName.h"
#include "tests/support/FixedLog.h"
#include "tests/support/OwnDomainListener.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"

namespace {

int run(int argc, char** argv) {
    const size_t pairs = argc > 1 ? size_t(std::atol(argv[1])) : 21;
    const size_t perBlock = argc > 2 ? size_t(std::atol(argv[2])) : 300;

    bxtest::TempDir temp("download-bench");
    const std::string data = (temp.path() / "Data").string();
    bxtest::TemporaryDomain domain;  // the run's own names
    enginesdktest::EngineSDKTestDaemon daemon;
    daemon.setDataFolder(data);
    auto& download = *daemon.doubles().agentDownload();
    const ak::manifest::CManifest manifest(
        pk::CUtcDateTime(),
        {ak::manifest::CManifestItem("ITEM", "item.bin", ak::manifest::ItemType::File, ak::manifest::FileType::Binary,
                                     "1", pk::CUtcDateTime(), 1024, pk::CUrl("https://dist.example/item.bin"),
                                     {{"SHA256", {1, 2, 3}}}, "PKG", "item")});
    download.setManifest(manifest);
    download.setOutcome({0, 1, false, 1024});

    const auto endpoint = daemon.endpoint("EngineSDKV1_7");
    const auto interface = daemon.interface("EngineSDKV1_7");
    const bxtest::OwnDomainListener named(bxtest::engineServiceName("EngineSDKProtocolv1_7"),
                                          daemon.delegate("EngineSDKV1_7"));
    const std::string folder = data + "/" + bxEngineSDK::OCDownload::downloadSandboxName();
    std::filesystem::create_directories(folder);

    bool ok = true;
    auto floor = [&] {
        ok = download.DownloadAgentManagedFile("ITEM", manifest, 1, folder, "").errorCode == 0 && ok;
        auto c = ns::NSXPCConnection::connectionWithListenerEndpoint(endpoint);
        c->setRemoteObjectInterface(interface);
        c->resume();
        bool answered = false;
        // A refused target answers at once, after the same message coding both ways.
        c->synchronousRemoteObjectProxyWithErrorHandler<EngineSDKProtocolv1_7>([](ns::ErrorPtr) {
         })->agentDownloadFileForManifestKey("ITEM", "/", "", ns::Value(), 1, [&](ns::Value, ns::ErrorPtr) {
            answered = true;
        });
        c->invalidate();
        ok = answered && ok;
    };
    auto framework = [&] {
        QVDownloadSpecification2 request{};
        request.manifestKey = const_cast<char*>("ITEM");
        request.keepExisting = 1;
        QVDownloadResult* result = nullptr;
        ok = DownloadFile2(&request, &result) == 0 && result && result->errorCode == 0 && ok;
        std::free(result);
    };

    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(pairs, perBlock, floor, framework);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    if (!ok) {
        std::fprintf(stderr, "a download failed\n");
        return 1;
    }
    benchpairs::printPairs("1 KB manifest item through DownloadFile2", pairs, result);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
