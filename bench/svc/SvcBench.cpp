// Opening and validating a signed versioned container of 200 parts (about 1 MB, CMS signature) against
// the limit: OpenSSL's CMS verification of the same signature (the root as anchor) plus SHA-256 of the
// manifest and of the same parts, read from their own files (and, tighter, already in memory). Twice: in
// a running process, and as a whole one-shot process (this program with --open-container) against the
// `openssl cms -verify` and `openssl dgst` processes that do the limit's work. Compare the real times of
// each pair. With --pairs <count>, interleaved pairs instead: the opening in a running process against one
// read of the archive, raw inflate of its entries, the CMS check and SHA-256 of the manifest and the parts.
// With --loop <count>, the set-up and then only openings, for a profiler started past the set-up.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Common/PlatformKit/packaging/SignedVersionedContainer.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/BXLog.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tools/bxpackage/SvcWriter.h"

namespace {

// The fixture makes 200 parts of 5000 bytes, 1,000,000 bytes in all. All the benchmarks work on
// that one set, so a change here moves both sides of each comparison.
constexpr int kParts = 200;
constexpr size_t kPartSize = 5000;

// A null issuer makes a self-signed certificate: the subject name doubles as the issuer name and
// the certificate's own key signs. The caller owns the result; the keys and the issuer are only
// borrowed.
X509* NewCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    X509* cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, which the extension below needs.
    X509_set_version(cert, 2);
    // Root and leaf both carry the root's name as issuer, and issuer plus serial identifies a
    // certificate, so the two serials must differ.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ca ? 1 : 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -86400L);
    X509_gmtime_adj(X509_getm_notAfter(cert), 30 * 86400L);
    // This pointer belongs to the certificate: adding an entry edits the subject in place, and it
    // must not be freed. The entry has to go in before the issuer name is set, because a root
    // copies it from here.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert, key);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext =
        X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    // The certificate takes a copy of the extension, so the original is freed right after; -1
    // appends it.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes last because the signature covers all the fields set above; a later change
    // would break it.
    X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
    return cert;
}

struct Fixture {
    std::string folder;
    std::string container;
    std::vector<std::vector<uint8_t>> parts;
    std::vector<std::string> partFiles;  // the parts, each in a file of its own, and the manifest last
    std::vector<uint8_t> manifest;
    // The checks give CMS_verify no separate content, so this DER signature has to carry the
    // signed content within itself.
    std::vector<uint8_t> cms;
    // The trust anchor, owned here. Each X509_STORE takes its own reference, so freeing a store
    // leaves this certificate usable for the next round.
    X509* root = nullptr;
    // Looked up once, as the reader's one digest object does: the limit counts hashing, not name lookups.
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);

    // The order matters: the PEM files must exist before the signing identity is made from them,
    // and the entries must be built before the manifest and the signature can be picked out and
    // written as loose files.
    Fixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench_svc.XXXXXX").string();
        // mkdtemp replaces the X's inside the string, so afterwards the pattern holds the real
        // folder name.
        if (!mkdtemp(pattern.data())) std::abort();
        folder = pattern;
        // The key size is a variadic argument that OpenSSL reads as size_t, so a plain int literal
        // would have the wrong type; hence the cast.
        EVP_PKEY* rootKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        EVP_PKEY* leafKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
        root = NewCert("Bench Root", rootKey, nullptr, nullptr, true);
        X509* leaf = NewCert("Bench Leaf", leafKey, root, rootKey, false);
        {
            FILE* f = std::fopen((folder + "/key.pem").c_str(), "w");
            PEM_write_PrivateKey(f, leafKey, nullptr, nullptr, 0, nullptr, nullptr);
            std::fclose(f);
            // The leaf comes first, as it is the certificate that matches key.pem; its issuer
            // follows.
            f = std::fopen((folder + "/chain.pem").c_str(), "w");
            PEM_write_X509(f, leaf);
            PEM_write_X509(f, root);
            std::fclose(f);
        }
        // Bytes that do not compress, so the archive holds about 1 MB.
        std::map<std::string, bxpackage::Bytes> byName;
        // A fixed seed gives the same bytes on each run. It must not be zero, since shifts and
        // XORs of zero stay zero.
        uint64_t state = 0x9E3779B97F4A7C15ull;
        for (int i = 0; i < kParts; ++i) {
            bxpackage::Bytes data(kPartSize);
            for (auto& b : data) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                b = static_cast<uint8_t>(state);
            }
            // The last digit of the number picks the folder: part 37 becomes
            // policy/section7/part37.bin. Pairs() finds the parts again by the "policy/" prefix,
            // so the two must agree.
            byName["policy/section" + std::to_string(i % 10) + "/part" + std::to_string(i) + ".bin"] = data;
        }
        // The map hands the parts over sorted by name, not by number: part0, part10, part100 and
        // so on. The loose file parts/part1.bin therefore holds the bytes of the entry part10.bin.
        for (const auto& entry : byName) parts.push_back(entry.second);
        const bxpackage::SigningIdentity identity(folder + "/key.pem", folder + "/chain.pem");
        bxpackage::SvcOptions options;
        options.cms = true;
        const auto entries = bxpackage::BuildSvcEntries(byName, identity, options);
        for (const auto& e : entries) {
            if (e.name == bxpackage::svcpart::kManifest) manifest = e.data;
            if (e.name == bxpackage::svcpart::kCmsSignature) cms = e.data;
        }
        container = folder + "/bench.svc";
        bxpackage::WriteZip(container, entries);
        std::filesystem::create_directory(folder + "/parts");
        // The stream is a temporary, so it is flushed and closed at the end of the statement and
        // the file is complete when the lambda returns.
        auto write = [](const std::string& path, const std::vector<uint8_t>& bytes) {
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        };
        for (size_t i = 0; i < parts.size(); ++i) {
            partFiles.push_back(folder + "/parts/part" + std::to_string(i) + ".bin");
            write(partFiles.back(), parts[i]);
        }
        // With the manifest added, the list has 201 files, the same data that the in-memory
        // benchmark hashes.
        partFiles.push_back(folder + "/manifest.xml");
        write(partFiles.back(), manifest);
        write(folder + "/signature.p7s", cms);
        {
            FILE* f = std::fopen((folder + "/root.pem").c_str(), "w");
            PEM_write_X509(f, root);
            std::fclose(f);
        }
        // The PEM files already hold what later steps need of the leaf and the keys; only the root
        // stays, for the stores.
        X509_free(leaf);
        EVP_PKEY_free(leafKey);
        EVP_PKEY_free(rootKey);
    }
    ~Fixture() {
        EVP_MD_free(sha256);
        X509_free(root);
        std::filesystem::remove_all(folder);
    }
};

// Built at the first call, so a child started with --open-container, which never calls this, pays
// for no key generation. The benchmarks call it ahead of their loops, which keeps the set-up out
// of the timing.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// Making and destroying the container object is the whole timed body. The callback returns true
// whatever it is passed.
void BM_OpenAndValidateContainer(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        pk::packaging::CSignedVersionedContainer svc(f.container, [](const auto&) { return true; });
        benchmark::DoNotOptimize(&svc);
    }
    // Set after the loop, so the file size lookup is not timed.
    state.counters["archive_bytes"] = static_cast<double>(std::filesystem::file_size(f.container));
}
BENCHMARK(BM_OpenAndValidateContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Returns an empty vector when the file can't be opened. For the signature that makes the parsing
// fail, which the caller reports.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) return bytes;
    uint8_t buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    return bytes;
}

// The tighter limit in a running process: the signature and the parts already in memory.
void BM_OpenSslCmsVerifyAndSha256InMemory(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // d2i moves the pointer it is given past the parsed bytes, so it gets a local copy.
        const unsigned char* p = f.cms.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(f.cms.size()));
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, f.root);
        BIO* out = BIO_new(BIO_s_mem());
        // The null second argument leaves the signer's certificate to be found in the message
        // itself. After a failure the clean-up below still runs, as these free functions accept
        // null.
        if (!cms || CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY) != 1) state.SkipWithError("CMS_verify");
        BIO_free(out);
        X509_STORE_free(store);
        CMS_ContentInfo_free(cms);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(f.manifest.data(), f.manifest.size(), digest, &n, f.sha256, nullptr);
        for (const auto& part : f.parts) {
            EVP_Digest(part.data(), part.size(), digest, &n, f.sha256, nullptr);
            benchmark::DoNotOptimize(digest);
        }
    }
}
BENCHMARK(BM_OpenSslCmsVerifyAndSha256InMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The limit in a running process: the work of `openssl cms -verify` and `openssl dgst` below.
void BM_OpenSslCmsVerifyReadAndSha256(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Read anew in each round, because the openssl process has to read its input too.
        const std::vector<uint8_t> signature = ReadFile(f.folder + "/signature.p7s");
        const unsigned char* p = signature.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature.size()));
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, f.root);
        BIO* out = BIO_new(BIO_s_mem());
        if (!cms || CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY) != 1) state.SkipWithError("CMS_verify");
        BIO_free(out);
        X509_STORE_free(store);
        CMS_ContentInfo_free(cms);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        for (const auto& path : f.partFiles) {
            const std::vector<uint8_t> part = ReadFile(path);
            EVP_Digest(part.data(), part.size(), digest, &n, f.sha256, nullptr);
            benchmark::DoNotOptimize(digest);
        }
    }
}
BENCHMARK(BM_OpenSslCmsVerifyReadAndSha256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Runs a program to its end; false when it fails.
bool Run(const std::vector<std::string>& args) {
    // The pointers borrow from args, which outlives the call, and the list must end with a null.
    // The cast only satisfies the signature of posix_spawnp.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both outputs are dropped, so the time of a terminal is not measured and the child's text
    // does not mix with the results.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // A name without a slash, such as "openssl", is looked up in PATH; gSelf is a full path and is
    // used as it is.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The order of the tests matters: without a started child there is no pid to wait for, and the
    // exit code means something only after a normal exit. A child killed by a signal counts as
    // failed.
    return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Full path of this program. runProgram sets it before the benchmarks run, and the one-shot
// benchmark starts it as a child.
std::string gSelf;

// A whole process that opens and validates the container, as a one-shot tool would.
void BM_OneShotProcessOpensContainer(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state)
        if (!Run({gSelf, "--open-container", f.container})) state.SkipWithError("the one-shot process failed");
}
// Real time is essential here: the work happens in a child, whose CPU time is not in this
// process's own.
BENCHMARK(BM_OneShotProcessOpensContainer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The limit as processes: `openssl cms -verify` of the signature, then `openssl dgst` of the parts.
void BM_OneShotOpenSslCmsVerifyAndDgst(benchmark::State& state) {
    Fixture& f = fixture();
    // One dgst process gets all the files, so its start-up is paid once per round and not once per
    // part.
    std::vector<std::string> dgst{"openssl", "dgst", "-sha256"};
    dgst.insert(dgst.end(), f.partFiles.begin(), f.partFiles.end());
    const std::vector<std::string> verify{"openssl", "cms",
                                          "-verify", "-binary",
                                          "-inform", "DER",
                                          "-in",     f.folder + "/signature.p7s",
                                          "-CAfile", f.folder + "/root.pem",
                                          "-out",    "/dev/null"};
    for (auto _ : state)
        if (!Run(verify) || !Run(dgst)) state.SkipWithError("openssl failed");
}
BENCHMARK(BM_OneShotOpenSslCmsVerifyAndDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// A stored entry of the archive as its local header gives it (the writer writes no data descriptors).
struct LocalEntry {
    std::string name;
    size_t offset = 0;  // of the stored bytes
    // Length in the archive; equal to size when method is 0, otherwise the length of the deflated
    // data.
    size_t stored = 0;
    size_t size = 0;
    uint16_t method = 0;
};

// Walks from header to header from the start of the archive and stops at the first place without a
// local header signature, which is where the central directory begins.
std::vector<LocalEntry> LocalEntries(const std::vector<uint8_t>& archive) {
    // ZIP numbers are little-endian: the bytes 0x50 0x4b read as 0x4b50. Neither helper checks the
    // range.
    const auto u16 = [&](size_t at) { return static_cast<size_t>(archive[at] | archive[at + 1] << 8); };
    const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    std::vector<LocalEntry> entries;
    size_t at = 0;
    // 30 bytes is the fixed part of a local header. The length test must come first, since it
    // keeps the fixed-field reads inside the buffer.
    while (at + 30 <= archive.size() && u32(at) == 0x04034b50) {
        LocalEntry e;
        e.method = static_cast<uint16_t>(u16(at + 8));
        e.stored = u32(at + 18);
        e.size = u32(at + 22);
        const size_t nameLength = u16(at + 26);
        e.name.assign(reinterpret_cast<const char*>(&archive[at + 30]), nameLength);
        // The data follows the fixed part, the name and the extra field. With a header at 0, a
        // 12-byte name and no extra field it starts at 42; 5000 stored bytes then put the next
        // header at 5042.
        e.offset = at + 30 + nameLength + u16(at + 28);
        at = e.offset + e.stored;
        entries.push_back(std::move(e));
    }
    return entries;
}

// The entry table is read once, before the timing, so the reference run only uses its offsets and
// sizes. Returns 1 without printing a comparison if a reference step failed.
int Pairs(size_t count) {
    Fixture& f = fixture();
    const std::vector<LocalEntry> entries = LocalEntries(ReadFile(f.container));
    size_t failures = 0;
    const auto reference = [&] {
        // One read of the whole archive.
        std::vector<uint8_t> archive(std::filesystem::file_size(f.container));
        const int fd = ::open(f.container.c_str(), O_RDONLY | O_CLOEXEC);
        // A failed open or a short read adds 1; the || skips the read when there is no descriptor.
        failures += fd < 0 || ::pread(fd, archive.data(), archive.size(), 0) != static_cast<ssize_t>(archive.size());
        if (fd >= 0) ::close(fd);
        std::vector<uint8_t> cmsBytes;
        std::vector<std::vector<uint8_t>> hashed;
        for (const auto& e : entries) {
            std::vector<uint8_t> bytes(e.size);
            if (e.method == 0) {
                std::memcpy(bytes.data(), &archive[e.offset], e.size);
            } else {
                z_stream stream{};
                // Negative window bits select raw deflate without a zlib header, the form ZIP
                // entries use; 15 is the largest window, 32 KB.
                inflateInit2(&stream, -15);
                stream.next_in = &archive[e.offset];
                stream.avail_in = static_cast<uInt>(e.stored);
                stream.next_out = bytes.data();
                stream.avail_out = static_cast<uInt>(bytes.size());
                // The output buffer has exactly the size the header gives, so one call must reach
                // the end of the stream; any other result counts as a failure.
                failures += inflate(&stream, Z_FINISH) != Z_STREAM_END;
                inflateEnd(&stream);
            }
            // Hashed: the manifest and the parts (the signature is checked, the other two only read).
            if (e.name == bxpackage::svcpart::kCmsSignature)
                cmsBytes = std::move(bytes);
            else if (e.name == bxpackage::svcpart::kManifest || e.name.rfind("policy/", 0) == 0)
                hashed.push_back(std::move(bytes));
        }
        const unsigned char* p = cmsBytes.data();
        CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cmsBytes.size()));
        X509_STORE* store = X509_STORE_new();
        X509_STORE_add_cert(store, f.root);
        BIO* out = BIO_new(BIO_s_mem());
        failures += !cms || CMS_verify(cms, nullptr, store, nullptr, out, CMS_BINARY) != 1;
        BIO_free(out);
        X509_STORE_free(store);
        CMS_ContentInfo_free(cms);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        for (const auto& bytes : hashed) {
            EVP_Digest(bytes.data(), bytes.size(), digest, &n, f.sha256, nullptr);
            benchmark::DoNotOptimize(digest);
        }
    };
    const auto subject = [&] {
        pk::packaging::CSignedVersionedContainer svc(f.container, [](const auto&) { return true; });
        benchmark::DoNotOptimize(&svc);
    };
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    // The 20 runs per sample are repeated in the title printed below, so change both together.
    const auto result = benchpairs::runPairs(count, 20, reference, subject);
    if (failures != 0) {
        std::fprintf(stderr, "the reference failed %zu times\n", failures);
        return 1;
    }
    benchpairs::printPairs("one read + inflate + CMS + SHA-256 vs CSignedVersionedContainer (20 openings)", count,
                           result);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    return 0;
}

}  // namespace

static int runProgram(int argc, char** argv) {
    // Trace lines are not part of what is measured.
    bxtest::useFixedLog(std::string("com.example.benchsvc"), 1, false);
    bxtest::programContext().log().setCustomLoggingFacility(
        [](std::uint8_t, std::optional<std::string_view>, std::optional<std::string_view>, std::string_view) {});
    // Handled before anything touches the fixture, so the child's time is start-up, one opening
    // and exit. Run() sees only the exit status; the message serves someone who starts this mode
    // by hand.
    if (argc == 3 && std::strcmp(argv[1], "--open-container") == 0) {
        try {
            pk::packaging::CSignedVersionedContainer svc(argv[2], [](const auto&) { return true; });
            return 0;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }
    if (argc == 3 && std::strcmp(argv[1], "--pairs") == 0) return Pairs(std::strtoul(argv[2], nullptr, 10));
    if (argc == 3 && std::strcmp(argv[1], "--loop") == 0) {
        // The set-up happens here, ahead of the loop; a count of 0 does the set-up alone.
        Fixture& f = fixture();
        for (unsigned long i = std::strtoul(argv[2], nullptr, 10); i > 0; --i) {
            pk::packaging::CSignedVersionedContainer svc(f.container, [](const auto&) { return true; });
            benchmark::DoNotOptimize(&svc);
        }
        return 0;
    }
    gSelf = std::filesystem::read_symlink("/proc/self/exe").string();
    // Initialize takes the flags it knows out of argv, so whatever remains is unrecognized and
    // ends the run with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// runProgram returns before program.exit is entered, and the program and context objects exist
// throughout the run.
int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
