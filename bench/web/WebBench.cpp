// 1,000 sequential small HTTPS requests in each of five ways, interleaved: through the web client and the
// REST service, the service object and its transfer called in process, and libcurl with a fresh handle each
// (the limit: a fresh session per call is what the service must give) and, for scale, on one reused handle.
// Every way asks for compressed bodies, as the service does, so the server's compressing weighs on all.
// The program runs itself from a bundle it builds, since only processes of the service's bundle reach it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>

#include "Common/PlatformKit/web/WebClient.h"
#include "Fetchling/Service/Fetchling.h"
#include "Fetchling/Service/Transfer.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/TestHttpsServer.h"

// The service's configuration in the test program's context.
static fetchling::Fetchling::Configuration testFetchlingConfiguration() {
    const AgentConfiguration& configuration = bxtest::programContext().configuration();
    return {configuration.manufacturerID(), configuration.dataFolder()};
}

namespace {

constexpr int kRequests = 1000;
httpstest::Server* gServer = nullptr;
std::string gRootPem;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

CURL* referenceHandle(const std::string& url) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, gRootPem.c_str());
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    return curl;
}

// One request of each way per round, the order turning from round to round, so that the load of a shared
// machine weighs on all of them alike; each way's time is the sum of its own requests.
enum Way { kCurlReused, kCurlFresh, kTransfer, kServiceObject, kWebClient, kWays };
const char* const kWayNames[kWays] = {"curl, one reused handle", "curl, a fresh handle each",
                                      "the service's transfer in process", "the service object in process",
                                      "web client through the service"};
double gSeconds[kWays] = {};

void BM_InterleavedRequests(benchmark::State& state) {
    const std::string url = gServer->url("/small");
    CURL* reused = referenceHandle(url);
    ns::NSURLRequest request(ns::URL::URLWithString(url));
    const pk::CUrl clientUrl(url);
    fetchling::Fetchling service(testFetchlingConfiguration());
    const ns::Value options(ns::Dictionary{{"RequestTimeout", ns::Value(60.0)}});
    auto run = [&](int way) {
        switch (way) {
            case kCurlReused:
                return curl_easy_perform(reused) == CURLE_OK;
            case kCurlFresh: {
                CURL* curl = referenceHandle(url);
                const bool ok = curl_easy_perform(curl) == CURLE_OK;
                curl_easy_cleanup(curl);
                return ok;
            }
            case kTransfer: {
                fetchling::NetworkAuth auth(std::nullopt);
                fetchling::BodySink sink;
                return !fetchling::runTransfer(request, &auth, fetchling::SessionConfiguration(), sink).error;
            }
            case kServiceObject: {
                std::promise<bool> done;
                service.sendRequest(request, std::nullopt, options,
                                    [&](std::optional<ns::Data>, std::optional<ns::NSHTTPURLResponse>,
                                        ns::ErrorPtr error) { done.set_value(!error); });
                return done.get_future().get();
            }
            default: {
                pk::web::CWebClient client;
                return client.SendRequest(pk::web::CWebRequest(pk::web::HTTPVerb::GET, clientUrl)).GetResponseCode() ==
                       200;
            }
        }
    };
    for (auto _ : state) {
        for (int round = 0; round < kRequests; ++round) {
            for (int k = 0; k < kWays; ++k) {
                const int way = (round + k) % kWays;
                const auto start = std::chrono::steady_clock::now();
                if (!run(way)) state.SkipWithError(kWayNames[way]);
                gSeconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        }
    }
    curl_easy_cleanup(reused);
}

BENCHMARK(BM_InterleavedRequests)->Iterations(1)->Unit(benchmark::kMillisecond);

void place(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::create_directories(to.parent_path());
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

static int runProgram(int argc, char** argv) {
    if (!std::getenv("BX_WEB_BENCH_IN_BUNDLE")) {
        // Build the bundle beside this program, then run from it.
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
        static httpstest::TempFolder xpc;
        std::filesystem::path bundle = self.parent_path() / "WebBench.app";
        std::filesystem::remove_all(bundle);
        place(self, bundle / "Contents/MacOS/bench_web");
        place(FETCHLING_PROGRAM,
              bundle / "Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/com.brellix.Fetchling");
        ::setenv("BX_WEB_BENCH_IN_BUNDLE", "1", 1);
        ::setenv("BX_XPC_ROOT", xpc.path().c_str(), 1);
        const std::string program = (bundle / "Contents/MacOS/bench_web").string();
        argv[0] = const_cast<char*>(program.c_str());
        ::execv(program.c_str(), argv);
        std::perror("exec");
        return 1;
    }
    httpstest::TempFolder temp;
    httpstest::Pki pki;
    pki.trustRootIn(temp.path() / "trusted");
    gRootPem = (temp.path() / "trusted/root.pem").string();
    ::setenv("BX_ADMIN_TRUST_DIR", (temp.path() / "trusted").c_str(), 1);
    httpstest::Server server(pki);
    server.http().Get("/small", [](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.set_content("{\"ok\":true}", "application/json");
    });
    server.start();
    gServer = &server;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("%d requests each, interleaved:\n", kRequests);
    for (int way = 0; way < kWays; ++way)
        std::printf("  %-36s %7.3f s  %6.3f ms per request  %5.2fx curl with a fresh handle\n", kWayNames[way],
                    gSeconds[way], gSeconds[way] * 1000 / kRequests, gSeconds[way] / gSeconds[kCurlFresh]);
    std::printf("  the service hop (web client - transfer in process): %.3f ms per request\n",
                (gSeconds[kWebClient] - gSeconds[kTransfer]) * 1000 / kRequests);
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
