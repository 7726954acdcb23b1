// A program that runs until its standard input closes: the process the code-signing tests check. Given a
// listener's socket path, it first connects to it, so that the listener side knows it as a peer.
#include <unistd.h>

#include <memory>

#include "Frameworks/Program/Program.h"
#include "Frameworks/XPC/NSXPCConnection.h"

static int runProgram(int argc, char** argv) {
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
