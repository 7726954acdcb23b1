// Installing a 10,000-file, 200 MB engine package from its mounted image (the copy into a private folder,
// the ownership walk, the move into place, the previous tree deleted) against the floor from a shell: cp -a,
// chown -R 0:0 and mv of the same tree, and rm -rf of the previous one. Root only; everything runs in a
// mount namespace of its own (unshare -m), so no mount is seen or left outside it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Frameworks/System/DiskImages.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/Updater/EnginePackages.h"
#include "tests/support/FixedLog.h"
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
        return std::system(("unshare -m --propagation private '" + self + "' --inside " + (argc > 1 ? argv[1] : "7"))
                               .c_str()) == 0
                   ? 0
                   : 1;
    }
    const size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 7;
    char pattern[] = "/tmp/bench-packages.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    {
        // 100 folders of 100 files of 20 KiB, incompressible, so the data fork is about 200 MB.
        std::mt19937_64 random(7);
        std::string bytes(20 * 1024, '\0');
        for (int d = 0; d < 100; ++d) {
            const fs::path dir = folder / "src/Contents" / ("d" + std::to_string(d));
            fs::create_directories(dir);
            for (int f = 0; f < 100; ++f) {
                for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
                    const uint64_t word = random();
                    bytes.replace(i, 8, reinterpret_cast<const char*>(&word), 8);
                }
                std::ofstream(dir / ("f" + std::to_string(f)), std::ios::binary) << bytes;
            }
        }
    }
    const std::string image = (folder / "bench.dmg").string();
    std::string reason;
    if (!sys::diskimages::createImage(folder / "src", "Bench", image, true, reason)) {
        std::fprintf(stderr, "%s\n", reason.c_str());
        return 1;
    }
    fs::remove_all(folder / "src");
    const fs::path engines = folder / "Engines";
    const fs::path mnt = engines / "MountPoint";
    fs::create_directories(mnt);
    run(std::string("'") + HDIUTIL_PROGRAM + "' attach '" + image + "' -readonly -mountpoint '" + mnt.string() +
        "' >/dev/null");

    EnginePackagesParts parts = EnginePackagesParts::platform();
    parts.enginesFolder = engines;
    EnginePackages packages(parts);
    const std::string e = engines.string();
    const std::string shell = "mv '" + e + "/BENCH' '" + e + "/BENCH.old' && cp -a '" + mnt.string() + "' '" + e +
                              "/BENCH.tmp' && chown -R 0:0 '" + e + "/BENCH.tmp' && mv '" + e + "/BENCH.tmp' '" + e +
                              "/BENCH' && rm -rf '" + e + "/BENCH.old'";
    if (!packages.installFromFolder(mnt, "BENCH", "Bench")) return 1;
    const auto result = benchpairs::runPairs(
        count, 1, [&] { run(shell); },
        [&] {
            if (!packages.installFromFolder(mnt, "BENCH", "Bench")) std::exit(1);
        });
    benchpairs::printPairs("package install (10,000 files, 200 MB) vs cp -a + chown -R + mv", count, result);
    std::printf("load: %s\n", benchpairs::loadAverage().c_str());
    run(std::string("'") + HDIUTIL_PROGRAM + "' eject -force '" + mnt.string() + "' >/dev/null");
    fs::remove_all(folder);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
