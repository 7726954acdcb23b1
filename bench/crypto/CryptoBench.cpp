// Digest and download throughput against the standard tools: SHA-256 of a 256 MB file through
// Hash::ComputeFromFile against sha256sum, and a 100 MB download from a local server through
// CCurlFileDownloader against curl -o. Compare the real times of each pair.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Common/PlatformKit/crypto/Hash.h"
#include "Common/PlatformKit/net/CurlFileDownloader.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"

namespace {

// Registers four benchmarks in two pairs, where each pair handles the same amount of data, once in
// this process and once through a command line tool. The folder, the input file and the server are
// function-local statics, made on first use and then shared. Each benchmark asks for them before
// its timing loop, so making them is not measured. The folder is deleted after the last benchmark.
constexpr size_t kHashFileSize = 256u << 20;
constexpr size_t kDownloadSize = 100u << 20;

std::string BenchFolder() {
    static const std::string folder = [] {
        // An array and not a pointer to the literal, because mkdtemp writes the final name into
        // it.
        char name[] = "/tmp/bench_crypto.XXXXXX";
        return std::string(::mkdtemp(name));
    }();
    return folder;
}

// Writes the input once, on the first call. The stream is closed when the lambda ends, so the file
// is complete before anyone gets its path.
const std::string& HashFile() {
    static const std::string path = [] {
        const std::string file = BenchFolder() + "/input.bin";
        std::vector<char> block(1 << 20);
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
        std::ofstream out(file, std::ios::binary);
        for (size_t written = 0; written < kHashFileSize; written += block.size()) {
            // Puts the block's index into its first byte. The file has 256 blocks of 1 MiB, so the
            // indexes 0 to 255 fit in a byte and no two blocks are equal.
            block[0] = static_cast<char>(written >> 20);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        return file;
    }();
    return path;
}

// Runs the command once per iteration and reports a non-zero exit status as the benchmark's error.
// The measured time includes the shell that std::system starts.
void RunTool(benchmark::State& state, const std::string& command) {
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError(("failed: " + command).c_str());
    }
}

void BM_HashComputeFromFile(benchmark::State& state) {
    const std::string& file = HashFile();
    for (auto _ : state) {
        // DoNotOptimize keeps the compiler from dropping a digest that nobody reads.
        benchmark::DoNotOptimize(pk::crypto::Hash::ComputeFromFile(file, pk::crypto::SHA256));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashFileSize));
}
BENCHMARK(BM_HashComputeFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sum(benchmark::State& state) {
    RunTool(state, "sha256sum '" + HashFile() + "' >/dev/null");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kHashFileSize));
}
// The tool works in a child process, whose CPU time is not counted as the benchmark's own, so only
// real time gives a usable rate.
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Serves 100 MiB from memory by repeating a 1 MiB payload, so no disk read slows the sending side.
// The constructor returns only when the server is running, and the destructor ends its thread.
class Server {
public:
    Server() : m_payload(1 << 20) {
        for (size_t i = 0; i < m_payload.size(); ++i) m_payload[i] = static_cast<char>(i * 40503u >> 7);
        m_server.Get("/big.bin", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(kDownloadSize, "application/octet-stream",
                                     [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         // Each call sends at most up to the payload's end, and
                                         // the library asks again from the next offset. For offset
                                         // 1,500,000, start is 451,424 and at most 597,152 bytes
                                         // go out.
                                         const size_t start = offset % m_payload.size();
                                         const size_t n = std::min(length, m_payload.size() - start);
                                         return sink.write(m_payload.data() + start, n);
                                     });
        });
        // Binding before the thread starts means the port is known when the constructor returns,
        // so Url() needs no lock.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Server() {
        // Stopping must come before joining: listen_after_bind() returns only once the server
        // stops, and destroying a thread that was not joined would end the program.
        m_server.stop();
        m_thread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/big.bin"; }

private:
    std::vector<char> m_payload;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

Server& TheServer() {
    static Server server;
    return server;
}

void BM_CurlFileDownloader(benchmark::State& state) {
    // The first call starts the server, so it stays outside the loop.
    const std::string url = TheServer().Url();
    const std::string folder = BenchFolder() + "/downloads";
    for (auto _ : state) {
        // The request and the downloader are made anew in each iteration, so their setup is part
        // of the time, as starting the process is for the tool.
        pk::CDownloadRequest request("big.bin", pk::CUrl(url), folder, {}, "", "");
        pk::CCurlFileDownloader downloader(request);
        if (downloader.Download().errorCode != 0) state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadSize));
}
BENCHMARK(BM_CurlFileDownloader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_CurlTool(benchmark::State& state) {
    // With -f an HTTP error status makes curl exit with a non-zero code, which RunTool reports.
    // Without it, a short error page would count as a fast download.
    RunTool(state, "curl -s -f -o '" + BenchFolder() + "/curl.bin' '" + TheServer().Url() + "'");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDownloadSize));
}
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

static int runProgram(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Runs after all benchmarks because they share the folder. If a filter selected none,
    // BenchFolder() makes the folder here and it is removed at once.
    std::system(("rm -rf '" + BenchFolder() + "'").c_str());
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
