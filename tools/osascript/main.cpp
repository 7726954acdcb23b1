// osascript: knows the Finder's two scripts ("-e" 'tell application "Finder" to restart' and "... to shut
// down") and answers both with "Finder is not available" and status 1; anything else is refused with 1.
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"

namespace {

int runProgram(const std::vector<std::string>& arguments) {
    const std::string tell = "tell application \"Finder\" to ";
    if (arguments.size() == 2 && arguments[0] == "-e" &&
        (arguments[1] == tell + "restart" || arguments[1] == tell + "shut down")) {
        std::cerr << "osascript: Finder is not available\n";
        return 1;
    }
    std::cerr << "osascript: only the Finder's restart and shut-down scripts are known here\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc)));
}
