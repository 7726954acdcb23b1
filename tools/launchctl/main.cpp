// launchctl: the supervisor's client and asuser (Frameworks/System/Launchctl.h).
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/System/Launchctl.h"

// Drops the program name, runs sys::launchd::runLaunchctl on the standard output and error streams
// and exits with the status it returns.
int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    program.exit(sys::launchd::runLaunchctl(arguments, std::cout, std::cerr));
}
