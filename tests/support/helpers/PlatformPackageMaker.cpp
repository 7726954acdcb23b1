// Makes (or finds still current) the agent's platform package of the build for a version (with "fail": its
// postinstall fails; with "image": in the console's signed image), as the tests' bxtest::platformPackage and
// platformImage do, and prints its path: the build makes what the tests install once, before they run.
#include <iostream>
#include <string>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tests/support/FixedLog.h"
#include "tests/support/PlatformPackage.h"

static int runProgram(int argc, char* argv[]) {
    bool image = false;
    bool fail = false;
    for (int i = 2; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "fail")
            fail = true;
        else if (flag == "image")
            image = true;
        else
            argc = 0;
    }
    if (argc < 2) {
        std::cerr << "usage: platform_package_maker <version> [fail] [image]\n";
        return 64;
    }
    try {
        bxtest::PlatformPackageValues values{argv[1]};
        values.failingPostinstall = fail;
        std::cout << (image ? bxtest::platformImage(values) : bxtest::platformPackage(values)).string() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "platform_package_maker: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context({.makeLog = bxtest::makeTestLog});
    program.exit(runProgram(argc, argv));
}
