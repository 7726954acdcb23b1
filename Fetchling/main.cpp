// The REST download service: serves FetchlingProtocol to the processes of its bundle until it idles out.
#include <memory>

#include "Fetchling/Service/Fetchling.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Mac/Common/Context/AgentContext.h"

int main(int argc, char** argv) {
    // Large blocks kept between calls (see Program::kKeptMmapThreshold).
    lifetime::Program program(argc, argv,
                              {.mallocMmapThreshold = lifetime::Program::kKeptMmapThreshold,
                               .mallocTrimThreshold = lifetime::Program::kKeptTrimThreshold});
    AgentContext context;
    program.exit(ns::runXPCService(std::make_shared<fetchling::ServiceDelegate>([&context] {
        const AgentConfiguration& configuration = context.configuration();
        return fetchling::Fetchling::Configuration{configuration.manufacturerID(), configuration.dataFolder()};
    })));
}
