// security: the keychain tool stand-in.
#include <iostream>
#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "tools/security/SecurityTool.h"

int main(int argc, char* argv[]) {
    lifetime::Program program(argc, argv);
    std::ios::sync_with_stdio(false);
    // Skips the program's own name; with an argc of 0 there is none, and the range is simply
    // empty.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    program.exit(securitytool::run(arguments, std::cin, std::cout, std::cerr));
}
