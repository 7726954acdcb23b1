// log: reads the unified-log store back ("log show ...").
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Log/Show.h"
#include "Frameworks/Program/Program.h"

static int runProgram(int argc, char* argv[]) {
    std::ios::sync_with_stdio(false);
    // The program name in argv[0] is skipped only when argc is above 0; an empty argv then gives
    // an empty range, not a reversed one.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return oslog::runLogTool(arguments, std::cout, std::cerr);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
