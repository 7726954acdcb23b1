// `log show` with a predicate over a store of eight users' files (about 130 MB, one record in a hundred
// matching) against `grep -F` of the predicate's constant over the same files, both as processes writing
// what they find to a file, in interleaved pairs. Goal: within 2x. Arguments: the number of pairs (21), or "--store <folder>".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/Program.h"
#include "tests/support/PairedRuns.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUsers[] = {0, 1001, 1002, 1003, 1004, 1005, 1006, 1007};
constexpr std::size_t kBytesPerUser = 16u << 20;  // both generations, as a full store holds

// One user's two generations of records in time order; every hundredth is of the rare subsystem.
void writeUser(const fs::path& folder, uid_t uid, std::size_t salt) {
    using namespace std::chrono;
    const auto t0 = system_clock::time_point(seconds(1760000000)) + microseconds(salt);
    std::size_t i = 0;
    for (const char* name : {".1.log", ".log"}) {
        const fs::path file = folder / (std::to_string(uid) + name);
        std::ofstream out(file, std::ios::binary);
        std::size_t inFile = 0;
        while (inFile < kBytesPerUser / 2) {
            oslog::Record r;
            r.time = t0 + milliseconds(37 * i);
            r.pid = static_cast<pid_t>(400 + i % 7);
            r.programPath =
                i % 3 ? "/Library/Brellix/Agent/qvagentd" : "/Library/Brellix/Agent/Fetchling.app/Fetchling";
            r.subsystem = i % 100 == 17 ? "com.brellix.rare" : "com.brellix.agent";
            r.category = i % 5 ? "Dispatcher" : "Download";
            r.type = i % 11 == 0 ? oslog::Type::Info : oslog::Type::Default;
            r.message = "Task " + std::to_string(i) + " of operation 6F1C2A3B-0D4E-4F5A-8B9C-0123456789AB finished";
            if (i % 20 == 0) r.message += "\n\twith a second line";
            const std::string line = oslog::formatRecord(r);
            out << line;
            inFile += line.size();
            ++i;
        }
        out.close();
        if (::chown(file.c_str(), uid, uid) != 0) std::perror("chown");
    }
}

int runProgram(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "bench_log_show: run as root (the store's files belong to the users they name)\n");
        return 1;
    }
    // "--store <folder>" only writes the store there (to profile `log show` over it).
    if (argc > 2 && std::string(argv[1]) == "--store") {
        fs::create_directories(argv[2]);
        std::size_t salt = 0;
        for (uid_t uid : kUsers) writeUser(argv[2], uid, ++salt);
        return 0;
    }
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 21;
    char pattern[] = "/tmp/bench-logshow.XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const fs::path folder = pattern;
    ::chmod(folder.c_str(), 0755);
    std::size_t salt = 0;
    for (uid_t uid : kUsers) writeUser(folder, uid, ++salt);

    std::string files;
    for (const auto& entry : fs::directory_iterator(folder)) files += " '" + entry.path().string() + "'";
    // Both write to a file: grep stops at its first match when its output is /dev/null.
    const std::string output = folder.string() + ".out";
    const std::string grep = "grep -F -h 'com.brellix.rare'" + files + " >'" + output + "'";
    const std::string show = "BX_LOG_STORE='" + folder.string() +
                             "' '" BX_LOG_TOOL "' show --info --predicate 'subsystem == \"com.brellix.rare\"' >'" +
                             output + "'";
    const auto run = [](const std::string& command) {
        if (std::system(command.c_str()) != 0) {
            std::fprintf(stderr, "failed: %s\n", command.c_str());
            std::exit(1);
        }
    };
    auto result = benchpairs::runPairs(
        count, 1, [&] { run(grep); }, [&] { run(show); });
    benchpairs::printPairs("log show --predicate vs grep -F", count, result);
    fs::remove_all(folder);
    fs::remove(output);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
