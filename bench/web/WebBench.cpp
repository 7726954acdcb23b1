// 1,000 sequential small HTTPS requests through the web client, the REST service and a fresh libcurl
// context each, against libcurl's own time for the same requests on one reused handle (the limit).
// The program runs itself from a bundle it builds, since only processes of the service's bundle reach it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Common/PlatformKit/web/WebClient.h"
#include "Fetchling/Service/Transfer.h"
#include "Fetchling/Service/tests/TestHttpsServer.h"
#include "Frameworks/Program/Program.h"

namespace {

constexpr int kRequests = 1000;
testpki::Server* gServer = nullptr;
std::string gRootPem;
double gCurlSeconds = 0, gClientSeconds = 0, gFreshSeconds = 0;

size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

void BM_CurlReusedHandle(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  const std::string url = gServer->url("/small");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, gRootPem.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i)
      if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    gCurlSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  curl_easy_cleanup(curl);
}

// The service's own transfer (a fresh libcurl context, trust evaluation) without the XPC hop.
void BM_FreshTransferInProcess(benchmark::State& state) {
  ns::NSURLRequest request(ns::URL::URLWithString(gServer->url("/small")));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      fetchling::NetworkAuth auth(std::nullopt);
      fetchling::BodySink sink;
      auto result = fetchling::runTransfer(request, &auth, fetchling::SessionConfiguration(), sink);
      if (result.error) state.SkipWithError("transfer failed");
    }
    gFreshSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

void BM_WebClientThroughService(benchmark::State& state) {
  const pk::CUrl url(gServer->url("/small"));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      pk::web::CWebClient client;
      auto response = client.SendRequest(pk::web::CWebRequest(pk::web::HTTPVerb::GET, url));
      benchmark::DoNotOptimize(response.GetResponseCode());
    }
    gClientSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
}

BENCHMARK(BM_CurlReusedHandle)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreshTransferInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WebClientThroughService)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    static testpki::TempFolder xpc;
    std::filesystem::path bundle = self.parent_path() / "WebBench.app";
    std::filesystem::remove_all(bundle);
    place(self, bundle / "Contents/MacOS/bench_web");
    place(FETCHLING_PROGRAM, bundle / "Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/com.brellix.Fetchling");
    ::setenv("BX_WEB_BENCH_IN_BUNDLE", "1", 1);
    ::setenv("BX_XPC_ROOT", xpc.path().c_str(), 1);
    const std::string program = (bundle / "Contents/MacOS/bench_web").string();
    argv[0] = const_cast<char*>(program.c_str());
    ::execv(program.c_str(), argv);
    std::perror("exec");
    return 1;
  }
  testpki::TempFolder temp;
  testpki::Pki pki;
  pki.trustRootIn(temp.path() / "trusted");
  gRootPem = (temp.path() / "trusted/root.pem").string();
  ::setenv("BX_ADMIN_TRUST_DIR", (temp.path() / "trusted").c_str(), 1);
  testpki::Server server(pki);
  server.http().Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("{\"ok\":true}", "application/json"); });
  server.start();
  gServer = &server;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gCurlSeconds > 0 && gClientSeconds > 0)
    std::printf("%d requests: curl on one reused handle %.3f s, web client through the service %.3f s; ratio %.1f, "
                "overhead per request %.3f ms\n",
                kRequests, gCurlSeconds, gClientSeconds, gClientSeconds / gCurlSeconds,
                (gClientSeconds - gCurlSeconds) * 1000 / kRequests);
  if (gFreshSeconds > 0)
    std::printf("of which a fresh transfer context in process: %.3f s (%.3f ms per request), the service hop: %.3f ms "
                "per request\n",
                gFreshSeconds, gFreshSeconds * 1000 / kRequests, (gClientSeconds - gFreshSeconds) * 1000 / kRequests);
  return 0;
}

int main(int argc, char** argv) {
  lifetime::Program program(argc, argv);
  program.exit(runProgram(argc, argv));
}
