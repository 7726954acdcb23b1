// One store line (`oslog::Store::append` of a record like the updater's "Policy" line: formatted, the store's
// checks, one appending write) against its raw-write reference: `write` of the same formatted bytes on an
// O_APPEND descriptor of a file beside the store. Interleaved pairs, ratio the median of the per-pair ratios.
// Arguments: pairs (default 15), lines a side (default 1000).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/Program.h"
#include "tests/support/PairedRuns.h"

namespace {

namespace fs = std::filesystem;

int runProgram(int argc, char** argv) {
    const size_t pairs = argc > 1 && std::strtoul(argv[1], nullptr, 10) ? std::strtoul(argv[1], nullptr, 10) : 15;
    const size_t lines = argc > 2 && std::strtoul(argv[2], nullptr, 10) ? std::strtoul(argv[2], nullptr, 10) : 1000;
    char folderTemplate[] = "/tmp/bench-logwrite-XXXXXX";
    if (!::mkdtemp(folderTemplate)) return 1;
    const fs::path root = folderTemplate;
    oslog::Store store(root / "store");
    const oslog::Record record{
        std::chrono::system_clock::now(),
        ::getpid(),
        "/usr/local/x/BrellixAgent/bin/qvagentd",
        "com.brellix.agent",
        "Updater",
        oslog::Type::Info,
        "I /src/qvagentd/Updater/BinaryUpdate.cpp:412 doUpdateBinaries Policy: Bench Version:(1)"};
    const std::string line = oslog::formatRecord(record);
    const int fd = ::open((root / "raw.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    size_t failures = 0;
    const auto reference = [&] {
        for (size_t i = 0; i < lines; ++i)
            failures += ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size());
    };
    const auto subject = [&] {
        for (size_t i = 0; i < lines; ++i) failures += !store.append(record);
    };
    std::printf("load average before: %s\n", benchpairs::loadAverage().c_str());
    const auto result = benchpairs::runPairs(pairs, 1, reference, subject);
    benchpairs::printPairs(std::to_string(lines) + " lines of " + std::to_string(line.size()) +
                               " bytes: write of the line vs Store::append",
                           pairs, result);
    std::printf("load average after: %s\n", benchpairs::loadAverage().c_str());
    ::close(fd);
    std::error_code ec;
    fs::remove_all(root, ec);
    if (failures != 0) {
        std::fprintf(stderr, "%zu lines were not written\n", failures);
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
