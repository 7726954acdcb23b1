#include <string>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "qvagentd/UnhandledExceptionReporter.h"
#include "qvagentd/qvagentd.h"

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    // Before the daemon object exists: a failure while it is made is reported too.
    InstallUnhandledExceptionReporter();
    const std::vector<std::string> arguments(argv, argv + argc);
    program.exit(qvagentd::qvagentd::shared().run(arguments));
}
