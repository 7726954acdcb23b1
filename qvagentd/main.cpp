#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "qvagentd/Daemon.h"
#include "qvagentd/Download/DaemonDownloadServices.h"
#include "qvagentd/UnhandledExceptionReporter.h"

int main(int argc, char** argv) {
    // Two arenas: the daemon's threads mostly wait, and one arena each kept 1 MB or more of freed memory.
    // A fixed mapping threshold: a call's large blocks go back to the system when freed, where glibc's sliding
    // one let them into an arena that kept ~0.8 MB after 20 control calls.
    lifetime::Program program(argc, argv, {.mallocArenas = 2, .mallocMmapThreshold = 128 * 1024});
    // Before the daemon object exists: a failure while it is made is reported too.
    InstallUnhandledExceptionReporter();
    const std::vector<std::string> arguments(argv, argv + argc);
    int status;
    {
        // Its parts end in reverse order here, while the program's threads still run their last blocks.
        qvagentd::DaemonOptions options;
        options.services.peerDownloadService = std::make_shared<qvagentd::PeerDownloadService>();
        options.services.agentDownload = std::make_shared<ak::download::AgentDownloadService>();
        qvagentd::Daemon daemon(std::move(options));
        status = daemon.run(arguments);
    }
    program.exit(status);
}
