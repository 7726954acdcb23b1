// A 100 MB file from the Samba fixture: SMBFileDownloader (mount, copy, unmount and the SHA-256 check) against
// `smbclient -c 'get …'` of the same file followed by `sha256sum`, in interleaved pairs. Runs as root in a
// network namespace of its own, entered before the program's first thread.
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common/PlatformKit/core/Convert.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Download/SMBFileDownloader.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"
#include "tests/support/SambaServer.h"
#include "tests/support/TempDir.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kFileBytes = 100u << 20;

int run(size_t count) {
    bxtest::SambaServer server;
    std::string body(kFileBytes, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    server.writeFile("big.bin", body);
    std::vector<uint8_t> digest(SHA256_DIGEST_LENGTH);
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data());
    const std::string expected = pk::CConvert::ToHexString(digest.data(), digest.size());
    body.clear();
    body.shrink_to_fit();

    bxtest::TempDir temp("bxsmbbench");
    const fs::path target = temp / "target";
    const fs::path agent = temp / "agent";
    fs::create_directories(target);
    fs::create_directories(agent);
    // The reference's credentials in a private file, never on its command line.
    const fs::path auth = temp / "auth";
    std::ofstream(auth) << "username = " << bxtest::SambaServer::kUser
                        << "\npassword = " << bxtest::SambaServer::kPassword << "\n";
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write);

    bool referenceOk = true;
    bool subjectOk = true;
    const std::string copy = (target / "smbclient.bin").string();
    const std::string reference = "smbclient //127.0.0.1/share -A '" + auth.string() + "' -c 'get big.bin " + copy +
                                  "' >/dev/null 2>&1 && sha256sum '" + copy + "' | grep -qi " + expected;
    const auto referenceRun = [&] {
        fs::remove(copy);
        referenceOk = std::system(reference.c_str()) == 0 && referenceOk;
    };
    const pk::CDownloadRequest request("agent.bin", pk::CUrl("smb://127.0.0.1/share/big.bin"), target.string(),
                                       pk::crypto::CDigest(pk::crypto::SHA256, digest),
                                       qvstd::zeromemory_string(bxtest::SambaServer::kUser),
                                       qvstd::zeromemory_string(bxtest::SambaServer::kPassword));
    const auto subject = [&] {
        fs::remove(target / "agent.bin");
        subjectOk = SMBFileDownloader(request, agent.string()).download().errorCode == 0 && subjectOk;
    };
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(count, 1, referenceRun, subject);
    if (!referenceOk || !subjectOk) {
        std::fprintf(stderr, "a download failed: %s\n", referenceOk ? "SMBFileDownloader" : "smbclient");
        return 1;
    }
    benchpairs::printPairs("100 MB over SMB: smbclient get + sha256sum vs SMBFileDownloader", count, result);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the program object starts a thread: a network namespace belongs to a thread.
    const bool isolated = bxtest::SambaServer::enterPrivateNetworkAsRoot();
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    if (!isolated) {
        std::fprintf(stderr, "needs root and a network namespace of its own\n");
        program.exit(77);
    }
    const size_t count = argc > 1 ? size_t(std::atol(argv[1])) : 11;
    program.exit(run(count));
}
