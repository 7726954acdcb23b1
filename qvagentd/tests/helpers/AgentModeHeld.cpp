// Agent mode of the installed daemon with service doubles, held where argv[1] says: "start" holds it in the
// log level step and "end" in the shut-down's first step, each until the file argv[2] exists. "network"
// runs it in a private network whose loopback comes up when that file exists. Prints "PID <pid>" first and
// "HELD" when held, and after the program's orderly end "THREADS <threads left>".
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "Frameworks/Lifetime/Lifetime.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/Daemon.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/MemoryConfigurationStore.h"
#include "tests/support/PrivateNetwork.h"

namespace {

std::filesystem::path s_release;

// A test helper's hold: the test makes the file when the signals it sends have arrived.
void holdUntilReleased() {
    std::cout << "HELD" << std::endl;
    while (!std::filesystem::exists(s_release)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Never set; its watcher's stop can be held.
class HeldFlag final : public ak::update::IUninstallFlag {
public:
    explicit HeldFlag(bool holdStop) : holdStop_(holdStop) {}
    bool isUninstallFlagSet() override { return false; }
    void uninstallFlagSet() override {}
    void uninstallFlagWatcherStart() override {}
    void uninstallFlagWatcherStop() override {
        if (holdStop_) holdUntilReleased();
    }

private:
    bool holdStop_;
};

int runProgram(int argc, char** argv) {
    if (argc < 3) return 64;
    s_release = argv[2];
    // The program this one plays: its context, made first, lives until the process ends.
    static AgentContext played(
        {.programPath = "/usr/local/com.brellix/BrellixAgent/bin/qvagentd.app/Contents/MacOS/qvagentd"});
    const std::string mode = argv[1];
    const bool holdStart = mode == "start";
    bxtest::MemoryConfigurationStore store;
    bxtest::CoreServiceDoubles doubles;
    auto services = doubles.services();
    services.stores = store.Stores();
    services.makeUninstallFlag = qvagentd::given(std::make_shared<HeldFlag>(mode == "end"));
    services.makeUninstall = qvagentd::given(doubles.uninstall());
    if (holdStart) services.initializeLogLevel = holdUntilReleased;
    std::jthread network;
    if (mode == "network")
        network = lifetime::startThread([] {
            while (!std::filesystem::exists(s_release)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::cout << (bxtest::setLoopback(true) ? "UP" : "NOT UP") << std::endl;
        });
    std::cout << "PID " << ::getpid() << std::endl;
    qvagentd::Daemon daemon(qvagentd::DaemonOptions{.services = services});
    return daemon.run({argv[0], "agent"});
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: a network namespace is the calling thread's.
    if (argc > 1 && std::string(argv[1]) == "network" && !bxtest::enterPrivateNetwork()) return 77;
    lifetime::Program program(argc, argv);
    const int status = runProgram(argc, argv);
    // What the orderly end leaves: the main thread alone.
    program.end(status);
    long threads = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++threads;
    std::cout << "THREADS " << threads << std::endl;
    program.exit(status);
}
