// A 100 MB file from the local HTTPS server: the URL downloader (the REST service's transfer, the move into
// place and the SHA-256 check) against `curl -o` of the same URL followed by `sha256sum`, in interleaved
// pairs. With "batch" after the number of pairs: 200 files of 4 KB in one batch through the file backend's
// GetFiles against the same 200 through the URL downloader one by one. With "peer": the 100 MB file through
// the peer backend's client and our download service (the hand-off, libcurl and the SHA-256 check) against
// the same reference. The program runs itself from a bundle it builds, since only processes of the
// service's bundle reach the service.
#include <openssl/sha.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Common/AgentKit/download/DownloadBackend.h"
#include "Common/AgentKit/download/ZQDownload/ZQDownloadBackendImpl.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Download/URLFileDownloader.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;

// 100 × 1,048,576 = 104,857,600 bytes, so the "100 MB" in the printed labels is counted in binary
// megabytes.
constexpr size_t kFileBytes = 100u << 20;

// Hard links keep the bundle cheap to build, and a program started through one sees the bundle's
// path in /proc/self/exe, where a symbolic link would resolve to the original outside the bundle.
// When linking fails, for instance across file systems, the file is copied; a failed copy throws.
void place(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

int inBundle(size_t count, bool peer) {
    // Declared before the server and the body, so the folder is destroyed last, after the server
    // that reads from this scope is gone.
    httpstest::TempFolder temp;
    httpstest::Pki pki;
    // One root serves both sides: our code gets the folder through BX_ADMIN_TRUST_DIR, curl gets
    // root.pem from it through --cacert.
    pki.trustRootIn(temp.path() / "trusted");
    ::setenv("BX_ADMIN_TRUST_DIR", (temp.path() / "trusted").c_str(), 1);
    // The service's temporary folder on the destination's file system, as the Data folder's tmp is.
    fs::create_directories(temp.path() / "service");
    ::setenv("BX_FETCHLING_TEMP_DIR", (temp.path() / "service").c_str(), 1);
    std::string body(kFileBytes, '\0');
    // A cheap, reproducible pattern instead of a run of zeros. The product is 64 bits wide and the
    // cast keeps its bits 13 to 20: i = 0 gives 0x00, i = 1 gives 0xBB, i = 2 gives 0x77.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data());
    // sha256sum writes lower-case hex; ToHexString upper-case.
    std::string expected = pk::CConvert::ToHexString(digest.data(), digest.size());
    // grep compares case-sensitively, so without this step each reference run would count as a
    // digest mismatch.
    for (char& c : expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    httpstest::Server server(pki);
    // The handler holds the body by reference and runs while the server does, so the body must
    // stay unchanged and outlive the server.
    server.http().Get("/big.bin", [&body](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    server.start();
    const std::string url = server.url("/big.bin");
    const fs::path target = temp.path() / "target";
    fs::create_directories(target);

    bool curlOk = true;
    uint32_t failure = 0;
    // --fail turns an HTTP error status into a non-zero exit, && then skips the hash, and grep's
    // status becomes that of the whole command. Status 0 therefore means both fetched and
    // matching.
    const std::string curlCommand = "curl -sS --fail --cacert '" + (temp.path() / "trusted/root.pem").string() +
                                    "' -o '" + (target / "curl.bin").string() + "' '" + url + "' && sha256sum '" +
                                    (target / "curl.bin").string() + "' | grep -q " + expected;
    // The old file goes first so that every run creates its target anew; on the first run there is
    // nothing to remove, which is no error. The command stands left of && so that it still runs
    // after an earlier failure, while curlOk, once false, stays false.
    const auto reference = [&] {
        fs::remove(target / "curl.bin");
        curlOk = std::system(curlCommand.c_str()) == 0 && curlOk;
    };
    const pk::CDownloadRequest request("agent.bin", pk::CUrl(url), target.string(),
                                       pk::crypto::CDigest(pk::crypto::SHA256, digest), {}, {});
    const auto subject = [&] {
        fs::remove(target / "agent.bin");
        uint32_t code = 0;
        if (peer) {
            ak::download::zqdownload::CZQDownloadSettings settings;
            settings.cacheDirectory = (temp.path() / "cache").string();
            // Preset to a failure, so a callback that never comes, or one with other than exactly
            // one result, is not taken for success. The code is read as soon as StartDownload
            // returns, so the callback must have run by then.
            code = 0xFFFFFFFFu;
            ak::download::zqdownload::ZQDownloadBackendImpl::StartDownload(
                {request}, ak::download::CVendorDownloadSource(), "bench", settings, false,
                [&](const std::vector<pk::CDownloadResult>& results) {
                    if (results.size() == 1) code = results.front().errorCode;
                });
        } else {
            code = URLFileDownloader(request).download().errorCode;
        }
        // Only non-zero codes are stored, so a later good run cannot hide a failure; of several
        // failures the last one is reported.
        if (code != 0) failure = code;
    };
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(count, 1, reference, subject);
    // One failed transfer on either side discards the whole measurement, since a quick failure
    // would distort the ratio.
    if (!curlOk || failure != 0) {
        if (!curlOk) std::fprintf(stderr, "curl or its digest check failed\n");
        if (failure != 0)
            std::fprintf(stderr, "%s failed with 0x%08x\n", peer ? "the download service" : "URLFileDownloader",
                         failure);
        return 1;
    }
    benchpairs::printPairs(peer ? "100 MB: curl -o + sha256sum vs the peer backend's client and download service"
                                : "100 MB: curl -o + sha256sum vs URLFileDownloader",
                           count, result);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    return 0;
}

// The backend's hand-off, its routing and its result table against the downloader alone.
int batchInBundle(size_t count) {
    constexpr size_t kFiles = 200;
    httpstest::TempFolder temp;
    httpstest::Pki pki;
    pki.trustRootIn(temp.path() / "trusted");
    ::setenv("BX_ADMIN_TRUST_DIR", (temp.path() / "trusted").c_str(), 1);
    fs::create_directories(temp.path() / "service");
    ::setenv("BX_FETCHLING_TEMP_DIR", (temp.path() / "service").c_str(), 1);
    std::string body(4096, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data());

    httpstest::Server server(pki);
    // One pattern answers all 200 names with the same body, so a single digest fits every request.
    server.http().Get("/f/(.*)", [&body](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    server.start();
    const fs::path target = temp.path() / "target";
    fs::create_directories(target);
    std::vector<pk::CDownloadRequest> requests;
    for (size_t i = 0; i < kFiles; ++i) {
        // The names file0.bin to file199.bin keep the requests from overwriting each other in the
        // shared target folder.
        const std::string name = "file" + std::to_string(i) + ".bin";
        requests.emplace_back(name, pk::CUrl(server.url("/f/" + name)), target.string(),
                              pk::crypto::CDigest(pk::crypto::SHA256, digest), qvstd::zeromemory_string(),
                              qvstd::zeromemory_string());
    }
    size_t failures = 0;
    // Both sides write the same 200 names, so each must start by removing what the other left. The
    // removal happens inside both sides and so weighs on both alike.
    const auto clear = [&] {
        for (const auto& request : requests) fs::remove(target / request.filename);
    };
    const auto reference = [&] {
        clear();
        for (const auto& request : requests) failures += URLFileDownloader(request).download().errorCode != 0;
    };
    const ak::download::CVendorDownloadSource vendor;
    const auto subject = [&] {
        clear();
        // Built anew in each run, so its construction and teardown count as part of the batch's
        // cost.
        ak::download::CFileDownloadBackend backend;
        for (const auto& result : backend.GetFiles(requests, vendor, false)) failures += result.errorCode != 0;
    };
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(count, 1, reference, subject);
    if (failures != 0) {
        std::fprintf(stderr, "%zu downloads failed\n", failures);
        return 1;
    }
    benchpairs::printPairs("200 x 4 KB: URLFileDownloader one by one vs CFileDownloadBackend::GetFiles", count, result);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    return 0;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    const size_t count = argc > 1 ? size_t(std::atol(argv[1])) : 11;
    // The variable marks the second pass. The first pass builds the bundle, sets the variable and
    // replaces itself with the copy inside; without the mark the program would start itself
    // forever.
    if (!std::getenv("BX_DOWNLOAD_BENCH_IN_BUNDLE")) {
        const fs::path self = fs::read_symlink("/proc/self/exe");
        static httpstest::TempFolder xpc;
        const fs::path bundle = self.parent_path() / "DownloadBench.app";
        // A leftover bundle has to go first: linking onto an existing name fails, and the fallback
        // copy fails too when that name is already a link to the same file.
        fs::remove_all(bundle);
        place(self, bundle / "Contents/MacOS/bench_download");
        place(FETCHLING_PROGRAM,
              bundle / "Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/com.brellix.Fetchling");
        place(DOWNLOAD_SERVICE_PROGRAM, bundle /
                                            "Contents/XPCServices/com.brellix.DownloadService.xpc/Contents/MacOS/"
                                            "com.brellix.DownloadService");
        ::setenv("BX_DOWNLOAD_BENCH_IN_BUNDLE", "1", 1);
        ::setenv("BX_XPC_ROOT", xpc.path().c_str(), 1);
        const std::string program = (bundle / "Contents/MacOS/bench_download").string();
        // The remaining arguments pass through unchanged, so the pair count and mode reach the
        // second pass. On success execv does not return and no destructor runs, which leaves the
        // xpc folder in place for the new program; the lines after it handle failure only.
        argv[0] = const_cast<char*>(program.c_str());
        ::execv(program.c_str(), argv);
        std::perror("exec");
        return 1;
    }
    // The mode is the second argument, so it needs a pair count before it, as in "11 batch". Any
    // word other than "batch" or "peer" selects the plain URL downloader run.
    const std::string mode = argc > 2 ? argv[2] : "";
    return mode == "batch" ? batchInBundle(count) : inBundle(count, mode == "peer");
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
