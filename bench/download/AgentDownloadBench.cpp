// The agent download's two local paths, in interleaved pairs (ratio: median of the per-pair ratios):
//   manifest  1,000 UpdateAndGetManifest calls (or as many as the third argument says) on a fresh kept
//             manifest of about 1 MB (a committed policy whose trust rule names the manifest's signer)
//             against as many openings of the same file with CSignedVersionedContainer alone (any chain
//             accepted, the manifest part read)
//   reuse     DownloadAgentManagedFile with ReuseExistingFile on a 1 GB file that matches the item's SHA-512
//             (no source is asked) against `sha512sum` of the file; the file lives under /tmp and is
//             deleted at the end
// Arguments: the mode, then the number of pairs (and for manifest the calls a side). The manifest mode runs
// itself as the client of a test bundle (the secure store double as its service), as the policy benchmarks do.
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/AgentKit/download/AgentDownloads.h"
#include "Common/PlatformKit/core/Convert.h"
#include "Common/PlatformKit/io/File.h"
#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/PolicyBenchBundle.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kInBundle = "BENCH_AGENT_DOWNLOAD_ROOT";
constexpr const char* kSha512Uri = "http://www.w3.org/2001/04/xmlenc#sha512";

std::string ManifestXml(size_t targetBytes) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<protectManifest "
        "timestamp=\"2026-01-01T00:00:00.0000000Z\"><files>";
    std::vector<uint8_t> digest(64);
    for (size_t n = 0; xml.size() < targetBytes; ++n) {
        for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>((n * 131 + i * 7) >> 1);
        const std::string id = std::to_string(100000 + n);
        xml += "<file key=\"PKG_" + id + "\" name=\"package" + id + ".pkg\" version=\"10.2." + std::to_string(n % 97) +
               "\" type=\"Binary\" downloadUri=\"https://dl.example.com/packages/package" + id +
               ".pkg\"><digest algorithm=\"" + kSha512Uri + "\" value=\"" + pk::CConvert::ToBase64String(digest) +
               "\"/></file>";
    }
    return xml + "</files></protectManifest>\n";
}

int Manifest(size_t count, size_t calls, const fs::path& root) {
    const benchbundle::QuietLog log;
    const std::string xml = ManifestXml(1u << 20);
    const std::string kept =
        benchbundle::KeepSignedManifest(root, xml, "Downloads", "5EED0001-0001-4001-8000-000000000001");
    if (kept.empty()) {
        log.PrintKept();
        std::fprintf(stderr, "the policy was not committed\n");
        return 1;
    }
    std::printf("kept manifest %s: %ju bytes, its part %zu bytes\n", kept.c_str(), fs::file_size(kept), xml.size());

    size_t failures = 0;
    size_t items = 0;
    const auto reference = [&] {
        for (size_t i = 0; i < calls; ++i) {
            const pk::packaging::CSignedVersionedContainer container(kept, [](const auto&) { return true; });
            failures += container.GetPartBytes("protect.manifest.xml").size() != xml.size();
        }
    };
    const auto subject = [&] {
        for (size_t i = 0; i < calls; ++i) {
            const auto manifest = ak::download::CAgentDownload::UpdateAndGetManifest();
            if (!manifest)
                ++failures;
            else
                items = manifest->items.size();
        }
    };
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(count, 1, reference, subject);
    if (failures != 0 || items == 0) {
        log.PrintKept();
        std::fprintf(stderr, "%zu calls failed\n", failures);
        return 1;
    }
    std::printf("%zu items per manifest\n", items);
    benchpairs::printPairs(
        std::to_string(calls) + " x 1 MB kept manifest: CSignedVersionedContainer alone vs UpdateAndGetManifest", count,
        result);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    return 0;
}

// A 1 GB file of bytes that do not repeat in short runs; its SHA-512.
std::vector<uint8_t> WriteBigFile(const fs::path& path) {
    constexpr size_t kChunk = 1u << 20;
    std::vector<char> chunk(kChunk);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha512(), nullptr);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (size_t written = 0; written < (size_t{1} << 30); written += kChunk) {
        for (char& c : chunk) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            c = static_cast<char>(state);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        EVP_DigestUpdate(context, chunk.data(), chunk.size());
    }
    std::vector<uint8_t> digest(64);
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    return out ? digest : std::vector<uint8_t>();
}

int Reuse(size_t count) {
    const fs::path folder = fs::temp_directory_path() / ("bench-agent-download-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto removeFolder = [&] {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    };
    const fs::path file = folder / "package.pkg";
    const std::vector<uint8_t> digest = WriteBigFile(file);
    if (digest.empty()) {
        removeFolder();
        std::fprintf(stderr, "the 1 GB file was not written\n");
        return 1;
    }
    std::string hex = pk::CConvert::ToHexString(digest.data(), digest.size());
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

    const ak::manifest::CManifest manifest(
        pk::CUtcDateTime(),
        {ak::manifest::CManifestItem("PKG", "package.pkg", ak::manifest::ItemType::File, ak::manifest::FileType::Binary,
                                     "1.0", pk::CUtcDateTime(), 1u << 30, pk::CUrl("https://dl.invalid/package.pkg"),
                                     {{kSha512Uri, digest}}, "pkg", "a package")});
    ak::download::DownloadSources sources;
    sources.push_back(std::make_unique<ak::download::CVendorDownloadSource>());

    bool referenceOk = true;
    size_t failures = 0;
    const std::string command = "sha512sum '" + file.string() + "' | grep -q " + hex;
    const auto reference = [&] { referenceOk = std::system(command.c_str()) == 0 && referenceOk; };
    const auto subject = [&] {
        const auto result = ak::download::CAgentDownload::DownloadAgentManagedFile(
            "PKG", manifest, ak::download::DownloadStrategy::ReuseExistingFile, folder.string(), sources, "");
        failures += result.errorCode != 0 || result.downloadedFile != file.string();
    };
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(count, 1, reference, subject);
    removeFolder();
    if (!referenceOk || failures != 0) {
        std::fprintf(stderr, "%s\n", referenceOk ? "the file was not reused" : "sha512sum did not match");
        return 1;
    }
    benchpairs::printPairs("1 GB: sha512sum vs DownloadAgentManagedFile(ReuseExistingFile)", count, result);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    return 0;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "manifest";
    const size_t count = argc > 2 ? size_t(std::atol(argv[2])) : 11;
    if (mode == "reuse") return Reuse(count);
    if (mode != "manifest") {
        std::fprintf(stderr, "usage: %s manifest [pairs [calls]] | reuse [pairs]\n", argv[0]);
        return 2;
    }
    // Fewer calls a side keep a long run of pairs inside the bundle client's time limit.
    const size_t calls = argc > 3 ? size_t(std::atol(argv[3])) : 1000;
    if (const char* root = benchbundle::BundleRoot(kInBundle)) return Manifest(count, calls, root);
    return benchbundle::RunAsBundleClient(argc, argv, kInBundle);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
