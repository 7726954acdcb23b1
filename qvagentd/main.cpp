#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Logging/AgentConfiguration.h"
#include "Mac/Common/Utility/LogManager.h"
#include "qvagentd/Daemon.h"
#include "qvagentd/DaemonParts.h"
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
        // Its parts end in reverse order here, while the program's threads still run their last blocks. The
        // one place that reads the process-wide configuration and log manager.
        LogManager& logs = LogManager::shared();
        qvagentd::Daemon daemon(qvagentd::DaemonOptions{.services = qvagentd::platformServices(
                                                            std::make_shared<ak::download::AgentDownloadService>(),
                                                            std::make_shared<qvagentd::PeerDownloadService>(),
                                                            AgentConfiguration::shared(), logs)},
                                logs);
        status = daemon.run(arguments);
    }
    program.exit(status);
}
