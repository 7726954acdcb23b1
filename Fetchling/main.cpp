// The REST download service: serves FetchlingProtocol to the processes of its bundle until it idles out.
#include <memory>

#include "Fetchling/Service/Fetchling.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCListener.h"

static int runProgram() {
    auto delegate = std::make_shared<fetchling::ServiceDelegate>();
    auto listener = ns::NSXPCListener::serviceListener();
    listener->setDelegate(delegate);
    return listener->resume() ? 0 : 1;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram());
}
