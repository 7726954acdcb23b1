#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "qvagentd/qvagentd.h"

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    // The crash reporter is installed here, before the daemon object exists.
    const std::vector<std::string> arguments(argv, argv + argc);
    program.exit(qvagentd::qvagentd::shared().run(arguments));
}
