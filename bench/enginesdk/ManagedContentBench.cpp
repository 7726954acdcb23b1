// Managed content for engines through the framework's C functions against the engine SDK test daemon, whose
// managed content is the scripted double. Two paired measurements (interleaved; the ratio is the median of
// the per-pair ratios):
//  - a 50 MB content file read through GetAgentManagedContent and QVStreamRead with a 64 KiB buffer against
//    open + read of the same file (goal: at most 1.1 times);
//  - eight requests the double holds 200 ms each, made together, against one such request (goal: at most
//    1.5 times: they must not queue behind each other).
// Usage: bench_enginesdk_managed_content [pairs]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Bridge/GuidConversions.h"
#include "Mac/Common/Context/AgentContext.h"
#include "bxEngineSDK/bxEngineSDK.h"
#include "tests/support/EngineSDKTestDaemon.h"
#include "tests/support/EngineServiceName.h"
#include "tests/support/FixedLog.h"
#include "tests/support/OwnDomainListener.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestBundle.h"

namespace {

constexpr size_t kFileSize = 50u * 1024 * 1024;
constexpr size_t kBuffer = 64 * 1024;
constexpr int kTogether = 8;

QVGuid guidOf(const ns::UUID& id) {
    QVGuid guid{};
    std::memcpy(guid.bytes, id.bytes().data(), sizeof guid.bytes);
    return guid;
}

int run(int argc, char** argv) {
    const size_t pairs = argc > 1 ? size_t(std::atol(argv[1])) : 15;

    bxtest::TempDir folder;
    const std::filesystem::path file = folder.path() / "content.dat";
    {
        std::vector<char> block(1024 * 1024);
        for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 131);
        std::ofstream out(file, std::ios::binary);
        for (size_t written = 0; written < kFileSize; written += block.size()) out.write(block.data(), block.size());
    }

    bxtest::TemporaryDomain domain;  // the run's own names
    enginesdktest::EngineSDKTestDaemon daemon;
    const bxtest::OwnDomainListener named(bxtest::engineServiceName("EngineSDKProtocolv1_6"),
                                          daemon.delegate("EngineSDKV1_6"));
    const ns::UUID big = ns::UUID::random(), held = ns::UUID::random();
    ak::ManagedContent::CManagedContentResult cached;
    cached.state = ak::ManagedContent::ManagedContentState::Current;
    cached.contentFilePath = file.string();
    cached.managedFile = true;
    daemon.doubles().answerContent(convertNativeToX(big), cached);
    ak::ManagedContent::CManagedContentResult missing;
    daemon.doubles().answerContent(convertNativeToX(held), [missing] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return missing;
    });

    bool ok = true;
    std::vector<uint8_t> buffer(kBuffer);
    auto direct = [&] {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        size_t total = 0;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += size_t(n);
        ::close(fd);
        ok = total == kFileSize && ok;
    };
    auto throughSdk = [&] {
        const QVGuid guid = guidOf(big);
        QVAgentManagedContentResult record{};
        if (GetAgentManagedContent(&guid, &record) != QV_SUCCESS || !record.content) {
            ok = false;
            return;
        }
        size_t total = 0;
        for (uint64_t n = 0; QVStreamRead(record.content, buffer.data(), buffer.size(), &n) == QV_SUCCESS && n > 0;)
            total += size_t(n);
        QVStreamClose(record.content);
        ok = total == kFileSize && ok;
    };
    auto ask = [&] {
        const QVGuid guid = guidOf(held);
        QVAgentManagedContentResult record{};
        ok = GetAgentManagedContent(&guid, &record) == QV_SUCCESS && ok;
    };
    // The request alone (an item without a file): what the framework's path adds before the first byte.
    const ns::UUID empty = ns::UUID::random();
    daemon.doubles().answerContent(convertNativeToX(empty), missing);
    auto requestOnly = [&] {
        const QVGuid guid = guidOf(empty);
        QVAgentManagedContentResult record{};
        ok = GetAgentManagedContent(&guid, &record) == QV_SUCCESS && ok;
    };
    auto together = [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < kTogether; ++i) threads.emplace_back(ask);
        for (auto& thread : threads) thread.join();
    };

    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto reading = benchpairs::runPairs(pairs, 4, direct, throughSdk);
    const auto concurrent = benchpairs::runPairs(pairs, 2, ask, together);
    const auto request = benchpairs::perIteration(200, requestOnly);
    // A read's own cost: reads at the end of a small item, which deliver nothing.
    double perRead = 0;
    {
        const std::filesystem::path small = folder.path() / "small.dat";
        std::ofstream(small) << "x";
        const ns::UUID smallId = ns::UUID::random();
        ak::ManagedContent::CManagedContentResult smallItem = cached;
        smallItem.contentFilePath = small.string();
        daemon.doubles().answerContent(convertNativeToX(smallId), smallItem);
        const QVGuid guid = guidOf(smallId);
        QVAgentManagedContentResult record{};
        if (GetAgentManagedContent(&guid, &record) == QV_SUCCESS && record.content) {
            uint64_t n = 0;
            QVStreamRead(record.content, buffer.data(), buffer.size(), &n);
            perRead = benchpairs::perIteration(100000, [&] {
                          QVStreamRead(record.content, buffer.data(), buffer.size(), &n);
                      }).wall;
            QVStreamClose(record.content);
        }
    }
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    if (!ok) {
        std::fprintf(stderr, "a request was not answered in full\n");
        return 1;
    }
    benchpairs::printPairs("50 MB through GetAgentManagedContent and QVStreamRead against open + read", pairs, reading);
    benchpairs::printPairs("eight held requests together against one", pairs, concurrent);
    std::printf("a request alone: %.2f us (CPU %.2f); a read at the end: %.3f us\n", request.wall * 1e6,
                request.cpu * 1e6, perRead * 1e6);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(run(argc, argv));
}
