// The safe-reboot tool: the daemon starts it as root with a reboot command line and reads its exit status.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Common/PlatformKit/core/LogSink.h"
#include "Frameworks/Foundation/Bundle.h"
#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "Tidewake/Shared/OCRebootOptions.h"
#include "Tidewake/Shared/SignalHandlers.h"
#include "Tidewake/Tidewake/Tidewaker.h"

// A macro, not a function, so that __FILE__, __LINE__ and __func__ name the place of the call.
#define TIDEWAKE_LOG(level, ...) writeToLog(BXLogCategoryReboot, level, __FILE__, __LINE__, __func__, __VA_ARGS__)

// Help and parse errors are settled before the root check, so any user can get them; past that
// check a Tidewaker takes over. A parse error and a missing root both end with 3.
int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context;
    const std::vector<std::string> arguments(argv, argv + argc);
    TIDEWAKE_LOG(BXLogLevelDebug, "launched with options %s", tidewake::arrayNotation(arguments));

    tidewake::SignalHandlers signals;
    tidewake::TidewakerSetup setup;
    setup.toolBundle = ns::Bundle::mainBundle().bundlePath();
    setup.signalHandlers = &signals;
    setup.log = &context.log();
    // Only asks for the shutdown and lets the caller go on. program is declared first, so it
    // outlives the setup and the Tidewaker that hold this reference.
    setup.exit = [&program](int status) { program.requestShutdown(status); };

    // The cases have no break after program.exit, and *options is read below without another
    // check: the flow relies on that call not returning.
    switch (tidewake::entryMode(arguments, ::getuid(), ::getppid())) {
        case tidewake::EntryMode::locValidation:
            program.exit(tidewake::Tidewaker::runForLocValidation(arguments, setup));
        case tidewake::EntryMode::doubleClick:
            tidewake::Tidewaker(tidewake::OCRebootOptions(), setup).runForUserDoubleClick();
            program.exit(0);
        case tidewake::EntryMode::commandLine:
            break;
    }

    ns::ErrorPtr error;
    const std::optional<tidewake::OCRebootOptions> options =
        tidewake::OCRebootOptions::fromCommandLineArguments(arguments, &error);
    if (!options) {
        const std::string description = error ? error->localizedDescription() : std::string();
        TIDEWAKE_LOG(BXLogLevelError, "Error parsing commandline options: %s", description);
        std::printf("Error parsing commandline options: %s\n", description.c_str());
        std::fflush(stdout);
        program.exit(3);
    }
    if (options->showHelp) {
        // argv may be empty, so arguments[0] is read only after a check.
        std::printf("\n%s\n", tidewake::OCRebootOptions::usageHelp(arguments.empty() ? "" : arguments[0]).c_str());
        std::fflush(stdout);
        program.exit(0);
    }
    if (::getuid() != 0) {
        TIDEWAKE_LOG(BXLogLevelError, "Must be run as root - launched as user %u with ppid %d", ::getuid(),
                     ::getppid());
        std::printf("Must be run as root\n");
        std::fflush(stdout);
        program.exit(3);
    }
    tidewake::Tidewaker tidewaker(*options, setup);
    return program.run([&] {
        // start() gives false when nothing is left to wait for; no status comes through setup.exit
        // then, so 0 is requested here. After true, the callback brings the status.
        if (!tidewaker.start()) program.requestShutdown(0);
    });
}
