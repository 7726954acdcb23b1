// Enters a private network namespace (only a loopback interface that is down), prints each path report
// ("satisfied" / "unsatisfied"), brings loopback up, and prints the report that follows or
// "no change". Prints "unavailable" when no namespace can be made here.
// With the argument "host-changes": prints what sys::HostChanges answers (1 or 0) at its first question,
// again, after loopback comes up, again, after a new host name (in a host name namespace of its own), again.
#include "Frameworks/Program/Program.h"
#include "Frameworks/System/Host.h"
#include "Frameworks/System/PathMonitor.h"
#include "tests/support/PrivateNetwork.h"

#include <sched.h>
#include <unistd.h>

#include <string>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

static int hostChanges() {
    if (::unshare(CLONE_NEWUTS) != 0) return 3;
    sys::HostChanges changes;
    std::string answers;
    auto ask = [&] { answers += changes.changed() ? "1" : "0"; };
    ask();
    ask();
    if (!bxtest::setLoopback(true)) return 2;
    ask();
    ask();
    const std::string name = "renamed-" + std::to_string(::getpid());
    if (::sethostname(name.c_str(), name.size()) != 0) return 4;
    ask();
    ask();
    std::printf("%s\n", answers.c_str());
    return 0;
}

static int runProgram(int argc, char** argv) {
    if (!bxtest::enterPrivateNetwork()) {
        std::printf("unavailable\n");
        return 0;
    }
    if (argc > 1 && std::string(argv[1]) == "host-changes") return hostChanges();
    std::mutex mutex;
    std::condition_variable cv;
    int reports = 0;
    auto monitor = sys::PathMonitor::create();
    monitor->setPathUpdateHandler([&](const sys::Path& path) {
        std::lock_guard lock(mutex);
        std::printf("%s\n", path.status == sys::Path::Status::satisfied ? "satisfied" : "unsatisfied");
        std::fflush(stdout);
        ++reports;
        cv.notify_all();
    });
    monitor->start(dispatch::Queue::createSerial("netns-child"));
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return reports == 1; })) return 1;
    lock.unlock();
    if (!bxtest::setLoopback(true)) return 2;
    lock.lock();
    // A report that is expected may be slow on a loaded machine; the absence of one is only ever judged
    // after a short while, which can pass wrongly but never fail wrongly.
    const bool expected = std::getenv("BX_PATH_MONITOR_LOOPBACK") != nullptr;
    const auto patience = expected ? std::chrono::milliseconds(20'000) : std::chrono::milliseconds(500);
    if (!cv.wait_for(lock, patience, [&] { return reports == 2; })) std::printf("no change\n");
    std::fflush(stdout);
    lock.unlock();
    monitor->cancel();
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
