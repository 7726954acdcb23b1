// Enters a private network namespace (only a loopback interface that is down), prints each path report
// ("satisfied" / "unsatisfied"), brings loopback up, and prints the report that follows or
// "no change". Prints "unavailable" when no namespace can be made here.
#include "Frameworks/Program/Program.h"
#include "Frameworks/System/PathMonitor.h"
#include "tests/support/PrivateNetwork.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

static int runProgram() {
    if (!bxtest::enterPrivateNetwork()) {
        std::printf("unavailable\n");
        return 0;
    }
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
    program.exit(runProgram());
}
