// The REST download service: serves FetchlingProtocol to the processes of its bundle until it idles out.
#include <memory>

#include "Fetchling/Service/Fetchling.h"
#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCListener.h"

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(ns::runXPCService(std::make_shared<fetchling::ServiceDelegate>()));
}
