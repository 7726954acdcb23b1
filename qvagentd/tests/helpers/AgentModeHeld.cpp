// Agent mode of the installed daemon with service doubles, held where argv[1] says: "start" holds it in the
// log level step and "end" in the shut-down's first step, each until the file argv[2] exists. Prints
// "PID <pid>" first and "HELD" when held.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "qvagentd/qvagentd.h"
#include "tests/support/CoreServiceDoubles.h"
#include "tests/support/MemoryConfigurationStore.h"

namespace {

std::filesystem::path s_release;

// A test helper's hold: the test makes the file when the signals it sends have arrived.
void holdUntilReleased() {
    std::cout << "HELD" << std::endl;
    while (!std::filesystem::exists(s_release)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Never set; its watcher's stop can be held.
class HeldFlag final : public qvagentd::UninstallFlag {
public:
    explicit HeldFlag(bool holdStop) : holdStop_(holdStop) {}
    bool isUninstallFlagSet() override { return false; }
    void uninstallFlagSet() override {}
    void uninstallFlagClear() override {}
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
    AgentConfiguration::setProgramPath("/usr/local/com.brellix/BrellixAgent/bin/qvagentd.app/Contents/MacOS/qvagentd");
    const bool holdStart = std::string(argv[1]) == "start";
    bxtest::MemoryConfigurationStore store;
    bxtest::CoreServiceDoubles doubles;
    auto services = doubles.services();
    services.uninstallFlag = std::make_shared<HeldFlag>(!holdStart);
    services.uninstall = doubles.uninstall();
    if (holdStart) services.initializeLogLevel = holdUntilReleased;
    std::cout << "PID " << ::getpid() << std::endl;
    qvagentd::qvagentd daemon(services);
    return daemon.run({argv[0], "agent"});
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
