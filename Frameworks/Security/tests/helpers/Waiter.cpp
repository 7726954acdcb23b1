// A program that runs until its standard input closes: the process the code-signing tests check. Given a
// listener's socket path, it first connects to it, so that the listener side knows it as a peer. With
// BX_WAITER_ANONYMOUS_CODE set it first maps a page of executable memory backed by no file, as code brought
// in by a tracer would be.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"

static int runProgram(int argc, char** argv) {
    if (std::getenv("BX_WAITER_ANONYMOUS_CODE") &&
        ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED)
        return 2;
    std::shared_ptr<ns::NSXPCConnection> connection;
    if (argc == 2) {
        connection =
            ns::NSXPCConnection::connectionWithListenerEndpoint(std::make_shared<ns::NSXPCListenerEndpoint>(argv[1]));
        connection->resume();
    }
    char buffer[64];
    while (::read(0, buffer, sizeof(buffer)) > 0) {
    }
    if (connection) connection->invalidate();
    return 0;
}

int main(int argc, char** argv) {
    lifetime::Program program(argc, argv);
    program.exit(runProgram(argc, argv));
}
