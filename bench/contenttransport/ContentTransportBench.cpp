// A 100 MB blob from the blob storage emulator: the managed content transport's blob download (the
// signature request to a local HTTPS server, the REST service's transfer, the move into place) against
// `curl -o` of the same signed URL, in interleaved pairs. The program runs itself from a bundle it builds,
// since only processes of the service's bundle reach the service.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Common/AgentKit/managedcontent/ManagedContentDownload.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/Azurite.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/TestHttpsServer.h"

namespace {

namespace fs = std::filesystem;

// Runs in two stages of one program. The first stage lays out the bundle, sets the environment and
// replaces itself with the copy inside; the second starts the servers, uploads the blob and times
// both downloads. An environment variable tells the stages apart. Both timed functions fetch the
// same blob into one target folder and record failures in a shared flag, which is checked once all
// pairs have run.
constexpr size_t kBlobBytes = 100u * 1000 * 1000;
constexpr const char* kContainer = "content";

// A hard link avoids copying the program's bytes. Linking fails across file systems or when the
// target exists, and the error code overload lets the copy take over instead of throwing.
void place(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

int inBundle(size_t count) {
    // Declared first and so destroyed last, after the emulator and the server that are started
    // below.
    httpstest::TempFolder temp;
    httpstest::Pki pki;
    pki.trustRootIn(temp.path() / "trusted");
    ::setenv("BX_ADMIN_TRUST_DIR", (temp.path() / "trusted").c_str(), 1);
    // The service's temporary folder on the destination's file system, as the Data folder's tmp is.
    fs::create_directories(temp.path() / "service");
    ::setenv("BX_FETCHLING_TEMP_DIR", (temp.path() / "service").c_str(), 1);

    bxtest::Azurite azurite(pki, 256);
    std::string error;
    std::string body(kBlobBytes, '\0');
    // Varies the bytes without a random generator: indexes 0, 1 and 2 give 0, 187 and 119. The
    // product is computed in size_t, and with 64 bits it does not overflow for this size.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    // The container must exist before the blob is put into it. An empty string from putBlob means
    // failure.
    if (!azurite.createContainer(kContainer, &error) || azurite.putBlob(kContainer, "big", body, &error).empty()) {
        std::fprintf(stderr, "the emulator refused the blob: %s\n", error.c_str());
        return 1;
    }
    // clear() alone keeps the capacity, so shrink_to_fit() asks for the 100 MB to be given back
    // before the timing.
    body.clear();
    body.shrink_to_fit();
    const std::string blobUrl = azurite.blobUrl(kContainer, "big");
    const std::string signature = bxtest::Azurite::readSas(kContainer, "big");

    // The source: a signature service answering the blob's URL and its signature.
    httpstest::Server source(pki);
    // The handler holds references to blobUrl and signature. Both are declared before the server
    // and so outlive it.
    source.http().Post("/sas", [&](const bxtest::http::Request&, bxtest::http::Response& res) {
        res.set_content("{\"blobUri\":\"" + blobUrl + "\",\"credentials\":\"" + signature + "\"}", "application/json");
    });
    source.start();
    const fs::path target = temp.path() / "target";
    fs::create_directories(target);

    bool ok = true;
    // The single quotes keep the shell from acting on the & characters that separate the
    // signature's parameters.
    const std::string curlCommand = "curl -sS --fail --cacert '" + (temp.path() / "trusted/root.pem").string() +
                                    "' -o '" + (target / "curl.bin").string() + "' '" + blobUrl + "?" + signature + "'";
    const auto reference = [&] {
        // Without the removal, a file left by the previous round could satisfy the size check.
        fs::remove(target / "curl.bin");
        // Ending with the old value of ok makes a failure permanent while still running every
        // download. file_size comes after the exit status because it throws when the file is
        // missing.
        ok = std::system(curlCommand.c_str()) == 0 && fs::file_size(target / "curl.bin") == kBlobBytes && ok;
    };
    const auto transport = ak::ManagedContent::CManagedContentDownloadImpl::CreateDefault();
    pk::web::HttpHeaders headers;
    headers.AddHeader("Authorization", "Bearer bench");
    const pk::CUrl sourceUrl(source.url("/sas"));
    const auto subject = [&] {
        fs::remove(target / "agent.bin");
        const auto result =
            transport->DownloadContentFileFromAzureBlobStorage(sourceUrl, headers, {}, (target / "agent.bin").string());
        // The error is tested first, because result.result is read only when there is none.
        ok = !result.error && result.result->statusCode == 200 && fs::file_size(target / "agent.bin") == kBlobBytes &&
             ok;
    };
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(count, 1, reference, subject);
    if (!ok) {
        std::fprintf(stderr, "a download failed\n");
        return 1;
    }
    benchpairs::printPairs("100 MB blob: curl -o vs the managed content transport", count, result);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    return 0;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    const size_t count = argc > 1 ? size_t(std::atol(argv[1])) : 11;
    // The variable is set just before the exec, so the new process goes straight to inBundle()
    // instead of building a bundle again.
    if (!std::getenv("BX_CONTENT_BENCH_IN_BUNDLE")) {
        const fs::path self = fs::read_symlink("/proc/self/exe");
        // execv runs no destructors, so this folder still exists for the new process, which
        // receives its path in BX_XPC_ROOT.
        static httpstest::TempFolder xpc;
        const fs::path bundle = self.parent_path() / "ContentTransportBench.app";
        // Clears the bundle of an earlier run, so that the links below don't meet old files.
        fs::remove_all(bundle);
        place(self, bundle / "Contents/MacOS/bench_contenttransport");
        place(FETCHLING_PROGRAM,
              bundle / "Contents/XPCServices/com.brellix.Fetchling.xpc/Contents/MacOS/com.brellix.Fetchling");
        ::setenv("BX_CONTENT_BENCH_IN_BUNDLE", "1", 1);
        ::setenv("BX_XPC_ROOT", xpc.path().c_str(), 1);
        const std::string program = (bundle / "Contents/MacOS/bench_contenttransport").string();
        // argv[0] points into program's buffer, so program must live until execv. The other
        // arguments pass through unchanged, which carries the pair count over.
        argv[0] = const_cast<char*>(program.c_str());
        ::execv(program.c_str(), argv);
        // Reached only when execv fails, since on success it does not return.
        std::perror("exec");
        return 1;
    }
    return inBundle(count);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
