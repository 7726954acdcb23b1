// Runs NetworkReachability in a private network namespace where only loopback exists (and counts, by
// the path monitor's switch), toggling loopback to make the path come and go. Modes: "once" (the
// handler answers true), "again" (it answers false), "drop" (it drops the object and answers true).
// Prints what it sees; "unavailable" when no namespace can be made here.
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Utility/NetworkReachability.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Wait.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

std::mutex gHolderMutex;
std::shared_ptr<NetworkReachability> gHolder;

}  // namespace

static int runProgram(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "once";
    if (!bxtest::enterPrivateNetwork()) {
        std::printf("unavailable\n");
        return 0;
    }
    setenv("BX_PATH_MONITOR_LOOPBACK", "1", 1);
    std::atomic<int> calls{0};
    std::weak_ptr<NetworkReachability> weak;
    {
        std::lock_guard lock(gHolderMutex);
        gHolder = NetworkReachability::initWithAvailableHandler([&](bool expensive) {
            std::printf("handler %d\n", expensive ? 1 : 0);
            std::fflush(stdout);
            ++calls;
            if (mode == "drop") {
                std::lock_guard lock(gHolderMutex);
                gHolder.reset();
            }
            return mode != "again";
        });
        weak = gHolder;
        std::printf("connected=%d\n", gHolder->isConnected() ? 1 : 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bxtest::setLoopback(true);
    if (!bxtest::waitUntil([&] { return calls == 1; }, std::chrono::seconds(5))) return 1;
    if (mode == "drop") {
        if (bxtest::waitUntil([&] { return weak.expired(); }, std::chrono::seconds(5))) std::printf("gone\n");
        return 0;
    }
    std::printf("connected=%d\n", gHolder->isConnected() ? 1 : 0);
    bxtest::setLoopback(false);
    // Stopped (mode "once"): the report of the loss never arrives and the path stays as it was.
    bxtest::waitUntil([&] { return !gHolder->isConnected(); }, std::chrono::milliseconds(mode == "once" ? 300 : 5000));
    bxtest::setLoopback(true);
    bxtest::waitUntil([&] { return calls == 2; }, std::chrono::milliseconds(mode == "once" ? 300 : 5000));
    std::printf("connected=%d\n", gHolder->isConnected() ? 1 : 0);
    std::fflush(stdout);
    gHolder.reset();
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
