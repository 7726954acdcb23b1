// shutdown: files "restart requested by <caller>" or "halt requested by <caller>" in the unified log
// (subsystem "shutdown", category "power") and ends with 0. Nothing here restarts, halts or powers off the
// machine; there is no path to the system's own tool in this program.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Log/Log.h"
#include "Frameworks/Program/Program.h"

namespace {

// "<name> (pid <pid>)" of the parent, the program that asked.
std::string caller() {
    const pid_t parent = ::getppid();
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(parent) + "/comm"), name);
    return (name.empty() ? std::string("unknown") : name) + " (pid " + std::to_string(parent) + ")";
}

int runProgram(const std::vector<std::string>& arguments) {
    const char* what = nullptr;
    if (arguments == std::vector<std::string>{"-r", "now"})
        what = "restart";
    else if (arguments == std::vector<std::string>{"-h", "now"} || arguments == std::vector<std::string>{"now"})
        what = "halt";
    if (!what) {
        std::cerr << "usage: shutdown -r now | -h now | now\n";
        return 1;
    }
    if (::geteuid() != 0) {
        std::cerr << "shutdown: NOT super-user\n";
        return 1;
    }
    oslog::write(oslog::create("shutdown", "power"), oslog::Type::Default,
                 std::string(what) + " requested by " + caller());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)));
}
