// Our download service: serves DownloadServiceProtocol to the daemon of its bundle until it idles out.
#include <memory>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Context/AgentContext.h"
#include "tools/downloadservice/DownloadService.h"

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    AgentContext context;
    program.exit(ns::runXPCService(
        std::make_shared<downloadservice::ServiceDelegate>(downloadservice::DaemonControlServiceName())));
}
