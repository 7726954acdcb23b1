// Test helper: a second process that posts or observes distributed notifications.
//   post <folder> <name> [pid]   posts <name> with {"pid": pid} (without user info when pid is absent)
//   observe <folder> <name>      prints "ready", then the pid of the first <name> notification it gets
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "Frameworks/Foundation/DistributedNotificationCenter.h"
#include "Frameworks/Program/Program.h"

static int runProgram(int argc, char** argv) {
    if (argc < 4) return 64;
    ns::DistributedNotificationCenter center(argv[2]);
    if (std::strcmp(argv[1], "post") == 0) {
        ns::Dictionary info;
        if (argc > 4) info.emplace("pid", std::atoll(argv[4]));
        ns::ErrorPtr error;
        if (!center.postNotificationName(argv[3], info, &error)) {
            std::fprintf(stderr, "%s\n", error->description().c_str());
            return 1;
        }
        return 0;
    }
    if (std::strcmp(argv[1], "observe") == 0) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<int64_t> pid;
        center.addObserverForName(argv[3], [&](const ns::Notification& n) {
            std::lock_guard lock(m);
            pid = ns::Value(n.userInfo).int64ForKey("pid").value_or(-1);
            cv.notify_all();
        });
        std::printf("ready\n");
        std::fflush(stdout);
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return pid.has_value(); })) return 2;
        std::printf("%lld\n", static_cast<long long>(*pid));
        std::fflush(stdout);
        return 0;
    }
    return 64;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
