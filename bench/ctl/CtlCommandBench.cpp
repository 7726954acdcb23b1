// Whole-process timing of control tool command lines, interleaved, for scripts/bench-ctl:
//   ctl_command_times [--runs N] [--daemon PID] --- <command line> [--- <command line>]...
// runs each command line once per round, N rounds (50 unless given; one warming round first), output to
// /dev/null, and prints per command line the median wall time (spawn to reaped), the median CPU time of the
// process and its children (user + system), its minor page faults and, with --daemon, the median CPU time
// the daemon spent during the run. The first command line is the subject; the others are its floors, each
// with the median of the subject's wall time over its own, taken per round (the pairs are interleaved).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "tests/support/PairedRuns.h"

extern char** environ;

namespace {

struct CtlBenchRun {
    double wall = 0, cpu = 0, daemonCpu = 0;
    long faults = 0;
    int status = 0;
};

struct CtlBenchLine {
    std::vector<std::string> argv;
    std::vector<double> walls, cpus, daemonCpus, faults, ratios;
    int lastStatus = 0;
};

double ctlBenchSeconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) * 1e-6; }

// One run of `argv`: its own signal mask and dispositions, not the benchmark's blocked set.
bool ctlBenchSpawn(const std::vector<std::string>& argv, pid_t daemon, CtlBenchRun& run) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    const double daemonStart = daemon ? benchpairs::processCpuSeconds(daemon) : 0;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "ctl_command_times: cannot run %s: %s\n", args[0], std::strerror(error));
        return false;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0)
        if (errno != EINTR) return false;
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpu = ctlBenchSeconds(usage.ru_utime) + ctlBenchSeconds(usage.ru_stime);
    run.faults = usage.ru_minflt;
    run.daemonCpu = daemon ? benchpairs::processCpuSeconds(daemon) - daemonStart : 0;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

int ctlBenchUsage() {
    std::fprintf(stderr,
                 "usage: ctl_command_times [--runs N] [--daemon PID] --- <command line> [--- <command line>]...\n");
    return 64;
}

int runCtlBench(int argc, char** argv) {
    size_t runs = 50;
    pid_t daemon = 0;
    int i = 1;
    for (; i < argc && std::strcmp(argv[i], "---") != 0; i += 2) {
        if (i + 1 >= argc) return ctlBenchUsage();
        const std::string option = argv[i];
        char* end = nullptr;
        const long value = std::strtol(argv[i + 1], &end, 10);
        if (!end || *end || value <= 0) return ctlBenchUsage();
        if (option == "--runs")
            runs = static_cast<size_t>(value);
        else if (option == "--daemon")
            daemon = static_cast<pid_t>(value);
        else
            return ctlBenchUsage();
    }
    std::vector<CtlBenchLine> lines;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "---") == 0) {
            lines.emplace_back();
            continue;
        }
        lines.back().argv.emplace_back(argv[i]);
    }
    if (lines.empty()) return ctlBenchUsage();
    for (const auto& line : lines)
        if (line.argv.empty() || line.argv[0].empty() || line.argv[0][0] != '/') return ctlBenchUsage();

    const std::string loadBefore = benchpairs::loadAverage();
    for (size_t round = 0; round <= runs; ++round) {
        for (auto& line : lines) {
            CtlBenchRun run;
            if (!ctlBenchSpawn(line.argv, daemon, run)) return 1;
            line.lastStatus = run.status;
            if (round == 0) continue;  // warming
            line.walls.push_back(run.wall);
            line.cpus.push_back(run.cpu);
            line.faults.push_back(double(run.faults));
            line.daemonCpus.push_back(run.daemonCpu);
            if (&line != &lines.front() && run.wall > 0) line.ratios.push_back(lines.front().walls.back() / run.wall);
        }
    }
    std::printf("%zu interleaved runs each; load average before %s, after %s\n", runs, loadBefore.c_str(),
                benchpairs::loadAverage().c_str());
    for (const auto& line : lines) {
        // Named by its program and arguments; after a wrapper's "--" (nsenter), by the program that follows.
        size_t program = 0;
        for (size_t k = 0; k + 1 < line.argv.size(); ++k)
            if (line.argv[k] == "--") program = k + 1;
        std::string text = line.argv[program].substr(line.argv[program].rfind('/') + 1);
        for (size_t k = program + 1; k < line.argv.size(); ++k) text += " " + line.argv[k];
        if (text.size() > 40) text = text.substr(0, 37) + "...";
        std::printf("%-40s median wall %7.1f ms  cpu %6.1f ms  faults %5.0f", text.c_str(),
                    benchpairs::median(line.walls) * 1e3, benchpairs::median(line.cpus) * 1e3,
                    benchpairs::median(line.faults));
        if (daemon) std::printf("  daemon cpu %5.1f ms", benchpairs::median(line.daemonCpus) * 1e3);
        if (!line.ratios.empty()) std::printf("  subject %.2fx", benchpairs::median(line.ratios));
        std::printf("  (exit %d)\n", line.lastStatus);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runCtlBench(argc, argv));
}
