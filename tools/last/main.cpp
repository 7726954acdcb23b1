// last: lists the logins of the machine's login records ("last -t console").
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/System/Logins.h"

static int runProgram(int argc, char* argv[]) {
    std::ios::sync_with_stdio(false);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return sys::runLastTool(arguments, std::cout, std::cerr);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
