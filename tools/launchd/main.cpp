// launchd: supervises the system domain's jobs (Frameworks/System/Launchd.h).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/System/Launchd.h"

// Parses the command line, exiting with 64 if that fails, and starts a Supervisor inside
// program.run. The supervisor's callback and a failed start both end the run through
// requestShutdown.
int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const auto options = sys::launchd::parseLaunchdArguments(arguments, std::cerr);
    if (!options) program.exit(64);
    // Declared outside the lambda so that the supervisor outlives the start step.
    std::unique_ptr<sys::launchd::Supervisor> supervisor;
    const int status = program.run([&] {
        supervisor = std::make_unique<sys::launchd::Supervisor>(
            *options, [&program](int finished) { program.requestShutdown(finished); });
        if (!supervisor->start(std::cerr)) program.requestShutdown(1);
    });
    return status;
}
