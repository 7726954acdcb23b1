#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Frameworks/Program/Program.h"
#include "Mac/Common/Context/AgentContext.h"
#include "qvagentd/Daemon.h"
#include "qvagentd/DaemonParts.h"
#include "qvagentd/Download/DaemonDownloadServices.h"
#include "qvagentd/UnhandledExceptionReporter.h"

int main(int argc, char** argv) {
    // One malloc arena, whose space malloc_trim gives back whole (it cannot shrink another arena's top), and
    // large blocks kept between calls (a 1 MB call otherwise maps fresh pages for each of its buffers) until
    // the XPC layer trims them once the calls stop (see Program::kKeptMmapThreshold).
    lifetime::Program program(argc, argv,
                              {.mallocArenas = 1,
                               .mallocMmapThreshold = lifetime::Program::kKeptMmapThreshold,
                               .mallocTrimThreshold = lifetime::Program::kKeptTrimThreshold});
    AgentContext context;
    // Before the daemon object exists: a failure while it is made is reported too.
    InstallUnhandledExceptionReporter(context.telemetryQueue());
    const std::vector<std::string> arguments(argv, argv + argc);
    int status;
    {
        // Its parts end in reverse order here, while the program's threads still run their last blocks.
        qvagentd::Daemon daemon(qvagentd::DaemonOptions{
            .services = qvagentd::platformServices(std::make_shared<ak::download::AgentDownloadService>(),
                                                   std::make_shared<qvagentd::PeerDownloadService>(), context)});
        status = daemon.run(arguments);
    }
    program.exit(status);
}
