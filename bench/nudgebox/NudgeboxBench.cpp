// The prompt's start against a minimal GTK 4 program, on a desktop of the benchmark's own (Xvfb, openbox):
// from the start of the process to its window mapped, and the resident memory then, in interleaved pairs;
// then the prompt's wake-ups over 60 s of countdown (schedstat's run counts of all its threads). The prompt
// is measured as installed: with the environment `launchctl asuser` hands it when the safe-reboot tool starts
// it (the session's display and nothing of GTK's), so whatever renderer it runs with is its own choice.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/System/Launchctl.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Tidewake/Shared/OCRebootOptions.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PairedRuns.h"

// Xlib last: its macros would rename names of the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Whether a viewable top-level window whose name starts with `prefix` exists (searched below the root).
bool mapped(Display* display, ::Window parent, const std::string& prefix, int depth = 0) {
    ::Window root = 0, up = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, parent, &root, &up, &children, &count)) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name) {
            if (std::string(name).rfind(prefix, 0) == 0) {
                XWindowAttributes attributes{};
                found = XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable;
            }
            XFree(name);
        }
        if (!found && depth < 3) found = mapped(display, children[i], prefix, depth + 1);
    }
    if (children) XFree(children);
    return found;
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The main thread's sleeps (each a wake-up after it): what the process asks for, without the preemptions a
// loaded machine adds to its run count.
long long mainThreadWaits(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atoll(line.c_str() + 24);
    return -1;
}

// The other threads' sleeps (GLib's, the renderer's, the dispatch stand-in's) by thread: each a wake-up of its
// own. By thread, so that one ending in between (an idle pool thread) takes nothing off the others' count.
std::map<std::string, long long> otherThreadWaits(pid_t pid) {
    std::map<std::string, long long> waits;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const std::string tid = task.path().filename();
        if (tid == std::to_string(pid)) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) waits[tid] = std::atoll(line.c_str() + 24);
    }
    return waits;
}

long long sleepsBetween(const std::map<std::string, long long>& before, const std::map<std::string, long long>& after) {
    long long total = 0;
    for (const auto& [tid, count] : after) {
        const auto earlier = before.find(tid);
        total += count - (earlier == before.end() ? 0 : earlier->second);
    }
    return total;
}

long long runs(pid_t pid) {
    long long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        unsigned long long onCpu = 0, waiting = 0, slices = 0;
        std::ifstream(task.path() / "schedstat") >> onCpu >> waiting >> slices;
        total += static_cast<long long>(slices);
    }
    return total;
}

struct Start {
    double seconds = 0;
    long kib = 0;
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<char*> args, env;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

// Only the start is measured: the program is killed, not asked to end.
void end(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Starts the program, waits for its window, measures, and leaves it running for the caller to end.
Start startUntilMapped(Display* display, const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& prefix, pid_t* pidOut) {
    const auto begin = Clock::now();
    const pid_t pid = spawn(argv, env);
    Start start;
    while (!mapped(display, DefaultRootWindow(display), prefix)) {
        if (Clock::now() - begin > std::chrono::seconds(60)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    start.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    start.kib = residentKiB(pid);
    *pidOut = pid;
    return start;
}

// A virtual X server on a display it picks itself (abstract socket only), and openbox on it.
struct Desktop {
    pid_t server = -1, manager = -1;
    std::string name;
    Desktop(const std::vector<std::string>& env) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const char* args[] = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
                              "1024x768x24",   "-nolisten",  "tcp", nullptr};
        posix_spawn(&server, args[0], &actions, nullptr, const_cast<char**>(args), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        char c;
        std::string number;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        if (number.empty()) return;
        name = ":" + number;
        std::vector<std::string> managerEnv = env;
        managerEnv.push_back("DISPLAY=" + name);
        manager = spawn({"/usr/bin/openbox", "--sm-disable"}, managerEnv);
    }
    ~Desktop() {
        if (manager > 0) end(manager);
        if (server > 0) end(server);
    }
};

bool managed(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, left = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, AnyPropertyType,
                                          &type, &format, &items, &left, &data) == Success &&
                       items == 1;
    if (data) XFree(data);
    return found;
}

// The environment `launchctl asuser` gives a command of this process's user whose graphical session is on
// `display` (its logind files in `logind`); the daemon's job environment holds no variable of GTK's, so
// none of the caller's is passed on either.
std::vector<std::string> promptEnvironment(const std::vector<std::string>& caller, const std::string& display,
                                           const fs::path& logind) {
    fs::create_directories(logind / "sessions");
    fs::create_directories(logind / "seats");
    const std::string uid = std::to_string(::getuid());
    std::ofstream(logind / "sessions" / "c1") << "UID=" << uid << "\nACTIVE=1\nTYPE=x11\nDISPLAY=" << display << "\n";
    std::ofstream(logind / "seats" / "seat0") << "ACTIVE=c1\nACTIVE_UID=" << uid << "\nCAN_GRAPHICAL=1\n";
    std::vector<std::string> kept;
    for (const auto& variable : caller)
        if (variable.rfind("GTK_", 0) != 0 && variable.rfind("GDK_", 0) != 0 && variable.rfind("GSK_", 0) != 0 &&
            variable.rfind("NO_AT_BRIDGE=", 0) != 0)
            kept.push_back(variable);
    const char* home = std::getenv("HOME");
    return sys::launchd::userEnvironment(kept, ::getuid(), "bench", home ? home : "/", "/bin/sh", logind / "user",
                                         logind);
}

}  // namespace

int measure(int argc, char** argv);

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    // The desktop ends with measure(): the program's exit runs no destructors.
    program.exit(measure(argc, argv));
}

int measure(int argc, char** argv) {
    const std::size_t pairs = argc > 1 ? std::stoul(argv[1]) : 11;
    const double idleSeconds = argc > 2 ? std::stod(argv[2]) : 60;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("DISPLAY=", 0) != 0 && std::string(*e).rfind("XAUTHORITY=", 0) != 0)
            env.emplace_back(*e);
    Desktop desktop(env);
    Display* display = desktop.name.empty() ? nullptr : XOpenDisplay(desktop.name.c_str());
    // A window that goes away during the walk is no failure (Xlib's default handler would end the process).
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (display && !managed(display) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!display || !managed(display)) {
        std::fprintf(stderr, "no desktop\n");
        if (display) XCloseDisplay(display);
        return 1;
    }
    // The reference: the leanest GTK 4 window, with the settings the goal was set against (cairo, X11, no
    // accessibility bus). The prompt gets none of them.
    char logind[] = "/tmp/bench-nudgebox-XXXXXX";
    if (!::mkdtemp(logind)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::vector<std::string> promptEnv = promptEnvironment(env, desktop.name, logind);
    std::error_code removed;
    fs::remove_all(logind, removed);
    for (const std::string& set :
         {"DISPLAY=" + desktop.name, std::string("GDK_BACKEND=x11"), std::string("GSK_RENDERER=cairo"),
          std::string("GTK_A11Y=none"), std::string("NO_AT_BRIDGE=1")})
        env.push_back(set);

    tidewake::OCRebootOptions options;
    options.reboot = true;
    options.options = 5;
    options.initialTime = 600;
    options.incrementTime = 300;
    options.programName = "Bench";
    options.latestRebootTime = ns::Date::now().dateByAddingTimeInterval(3600);
    // Another build of the prompt (its bundle whole) may be measured in its place, to pair two builds.
    const std::string program = argc > 3 ? argv[3] : NUDGEBOX_PROGRAM;
    const std::vector<std::string> prompt = {program,
                                             "--options",
                                             options.jsonData(),
                                             "--log-subsystem",
                                             "com.brellix.bench.nudgebox",
                                             "--log-persistence",
                                             "3",
                                             "-AppleLanguages",
                                             "(en)"};
    const std::vector<std::string> minimal = {MINIMAL_PROGRAM};

    std::vector<double> timeRatios, memoryRatios, promptTimes, minimalTimes, promptKiB, minimalKiB;
    for (std::size_t i = 0; i <= pairs; ++i) {
        pid_t pid = -1;
        const Start reference = startUntilMapped(display, minimal, env, "Minimal window", &pid);
        end(pid);
        const Start subject = startUntilMapped(display, prompt, promptEnv, "Nudgebox (", &pid);
        end(pid);
        if (i == 0) continue;  // the first pair warms the caches
        timeRatios.push_back(subject.seconds / reference.seconds);
        memoryRatios.push_back(double(subject.kib) / double(reference.kib));
        promptTimes.push_back(subject.seconds);
        minimalTimes.push_back(reference.seconds);
        promptKiB.push_back(subject.kib);
        minimalKiB.push_back(reference.kib);
    }
    std::printf("start to mapped: prompt %.1f ms, minimal GTK 4 window %.1f ms, ratio %.2f (pairs %.2f-%.2f)\n",
                benchpairs::median(promptTimes) * 1000, benchpairs::median(minimalTimes) * 1000,
                benchpairs::median(timeRatios), *std::min_element(timeRatios.begin(), timeRatios.end()),
                *std::max_element(timeRatios.begin(), timeRatios.end()));
    std::printf("resident then: prompt %.0f KiB, minimal %.0f KiB, ratio %.2f\n", benchpairs::median(promptKiB),
                benchpairs::median(minimalKiB), benchpairs::median(memoryRatios));
    std::fflush(stdout);

    pid_t pid = -1;
    startUntilMapped(display, prompt, promptEnv, "Nudgebox (", &pid);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long long before = runs(pid);
    const long long waitsBefore = mainThreadWaits(pid);
    const auto othersBefore = otherThreadWaits(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(idleSeconds));
    const long long after = runs(pid);
    const long long waitsAfter = mainThreadWaits(pid);
    const auto othersAfter = otherThreadWaits(pid);
    end(pid);
    std::printf(
        "countdown wake-ups: %lld in %.0f s (%.2f per second, all threads); main thread sleeps %lld "
        "(%.2f per second); other threads' sleeps %lld\n",
        after - before, idleSeconds, double(after - before) / idleSeconds, waitsAfter - waitsBefore,
        double(waitsAfter - waitsBefore) / idleSeconds, sleepsBetween(othersBefore, othersAfter));
    std::printf("load: %s\n", benchpairs::loadAverage().c_str());
    XCloseDisplay(display);
    return 0;
}
