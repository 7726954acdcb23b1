// The options' JSON (encode and decode) against nlohmann-json dumping and parsing an object of the same
// members; and "launchctl asuser <uid> sudo -n -u #<uid> /bin/true" against posix_spawn of /bin/true.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Tidewake/Shared/OCRebootOptions.h"
#include "tests/support/PairedRuns.h"

extern char** environ;

namespace {

bool failed = false;

void spawnAndWait(std::vector<std::string> command) {
    std::vector<char*> argv;
    for (auto& argument : command) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        failed = true;
}

int runProgram(int argc, char** argv) {
    const std::size_t pairs = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 21;

    tidewake::OCRebootOptions options;
    options.initialTime = 120;
    options.incrementTime = 60;
    options.programName = "Patch Manager";
    options.options = 5;
    options.shutdownWarningDuration = 60;
    options.userName = "admin";
    options.reason = "Security updates need a restart of this computer.";
    options.maxExtensions = 5;
    options.reboot = true;
    const nlohmann::json same = nlohmann::json::parse(options.jsonData());
    std::size_t sink = 0;
    const auto json = benchpairs::runPairs(
        pairs, 2000,
        [&] {
            const std::string text = same.dump();
            sink += nlohmann::json::parse(text).size();
        },
        [&] {
            const std::string text = options.jsonData();
            sink += tidewake::OCRebootOptions::fromJSON(text).programName->size();
        });
    benchpairs::printPairs("options JSON encode+decode vs nlohmann dump+parse", pairs, json);

    if (::geteuid() == 0) {
        const std::string uid = "65534";
        const auto chain = benchpairs::runPairs(
            pairs, 20, [] { spawnAndWait({"/bin/true"}); },
            [&] {
                spawnAndWait({LAUNCHCTL_PROGRAM, "asuser", uid, SUDO_PROGRAM, "-n", "-u", "#" + uid, "/bin/true"});
            });
        benchpairs::printPairs("launchctl asuser + sudo exec chain vs posix_spawn", pairs, chain);
    } else {
        std::printf("the exec chain needs root: not measured\n");
    }
    if (failed) std::fprintf(stderr, "a run failed\n");
    return failed || sink == 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
