// installer: installs a signed installer package on the start-up volume.
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tools/pkginstall/Installer.h"

// Passes the command line without the program name to pkginstall::runInstaller and exits with its
// status, the Program and then the AgentContext being set up before the call.
static int runProgram(int argc, char* argv[]) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return pkginstall::runInstaller(arguments, std::cout, std::cerr);
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context;
    program.exit(runProgram(argc, argv));
}
