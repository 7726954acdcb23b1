// Makes (or finds still current) the agent's platform package of the build for a version (with "fail": its
// postinstall fails), as the tests' bxtest::platformPackage does, and prints its path: the build makes the
// packages the tests install once, before they run.
#include <iostream>
#include <string>

#include "Frameworks/Program/Program.h"
#include "tests/support/PlatformPackage.h"

static int runProgram(int argc, char* argv[]) {
    if (argc != 2 && !(argc == 3 && std::string(argv[2]) == "fail")) {
        std::cerr << "usage: platform_package_maker <version> [fail]\n";
        return 64;
    }
    try {
        bxtest::PlatformPackageValues values{argv[1]};
        values.failingPostinstall = argc == 3;
        std::cout << bxtest::platformPackage(values).string() << "\n";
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
