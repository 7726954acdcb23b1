// bxpackage: writes signed OPC packages and signed versioned containers from a folder of parts, a signing
// key and its certificate chain. Tests make every package fixture with it; it never reads a package.
#include <cstdio>
#include <cstring>
#include <exception>

#include "Frameworks/Program/Program.h"
#include "tools/bxpackage/Commands.h"

static int runProgram(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "opc") == 0) try {
            return bxpackage::RunOpc(argc - 2, argv + 2);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bxpackage opc: %s\n", e.what());
            return 1;
        }
    if (argc >= 2 && std::strcmp(argv[1], "svc") == 0) try {
            return bxpackage::RunSvc(argc - 2, argv + 2);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bxpackage svc: %s\n", e.what());
            return 1;
        }
    std::fprintf(stderr,
                 "usage: bxpackage opc  <options>   (bxpackage opc --help)\n"
                 "       bxpackage svc  <options>   (bxpackage svc --help)\n");
    return 2;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
