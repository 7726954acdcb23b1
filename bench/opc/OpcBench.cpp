// Opening a signed OPC package (every check, every signed part hashed) and reading every part with its
// digest check, against the least any reader of the package must do: inflate every entry through the zip
// facade and take its SHA-256. Compare the real times.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "Common/PlatformKit/crypto/Certificate.h"
#include "Common/PlatformKit/crypto/Hash.h"
#include "Common/PlatformKit/packaging/Opc.h"
#include "Common/PlatformKit/zip/ZipArchive.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/OpcTestSupport.h"

namespace {

constexpr int kParts = 400;
constexpr size_t kPartSize = 48 << 10;  // about 19 MB of policy-like text in all

struct Package {
    std::string path;
    std::vector<std::string> partNames;
};

// Removes the benchmark's folder when the program ends.
struct FolderGuard {
    std::string folder;
    ~FolderGuard() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

const Package& ThePackage() {
    static const Package package = [] {
        char name[] = "/tmp/bench_opc.XXXXXX";
        const std::string folder = ::mkdtemp(name);
        const opctest::Signer signer = opctest::MakeSigner(folder, "Bench Signer");
        std::map<std::string, opctest::Bytes> parts;
        static const FolderGuard guard{folder};
        Package result;
        for (int i = 0; i < kParts; ++i) {
            std::string text;
            for (size_t n = 0; text.size() < kPartSize; ++n)
                text += "<setting name=\"s" + std::to_string(n) + "\" value=\"" +
                        std::to_string(n * 2654435761u % 100003) + "\"/>\n";
            const std::string partName =
                "Policy/Section" + std::to_string(i % 20) + "/part" + std::to_string(i) + ".xml";
            parts[partName] = opctest::BytesOf(text);
            result.partNames.push_back(partName);
        }
        const bxpackage::SigningIdentity identity(signer.keyPath, signer.chainPath);
        result.path = folder + "/bench.opc";
        bxpackage::WriteZip(result.path, bxpackage::BuildOpcEntries(parts, identity, {}));
        return result;
    }();
    return package;
}

bool AcceptAny(const pk::crypto::CCertificate&) { return true; }

void BM_OpcOpen(benchmark::State& state) {
    const Package& package = ThePackage();
    for (auto _ : state) benchmark::DoNotOptimize(pk::COpc::OpenRead(package.path, AcceptAny));
}
BENCHMARK(BM_OpcOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_OpcOpenAndReadEveryPart(benchmark::State& state) {
    const Package& package = ThePackage();
    for (auto _ : state) {
        const auto opc = pk::COpc::OpenRead(package.path, AcceptAny);
        for (const std::string& name : package.partNames) benchmark::DoNotOptimize(opc->GetPartBytes(name));
    }
}
BENCHMARK(BM_OpcOpenAndReadEveryPart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_ZipReadAndHashEveryEntry(benchmark::State& state) {
    const Package& package = ThePackage();
    for (auto _ : state) {
        pk::CZipArchive archive(package.path);
        for (const std::string& name : archive.GetEntryNames()) {
            const auto data = archive.GetFileData(name);
            auto hash = pk::crypto::HashAlgorithm::Create(pk::crypto::SHA256);
            hash->Update(data.data(), data.size());
            benchmark::DoNotOptimize(hash->Finalize());
        }
    }
}
BENCHMARK(BM_ZipReadAndHashEveryEntry)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    program.exit(0);
}
