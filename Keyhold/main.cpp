// The secure store service: serves KeyholdProtocol to the programs of its bundle until it idles out.
#include <memory>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCListener.h"
#include "Keyhold/Service/KeychainManagerCore.h"
#include "Keyhold/Service/Keyhold.h"

static int runProgram() {
    // Before the first connection: a key file others could read is made private again.
    KeychainManagerCore::adjustPasswordFilePermissions();
    return ns::runXPCService(std::make_shared<ServiceDelegate>());
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram());
}
