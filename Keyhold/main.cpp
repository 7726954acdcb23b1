// The secure store service: serves KeyholdProtocol to the programs of its bundle until it idles out.
#include <memory>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Keyhold/Service/KeychainManagerCore.h"
#include "Keyhold/Service/Keyhold.h"
#include "Mac/Common/Context/AgentContext.h"

static int runProgram(const AgentContext& context) {
    const auto environment = KeychainManagerCore::configuredEnvironment(context.configuration());
    // Before the first connection: a key file others could read is made private again.
    KeychainManagerCore::adjustPasswordFilePermissions(environment.keychainPath);
    return ns::runXPCService(std::make_shared<ServiceDelegate>(environment));
}

int main(int argc, char** argv) {
    // Large blocks kept between calls (see Program::kKeptMmapThreshold).
    lifetime::Program program(argc, argv,
                              {.mallocMmapThreshold = lifetime::Program::kKeptMmapThreshold,
                               .mallocTrimThreshold = lifetime::Program::kKeptTrimThreshold});
    AgentContext context;
    program.exit(runProgram(context));
}
