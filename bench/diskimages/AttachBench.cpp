// `hdiutil attach -verify` and `eject` of a 200 MB image against the same steps from a shell: sha256sum of
// the data fork, then losetup, mount, umount and losetup -d. Root only; everything runs in a mount
// namespace of its own (unshare -m), so no mount is seen or left outside it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Frameworks/Security/DiskImageFormat.h"
#include "Frameworks/System/DiskImages.h"
#include "tests/support/PairedRuns.h"

namespace {

namespace fs = std::filesystem;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

int runProgram(int argc, char** argv) {
    // A threaded program cannot unshare its mounts: run again under unshare(1).
    if (argc < 2 || std::string(argv[1]) != "--inside") {
        if (::geteuid() != 0) {
            std::fprintf(stderr, "needs root\n");
            return 1;
        }
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        return std::system(("unshare -m --propagation private '" + self + "' --inside " + (argc > 1 ? argv[1] : "11"))
                               .c_str()) == 0
                   ? 0
                   : 1;
    }
    const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 11;
    char pattern[] = "/tmp/bench-attach.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    fs::create_directories(folder / "src");
    {
        // Incompressible, so the data fork is about 200 MB.
        std::ofstream out(folder / "src/payload", std::ios::binary);
        std::mt19937_64 random(7);
        for (size_t i = 0; i < (200u << 20) / 8; ++i) {
            const uint64_t word = random();
            out.write(reinterpret_cast<const char*>(&word), sizeof word);
        }
    }
    const std::string image = (folder / "bench.dmg").string();
    std::string reason;
    if (!sys::diskimages::createImage(folder / "src", "Bench", image, true, reason)) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        return 1;
    }
    fs::remove_all(folder / "src");
    fs::create_directories(folder / "mnt");
    const std::string mnt = (folder / "mnt").string();
    uint64_t dataLength = 0;
    {
        std::ifstream in(image, std::ios::binary);
        in.seekg(-static_cast<std::streamoff>(sec::diskimage::kTrailerSize), std::ios::end);
        sec::diskimage::TrailerBytes bytes;
        in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
        dataLength = sec::diskimage::parseTrailer(bytes.data())->dataForkLength;
    }
    const std::string shell = "head -c " + std::to_string(dataLength) + " '" + image +
                              "' | sha256sum >/dev/null && dev=$(losetup -r -f --show --sizelimit " +
                              std::to_string(dataLength) + " '" + image +
                              "') && mount -o ro,nodev,nosuid,noexec \"$dev\" '" + mnt + "' && umount '" + mnt +
                              "' && losetup -d \"$dev\"";
    const std::string tool = std::string("'") + HDIUTIL_PROGRAM + "' attach '" + image +
                             "' -verify -plist -mountpoint '" + mnt + "' >/dev/null && '" + HDIUTIL_PROGRAM +
                             "' eject -force '" + mnt + "'";
    const auto result = benchpairs::runPairs(
        count, 1, [&] { run(shell); }, [&] { run(tool); });
    benchpairs::printPairs("hdiutil attach -verify + eject vs sha256sum + losetup + mount + umount, 200 MB", count,
                           result);
    fs::remove_all(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
