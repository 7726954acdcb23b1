// A full agent-program check of a running, signed 2 MB program (its code object from the pinned process,
// then the signature, the image digest, the chain and the requirement) against what the check cannot do
// without: SHA-256 of the file and one CMS verification of its signature with OpenSSL. And the same check
// answered from the signature cache (start time read through the pinned process, one look-up), and the whole
// record and decision of a connection from that program in the bin folder with its verdict cached.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Frameworks/Security/CodeSignatureFormat.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/Publication/XPCSecurity.h"
#include "qvagentd/Publication/XPCSecuritySigningCache.h"
#include "tests/support/FixedLog.h"
#include "tools/codesign/CodeSigner.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr const char* kIdentifier = "com.brellix.qvagentctl";

struct Fixture {
    std::string folder, program, anchor;
    pid_t pid = -1;
    int pidfd = -1;
    XPCSecuritySigningCache cache;

    Fixture() {
        char templ[] = "/tmp/bx-peers-bench-XXXXXX";
        folder = mkdtemp(templ);
        // The program runs from the bin folder of a configuration of its own, as the control tool does.
        setenv("BX_TEST_CONFIGURATION_HOME", (folder + "/home").c_str(), 1);
        const fs::path bin = *bxtest::programContext().configuration().binFolder();
        fs::create_directories(bin);
        std::ofstream(bin / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            << "<key>CFBundleIdentifier</key><string>" << kIdentifier << "</string>"
            << "<key>CFBundleExecutable</key><string>qvagentctl</string></dict></plist>\n";
        codesign::makeDevelopmentIdentity(folder + "/identity", "Q4ZK8R2MX7");
        const auto identity = codesign::identityPaths(folder + "/identity");
        anchor = identity.anchorsFolder;
        setenv("BX_CODESIGN_ANCHORS_DIR", anchor.c_str(), 1);
        // A real program padded to 2 MB: the loader ignores what follows its image.
        program = (bin / "qvagentctl").string();
        fs::copy_file("/bin/sleep", program);
        std::ofstream(program, std::ios::app | std::ios::binary)
            << std::string(2 * 1024 * 1024 - fs::file_size(program), '\0');
        fs::permissions(program, fs::perms(0755));
        codesign::signFile(program, kIdentifier, identity.key, identity.chain);
        char* argv[] = {program.data(), const_cast<char*>("1000"), nullptr};
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) std::abort();
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) std::abort();
    }
    ~Fixture() {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(pidfd);
        fs::remove_all(folder);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_FullAgentCheck(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        const bool valid = XPCSecurity::validateSignatureOfAgentComponentWithBundleIdentifier(kIdentifier, f.program,
                                                                                              {f.pid, f.pidfd});
        if (!valid) state.SkipWithError("the check failed");
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_FullAgentCheck)->Unit(benchmark::kMicrosecond);

// The floor: read and hash the image, verify the CMS message over its content against the anchor.
void BM_Sha256AndCmsVerify(benchmark::State& state) {
    auto& f = fixture();
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, (f.anchor + "/anchor.pem").c_str());
    // The signer is a code-signing certificate: S/MIME's purpose would refuse it.
    X509_STORE_set_purpose(store, X509_PURPOSE_ANY);
    for (auto _ : state) {
        const int fd = open(f.program.c_str(), O_RDONLY | O_CLOEXEC);
        const off_t size = lseek(fd, 0, SEEK_END);
        unsigned char footerBytes[sec::codesignature::kFooterSize];
        sec::codesignature::preadAll(fd, footerBytes, sizeof footerBytes, size - off_t(sizeof footerBytes));
        const auto footer = sec::codesignature::parseFooter(footerBytes);
        const off_t cmsAt = size - off_t(sizeof footerBytes) - off_t(footer->cmsLength);
        std::vector<unsigned char> cms(footer->cmsLength);
        sec::codesignature::preadAll(fd, cms.data(), cms.size(), cmsAt);
        EVP_MD_CTX* digest = EVP_MD_CTX_new();
        EVP_DigestInit_ex(digest, EVP_sha256(), nullptr);
        std::vector<unsigned char> chunk(1024 * 1024);
        for (off_t at = 0; at < cmsAt;) {
            const size_t n = size_t(std::min<off_t>(off_t(chunk.size()), cmsAt - at));
            sec::codesignature::preadAll(fd, chunk.data(), n, at);
            EVP_DigestUpdate(digest, chunk.data(), n);
            at += off_t(n);
        }
        unsigned char hash[32];
        EVP_DigestFinal_ex(digest, hash, nullptr);
        EVP_MD_CTX_free(digest);
        close(fd);
        BIO* in = BIO_new_mem_buf(cms.data(), int(cms.size()));
        CMS_ContentInfo* message = d2i_CMS_bio(in, nullptr);
        BIO* out = BIO_new(BIO_s_mem());
        const int ok = CMS_verify(message, nullptr, store, nullptr, out, CMS_BINARY);
        if (ok != 1) state.SkipWithError("CMS_verify failed");
        benchmark::DoNotOptimize(hash);
        BIO_free(out);
        CMS_ContentInfo_free(message);
        BIO_free(in);
    }
    X509_STORE_free(store);
}
BENCHMARK(BM_Sha256AndCmsVerify)->Unit(benchmark::kMicrosecond);

void BM_CachedCheck(benchmark::State& state) {
    auto& f = fixture();
    const auto& id = bxtest::programContext().configuration().manufacturerID();
    XPCSecurity::validateSignatureOfProcess(f.cache, {f.pid, f.pidfd}, kXPCSecurityCheckAgentBinary, kIdentifier,
                                            f.program, id);
    for (auto _ : state) {
        const bool valid = XPCSecurity::validateSignatureOfProcess(
            f.cache, {f.pid, f.pidfd}, kXPCSecurityCheckAgentBinary, kIdentifier, f.program, id);
        if (!valid) state.SkipWithError("the check failed");
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_CachedCheck)->Unit(benchmark::kMicrosecond);

// What a connection of that program to the control service costs the daemon beyond the XPC stand-in's own
// work once its verdict is cached: the record (administrator, areas, identifier) and the decision.
void BM_RecordAndCachedDecision(benchmark::State& state) {
    auto& f = fixture();
    const XPCSecurity::Peer peer{f.pid, 0, f.program, f.pidfd};
    const auto installation = XPCSecurity::Installation::of(bxtest::programContext());
    XPCSecurity(peer, "XPCAgentCtl", ".BENCH", false, installation).shouldRefuseConnection(f.cache);
    for (auto _ : state) {
        const XPCSecurity record(peer, "XPCAgentCtl", ".BENCH", false, installation);
        const bool refused = record.shouldRefuseConnection(f.cache);
        if (refused) state.SkipWithError("the connection was refused");
        benchmark::DoNotOptimize(refused);
    }
}
BENCHMARK(BM_RecordAndCachedDecision)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
