// Enters a private network namespace (only a loopback interface that is down), prints each path report
// ("satisfied" / "unsatisfied"), brings loopback up, and prints the report that follows or
// "no change". Prints "unavailable" when no namespace can be made here.
#include "Frameworks/Program/Program.h"
#include "Frameworks/System/PathMonitor.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

bool enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) == 0) return true;
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return true;
}

bool bringLoopbackUp() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return ok;
}

}  // namespace

static int runProgram() {
    if (!enterPrivateNetwork()) {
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
    if (!bringLoopbackUp()) return 2;
    lock.lock();
    if (!cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return reports == 2; })) std::printf("no change\n");
    std::fflush(stdout);
    lock.unlock();
    monitor->cancel();
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram());
}
