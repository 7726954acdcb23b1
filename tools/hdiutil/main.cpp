// hdiutil: makes disk images, sets their resources, attaches them read-only and ejects them.
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Frameworks/System/DiskImages.h"

static int runProgram(int argc, char* argv[]) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return sys::diskimages::runHdiutil(arguments, std::cout, std::cerr);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
