// Makes (or finds still current) the agent's platform package of the build for a version, as the tests'
// bxtest::platformPackage does, and prints its path: the build makes the 1.0.0 package once, before the
// tests that install it run.
#include <iostream>
#include <string>

#include "Frameworks/Program/Program.h"
#include "tests/support/PlatformPackage.h"

static int runProgram(int argc, char* argv[]) {
    if (argc != 2) {
        std::cerr << "usage: platform_package_maker <version>\n";
        return 64;
    }
    try {
        std::cout << bxtest::platformPackage({argv[1]}).string() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "platform_package_maker: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
